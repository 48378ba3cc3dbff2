// The entry of the session window program: command line, log, launch request and connection
// token on the main thread, then the window, whose result is the exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "session-rdp/startup/logon_context.hpp"

namespace tarnhollow::session_rdp {

// The command line: four long options, each required, each with one value.
struct Args {
  std::string api_url;
  std::string issuer;
  std::string workspace;
  std::string connection;
};

// Parses the command line. A help request prints the help on standard output and gives exit
// code 0; a parse error prints the error and the usage on standard error and gives 2. In both
// cases `args` is none and nothing else must happen.
struct ParsedArgs {
  std::optional<Args> args;
  uint8_t exit_code = 0;
};
ParsedArgs parse_args(int argc, const char* const* argv);

// Opens tarnhollow.log in the data folder; without the folder or the file the program runs
// without a log.
void init_logging();

// The window the program hands its start to. The program's own window is the real one; tests
// put a stand-in here.
class WindowRunner {
 public:
  virtual ~WindowRunner() = default;
  // Called once before the start's network calls: a runner may begin loading what the window
  // needs meanwhile. Nothing may be shown yet, and a failure here waits for run_window.
  virtual void prepare() {}
  // Shows the session until it ends and gives the exit code: 0 after a clean end, else 1.
  virtual uint8_t run_window(SessionStart start) = 0;
};

// The start: the launch request from `input_fd` (its buffer wiped right after parsing), then
// the access token and the connection token.
Result<SessionStart> obtain_logon(const Args& args, int input_fd);

// Whether the start failed because the service no longer has the saved credential.
bool is_credential_not_found(const Error& error);

// The whole program after its command line was read: returns the exit code.
uint8_t run_session(const Args& args, int input_fd, WindowRunner& window);

// parse_args, init_logging and run_session with standard input.
uint8_t session_main(int argc, const char* const* argv, WindowRunner& window);

}  // namespace tarnhollow::session_rdp
