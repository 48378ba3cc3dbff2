// tarnhollow-session: the session window program, one remote desktop over RDP for its launcher.

#include <malloc.h>

#include <csignal>
#include <cstdio>

#include "platform/process.hpp"
#include "session-rdp/startup/module_window.hpp"
#include "session-rdp/startup/session_main.hpp"

int main(int argc, char** argv) {
  // A fixed threshold for handing large blocks to their own mappings. Left to itself the
  // allocator raises it to the size of each large block freed and then keeps twice that free
  // at the top of every thread's heap: once a frame's buffer went back, another frame's worth
  // of memory stayed resident for the rest of the session.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The command-line launcher reads one report line and exits; later lines go nowhere.
  std::signal(SIGPIPE, SIG_IGN);
  // The session holds the login, the connection token and the password until it ends.
  if (auto kept = tarnhollow::platform::keep_out_of_core_dumps(); !kept) {
    std::fprintf(stderr, "tarnhollow-session: %s\n", kept.error().message().c_str());
    return 1;
  }
  // The window and what it needs are loaded once there is a session to show.
  tarnhollow::session_rdp::ModuleWindow window;
  return tarnhollow::session_rdp::session_main(argc, argv, window);
}
