/*
 * Fills the reconnect supervisor's callbacks with the real connection, credential check, token
 * reissue and reply line. The shared pointers are copied into the lambdas that use them, while
 * `params` is held by reference.
 */
#include "session-rdp/window/session_deps.hpp"

#include "session-rdp/startup/reply.hpp"

namespace tarnhollow::session_rdp {

ReissuedToken reissued(ConnectionToken token) {
  return ReissuedToken{std::move(token.token), std::move(token.proxy_address),
                       std::move(token.credential)};
}

SupervisorDeps session_deps(std::shared_ptr<LogonContext> context, ConnectionParams& params,
                            std::shared_ptr<EventProxy> proxy, std::shared_ptr<RemoteFrame> frame,
                            PrinterChannelFactory printer) {
  SupervisorDeps deps;
  // The factory is moved in once, then passed on as a const lvalue at every call, so it is still
  // there for the next attempt.
  deps.connect = [&params, proxy, frame, printer = std::move(printer)](bool first_connection,
                                                                       CommandReceiver& commands) {
    return connect_and_run(params, proxy, frame, commands, first_connection, {}, printer);
  };
  deps.has_saved_credential = [context] { return context->saved_credential_id().has_value(); };
  deps.reissue = [context]() -> Result<ReissuedToken> {
    auto token = reissue_connection_token(*context);
    // A failed reissue hands its error on unchanged.
    if (!token) return fail(std::move(token.error()));
    return reissued(std::move(*token));
  };
  deps.reply_credential_required = [] {
    Reply reply;
    reply.logon = "credential_required";
    print_json_line(reply);
  };
  return deps;
}

}  // namespace tarnhollow::session_rdp
