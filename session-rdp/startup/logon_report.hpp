// The logon report: tells the service whether the target accepted the credential, and passes a
// credential that the service kept on to the launcher as a second "ok" line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/api_records.hpp"
#include "session-rdp/startup/logon_context.hpp"
#include "session-rdp/startup/reply.hpp"

namespace tarnhollow::session_rdp {

// Sends "OK" or "CREDENTIAL_REJECTED"; on a 401 renews the access token once and sends again.
// A credential that comes back becomes the context's saved credential id. Never fails: a
// report that cannot be delivered is logged and gives none.
std::optional<api::CredentialRef> report_logon(LogonContext& context, bool rejected);

// The second "ok" line for a credential that came back; none without one.
std::optional<Reply> build_logon_reply(std::optional<api::CredentialRef> credential);

// Body of the report thread after an accepted logon: the report, then the second line.
void logon_report_thread(std::shared_ptr<LogonContext> context);

// The report thread started by the window after its "ok" line. The window waits for it only a
// bounded time when it exits; a report still under way then is left to end with the process.
class LogonReportThread {
 public:
  explicit LogonReportThread(std::shared_ptr<LogonContext> context);
  LogonReportThread(const LogonReportThread&) = delete;
  LogonReportThread& operator=(const LogonReportThread&) = delete;
  ~LogonReportThread();

  // Whether the report ended within `limit`. After a time-out the thread is let go.
  bool wait_at_most(std::chrono::milliseconds limit);

 private:
  struct Done {
    std::mutex lock;
    std::condition_variable signal;
    bool finished = false;
  };
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

}  // namespace tarnhollow::session_rdp
