// The one place where the start of a session becomes what the session thread connects with.
#pragma once

#include "session-rdp/session/connect.hpp"
#include "session-rdp/startup/logon_context.hpp"

namespace tarnhollow::session_rdp {

// Moves the token and the credential out of `start`; the desktop size and scale are the
// window's, given when the window knows them.
ConnectionParams connection_params(SessionStart& start);

}  // namespace tarnhollow::session_rdp
