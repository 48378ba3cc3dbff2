// Close signals (SIGTERM, SIGINT, SIGHUP) while the program starts. The start has no loop that
// could hear them: it waits on the service, the display and the window's loading. So they are
// held back in every thread and read by a thread of their own, which ends the start as a close
// request ends it later on: a log line, the error reply line for the launcher, exit code 1.
// The window takes them over when it opens (it lets them through once its own handler is in
// place).
#pragma once

#include <memory>

namespace tarnhollow::session_rdp::start_signals {

// Holds the close signals back in the calling thread, and so in every thread started after it,
// and starts reading them. Made by the main thread before it starts any other thread; ending
// it stops the reading.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The start writes its own reply line (a failure): a signal from now on writes none.
void settle();

// The window takes the close signals over: the reading stops, and a signal read meanwhile is
// sent again, to be held back until the window lets it through.
void hand_over();

}  // namespace tarnhollow::session_rdp::start_signals
