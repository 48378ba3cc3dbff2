/*
 * Tells the service how a logon ended and, after an accepted one, prints a second line if a
 * credential came back. The thread object shares a small completion record with its thread, so the
 * owner can stop waiting and be destroyed while the report still runs.
 */
#include "session-rdp/startup/logon_report.hpp"

#include <utility>

#include "base/log.hpp"
#include "core/api/connection.hpp"
#include "core/errors.hpp"

namespace tarnhollow::session_rdp {

std::optional<api::CredentialRef> report_logon(LogonContext& context, bool rejected) {
  auto send = [&](const SecretString& token) {
    return api::connection::report_auth_result(context.config(), token, context.workspace(),
                                               context.connection(), rejected);
  };
  auto outcome = send(context.access_token());
  if (!outcome && outcome.error().is<IdentityError>()) {
    log::info(PROGRAM_LOG_TARGET, "access token vencido; renovando a sessão");
    auto renewed = renew_access_token(context.config(), context.grant());
    if (!renewed) {
      // The renewal's error replaces the first one, so the log names the later cause.
      outcome = fail(std::move(renewed).error());
    } else {
      outcome = send(*renewed);
      context.set_access_token(std::move(*renewed));
    }
  }
  if (!outcome) {
    log::warn(PROGRAM_LOG_TARGET, "relato do logon não enviado: " + outcome.error().chain());
    return std::nullopt;
  }
  // A delivered report may still bring no credential; the saved id then stays as it was.
  if (*outcome) context.set_saved_credential_id((*outcome)->id);
  return std::move(*outcome);
}

std::optional<Reply> build_logon_reply(std::optional<api::CredentialRef> credential) {
  if (!credential) return std::nullopt;
  Reply reply;
  reply.logon = "ok";
  reply.credential = std::move(credential);
  return reply;
}

void logon_report_thread(std::shared_ptr<LogonContext> context) {
  auto credential = report_logon(*context, false);
  // This thread's share of the context, secrets included, is released before the write.
  context.reset();
  if (auto line = build_logon_reply(std::move(credential))) print_json_line(*line);
}

LogonReportThread::LogonReportThread(std::shared_ptr<LogonContext> context)
    : done_(std::make_shared<Done>()) {
  // The lambda holds the record by shared pointer and not `this`, because a detached thread can
  // outlive the object.
  thread_ = std::thread([done = done_, context = std::move(context)]() mutable {
    logon_report_thread(std::move(context));
    std::lock_guard<std::mutex> hold(done->lock);
    // Set under the lock, so a waiter cannot miss the signal between its test and its sleep.
    done->finished = true;
    done->signal.notify_all();
  });
}

LogonReportThread::~LogonReportThread() {
  // An unbounded wait here would hold the window's exit; the bounded one is `wait_at_most`.
  if (thread_.joinable()) thread_.detach();
}

bool LogonReportThread::wait_at_most(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  std::unique_lock<std::mutex> hold(done_->lock);
  if (!done_->signal.wait_for(hold, limit, [&] { return done_->finished; })) {
    hold.unlock();
    thread_.detach();
    return false;
  }
  hold.unlock();
  // The flag is the thread's last real step, so this join is short.
  thread_.join();
  return true;
}

}  // namespace tarnhollow::session_rdp
