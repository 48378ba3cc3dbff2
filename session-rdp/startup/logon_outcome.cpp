/*
 * Gives the launcher its reply to a logon outcome. A rejected logon's reply waits for the report's
 * network calls, while an accepted one is answered at once.
 */
#include "session-rdp/startup/logon_outcome.hpp"

#include <variant>

#include "session-rdp/startup/reply.hpp"

namespace tarnhollow::session_rdp {

std::unique_ptr<LogonReportThread> answer_logon_outcome(
    const LogonOutcome& outcome, const std::shared_ptr<LogonContext>& context) {
  Reply reply;
  if (std::holds_alternative<LogonOutcome::Accepted>(outcome.value)) {
    reply.logon = "ok";
    print_json_line(reply);
    // Started after the print, so the thread's second "ok" line cannot come before this one.
    return std::make_unique<LogonReportThread>(context);
  }
  if (std::holds_alternative<LogonOutcome::Rejected>(outcome.value)) {
    (void)report_logon(*context, true);
    reply.logon = "credential_rejected";
    print_json_line(reply);
    return nullptr;
  }
  reply.logon = "error";
  reply.message = std::get<LogonOutcome::Failed>(outcome.value).message;
  print_json_line(reply);
  return nullptr;
}

}  // namespace tarnhollow::session_rdp
