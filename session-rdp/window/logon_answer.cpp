/*
 * Logs each logon outcome, passes it to answer_logon_outcome for the reply, and keeps the returned
 * report object only when the logon was accepted. answer also sets the flag that silences
 * end_unanswered, so the launcher gets that error line only if no outcome was answered before.
 * wait_report and drop_report then act on the kept report.
 */
#include "session-rdp/window/logon_answer.hpp"

#include <utility>
#include <variant>

#include "base/log.hpp"
#include "session-rdp/startup/logon_outcome.hpp"
#include "session-rdp/startup/reply.hpp"

namespace tarnhollow::session_rdp {

namespace {

constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::window";

}  // namespace

LogonAnswer::LogonAnswer(std::shared_ptr<LogonContext> context, Clock::time_point start)
    : context_(std::move(context)), start_(start) {}

void LogonAnswer::answer(const LogonOutcome& outcome) {
  answered_ = true;
  if (std::holds_alternative<LogonOutcome::Accepted>(outcome.value)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    log::info(LOG_TARGET, "logon aceito", {{"ms", std::to_string(uint64_t(ms.count()))}});
  } else if (std::holds_alternative<LogonOutcome::Rejected>(outcome.value)) {
    log::info(LOG_TARGET, "o alvo recusou a credencial");
  } else {
    log::warn(LOG_TARGET, std::get<LogonOutcome::Failed>(outcome.value).message);
  }
  auto report = answer_logon_outcome(outcome, context_);
  // For a refusal or a failure the returned object dies with this call, so wait_report finds
  // nothing to wait for and returns true at once.
  if (std::holds_alternative<LogonOutcome::Accepted>(outcome.value)) report_ = std::move(report);
}

void LogonAnswer::end_unanswered(const std::string& message) {
  if (!answered_) write_error_reply(message);
}

bool LogonAnswer::wait_report(std::chrono::milliseconds limit) {
  if (!report_ || report_->wait_at_most(limit)) return true;
  log::warn(LOG_TARGET, "relato do logon não terminou a tempo de o processo sair");
  return false;
}

void write_error_reply(const std::string& message) {
  Reply reply;
  reply.logon = "error";
  reply.message = message;
  print_json_line(reply);
}

}  // namespace tarnhollow::session_rdp
