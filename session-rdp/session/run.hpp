// One connection attempt of a session window: the gateway, the RDP connection with its logon
// outcome, the active session and the end of the attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "session-rdp/command_queue.hpp"
#include "session-rdp/messages.hpp"
#include "session-rdp/session/connect.hpp"

namespace tarnhollow::session_rdp {

struct Lasted {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

namespace session_end {
// The attempt failed or the established session broke; the supervisor decides.
struct Dropped {
  std::string reason;
  Lasted lasted;  // zero when the RDP connection was never established
};
// The outcome was already posted to the window.
struct Reported {};
// The window asked for the end.
struct Closed {};
// The server ended the session.
struct Ended {
  std::string reason;
  bool socket_closed = false;
};
}  // namespace session_end

using SessionEnd = std::variant<session_end::Dropped, session_end::Reported, session_end::Closed,
                                session_end::Ended>;

// The bounded waits of an attempt; tests shorten them.
struct AttemptLimits {
  std::chrono::milliseconds gateway{10000};  // opening the gateway
  std::chrono::milliseconds logon{30000};    // connection and logon
  std::chrono::milliseconds close{3000};     // the server ending the session after a close
  std::chrono::milliseconds last_pdu{2000};  // the server's last PDU after the close
  std::chrono::milliseconds tick{500};       // the active session's periodic wake-up
  // The server's part of a reactivation (Deactivate All to the end of the finalization), bounded
  // like the connection.
  std::chrono::milliseconds reactivation{30000};
  // One frame handed to the transport: a server that stops taking bytes must not hold the
  // session (nor a close request) for ever.
  std::chrono::milliseconds write{30000};
};

// Makes the device-redirection channel with its printer when printing is allowed; the
// printer backend posts its jobs through the proxy.
using PrinterChannelFactory =
    std::function<std::unique_ptr<rdp::svc::StaticChannel>(std::shared_ptr<EventProxy>)>;

// A failed connection as the person reads it after "falha na conexão: ": the session's own
// words for what the RDP stack and the transport report (their detail is for the log); texts
// of the session itself pass unchanged.
std::string connection_failure_words(const Error& error);

// The same after "não foi possível abrir a conexão com o gateway: ", for what the opening of
// the gateway's WebSocket reports (the socket's, the TLS library's, the WebSocket's texts).
std::string gateway_failure_words(const Error& error);

// `params.password` is wiped once the connection step is over, whatever its outcome.
boost::asio::awaitable<SessionEnd> connect_and_run(ConnectionParams& params,
                                                   std::shared_ptr<EventProxy> proxy,
                                                   std::shared_ptr<RemoteFrame> frame,
                                                   CommandReceiver& commands, bool first_connection,
                                                   AttemptLimits limits = {},
                                                   PrinterChannelFactory printer = {});

// Completes when a Close arrives or no sender is left; Input and Clipboard commands read
// meanwhile are dropped, and the last Resize is kept in `resize` when given.
boost::asio::awaitable<void> recv_close_command(CommandReceiver& commands,
                                                std::optional<command::Resize>* resize = nullptr);

// The active session: server PDUs into the frame, window commands to the server. Returns
// the end text, or the error that ended it.
boost::asio::awaitable<Result<std::string>> run_active_session(
    const rdp::ConnectionResult& connection, Framed& transport, EventProxy& proxy,
    RemoteFrame& frame, CommandReceiver& commands, std::optional<command::Resize>& pending_resize,
    bool& close_requested, const AttemptLimits& limits);

}  // namespace tarnhollow::session_rdp
