// What the launcher hears of the remote logon: one reply line per outcome, and the report to
// the service that goes with it. The session window and the stand-in its start-up tests run
// both answer through here.
#pragma once

#include <memory>

#include "session-rdp/messages.hpp"
#include "session-rdp/startup/logon_context.hpp"
#include "session-rdp/startup/logon_report.hpp"

namespace tarnhollow::session_rdp {

// Accepted: writes "ok" and starts the report thread, which is returned for the caller to wait
// on, within its bound, at exit. Rejected: reports the refusal first, so the service knows of
// it before the launcher does, then writes "credential_rejected". Failed: writes "error" with
// the failure's message. Only an accepted logon returns a thread.
std::unique_ptr<LogonReportThread> answer_logon_outcome(
    const LogonOutcome& outcome, const std::shared_ptr<LogonContext>& context);

}  // namespace tarnhollow::session_rdp
