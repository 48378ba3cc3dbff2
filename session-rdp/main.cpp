#include <csignal>
#include <cstdio>

#include "platform/process.hpp"
#include "session-rdp/src/startup/session_main.hpp"
#include "session-rdp/src/window/sdl_window.hpp"

int main(int argc, char** argv) {
  // The command-line launcher reads one report line and exits; later lines go nowhere.
  std::signal(SIGPIPE, SIG_IGN);
  // The session holds the login, the connection token and the password until it ends.
  if (auto kept = tarnhollow::platform::keep_out_of_core_dumps(); !kept) {
    std::fprintf(stderr, "tarnhollow-session: %s\n", kept.error().message().c_str());
    return 1;
  }
  tarnhollow::session_rdp::SdlWindow window;
  return tarnhollow::session_rdp::session_main(argc, argv, window);
}
