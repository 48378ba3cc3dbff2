#include <csignal>

#include "session-rdp/src/startup/session_main.hpp"
#include "session-rdp/src/window/sdl_window.hpp"

int main(int argc, char** argv) {
  // The command-line launcher reads one report line and exits; later lines go nowhere.
  std::signal(SIGPIPE, SIG_IGN);
  tarnhollow::session_rdp::SdlWindow window;
  return tarnhollow::session_rdp::session_main(argc, argv, window);
}
