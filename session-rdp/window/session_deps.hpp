// What the window's session thread gives its reconnect supervisor: the real connection
// attempt, the saved credential of the logon context, the reissue of the connection token
// through the service and the "credential_required" reply line.
#pragma once

#include <memory>

#include "session-rdp/session/supervisor.hpp"
#include "session-rdp/startup/logon_context.hpp"

namespace tarnhollow::session_rdp {

// `params` must outlive the supervisor that uses the result; the reissue holds its own
// reference to `context`, since a reissue the window no longer waits for finishes on its own.
SupervisorDeps session_deps(std::shared_ptr<LogonContext> context, ConnectionParams& params,
                            std::shared_ptr<EventProxy> proxy, std::shared_ptr<RemoteFrame> frame,
                            PrinterChannelFactory printer = {});

// A reissued connection token as the supervisor takes it.
ReissuedToken reissued(ConnectionToken token);

}  // namespace tarnhollow::session_rdp
