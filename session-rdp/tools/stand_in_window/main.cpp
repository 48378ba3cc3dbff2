// The session window program with a stand-in for its window, for the tests of its start and
// its logon report: the same entry, command line, launch request, connection token and answer
// to the logon outcome; the window's part is played as TARNHOLLOW_TEST_WINDOW says:
//   accepted  the remote logon was accepted: the "ok" line, the report thread, a wait of at
//             most 3 seconds for it, exit 0
//   rejected  the target refused the credential: the report with the refusal, then the
//             "credential_rejected" line, exit 1
//   reissue   a reconnection's token reissue, run after the "ok" line: one more line, "ok" when
//             it gave a token, else "error" with its failure, exit 0
//   start     writes a line with the chosen logon user as its message, exit 0
#include <csignal>
#include <cstdlib>
#include <string>

#include "session-rdp/startup/logon_outcome.hpp"
#include "session-rdp/startup/reply.hpp"
#include "session-rdp/startup/session_main.hpp"

namespace th = tarnhollow::session_rdp;

namespace {

th::Reply line(std::string logon, std::string message = {}) {
  th::Reply r;
  r.logon = std::move(logon);
  r.message = std::move(message);
  return r;
}

class StandInWindow final : public th::WindowRunner {
 public:
  uint8_t run_window(th::SessionStart start) override {
    const char* mode_env = std::getenv("TARNHOLLOW_TEST_WINDOW");
    const std::string mode = mode_env != nullptr ? mode_env : "accepted";
    if (mode == "rejected") {
      (void)th::answer_logon_outcome({th::LogonOutcome::Rejected{}}, start.context);
      return 1;
    }
    if (mode == "start") {
      std::string who = start.credential.domain + "\\" + start.credential.username + " via " +
                        start.gateway_address + (start.printing ? " printing" : "") +
                        (start.file_transfer ? " files" : "") +
                        (start.alternate_shell ? " shell=" + *start.alternate_shell : "");
      th::print_json_line(line("ok", who));
      return 0;
    }
    if (mode == "reissue") {
      th::print_json_line(line("ok"));
      auto token = th::reissue_connection_token(*start.context);
      th::print_json_line(token ? line("ok", token->proxy_address)
                                : line("error", token.error().chain()));
      return 0;
    }
    auto report = th::answer_logon_outcome({th::LogonOutcome::Accepted{}}, start.context);
    report->wait_at_most(std::chrono::seconds(3));
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  StandInWindow window;
  return th::session_main(argc, argv, window);
}
