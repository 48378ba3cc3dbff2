// The session window's answer to its launcher about the remote logon: the outcome logged, its
// reply line on standard output, and the report thread of an accepted logon, which the window
// waits for only within a bound when it ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "session-rdp/messages.hpp"
#include "session-rdp/startup/logon_context.hpp"
#include "session-rdp/startup/logon_report.hpp"

namespace tarnhollow::session_rdp {

class LogonAnswer {
 public:
  using Clock = std::chrono::steady_clock;

  // `start`: when the window started, from which the time to an accepted logon is logged.
  LogonAnswer(std::shared_ptr<LogonContext> context, Clock::time_point start);

  // Logs `outcome` and writes its reply line; an accepted logon starts the report thread.
  void answer(const LogonOutcome& outcome);
  // Whether an outcome was answered.
  bool answered() const { return answered_; }
  // The window ends without a window to show: when no outcome was answered the launcher still
  // waits for its line, which says `message` as an error.
  void end_unanswered(const std::string& message);

  // Whether the report thread, if one runs, ended within `limit`; a report that did not is
  // logged.
  bool wait_report(std::chrono::milliseconds limit);
  // Lets the report thread go (waited for or not).
  void drop_report() { report_.reset(); }

 private:
  std::shared_ptr<LogonContext> context_;
  Clock::time_point start_;
  bool answered_ = false;
  std::unique_ptr<LogonReportThread> report_;
};

// Writes an "error" reply line saying `message` (the window could not open at all).
void write_error_reply(const std::string& message);

}  // namespace tarnhollow::session_rdp
