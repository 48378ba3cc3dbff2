/*
 * Ends the process when a marked stretch of display calls outlasts its bound. The guards and
 * answered() move one shared deadline under lock_, while the watch's thread sleeps until it passes
 * or changes. After that fired_ stays set: the thread runs end_ and exits, and a window thread
 * coming back parks.
 */
#include "session-rdp/window/display_watch.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace tarnhollow::session_rdp {

DisplayWatch::DisplayWatch(Clock::duration bound, End end)
    : bound_(bound), end_(std::move(end)), thread_([this](std::stop_token stop) { run(stop); }) {}

DisplayWatch::~DisplayWatch() {
  thread_.request_stop();
  thread_.join();
}

std::string DisplayWatch::text() const {
  const char* display = std::getenv("DISPLAY");
  return fmt::format("sem janela: o display X {}{}não respondeu em {:g} s", display ? display : "",
                     display && *display ? " " : "", std::chrono::duration<double>(bound_).count());
}

void DisplayWatch::park() {
  for (;;) ::pause();
}

void DisplayWatch::run(std::stop_token stop) {
  std::unique_lock hold(lock_);
  while (!stop.stop_requested()) {
    if (!deadline_) {
      changed_.wait(hold, stop, [&] { return deadline_.has_value(); });
      continue;
    }
    const auto at = *deadline_;
    if (Clock::now() >= at) {
      fired_ = true;
      break;
    }
    // Clearing the deadline notifies nobody: the thread wakes at the old time, finds it gone and
    // waits again. With a 5 s bound, a stretch renewed at 4 s ends at 9 s.
    changed_.wait_until(hold, stop, at, [&] { return !deadline_ || *deadline_ != at; });
  }
  if (!fired_) return;
  // Released first, so that end_ may call stand_down(), which takes the same lock.
  hold.unlock();
  end_(text());
  ::_exit(1);
}

DisplayWatch::Watched::Watched(DisplayWatch& watch) : watch_(watch) {
  std::lock_guard hold(watch_.lock_);
  if (watch_.depth_++ == 0) {
    watch_.deadline_ = Clock::now() + watch_.bound_;
    watch_.changed_.notify_all();
  }
}

DisplayWatch::Watched::~Watched() {
  std::unique_lock hold(watch_.lock_);
  if (watch_.fired_) {
    hold.unlock();
    park();
  }
  if (watch_.depth_ > 0 && --watch_.depth_ == 0) watch_.deadline_.reset();
}

DisplayWatch::Unwatched::Unwatched(DisplayWatch& watch) : watch_(watch) {
  std::lock_guard hold(watch_.lock_);
  // The outer depth is set aside, so a Watched made inside counts from 0 and gets its own
  // deadline.
  depth_ = std::exchange(watch_.depth_, 0);
  watch_.deadline_.reset();
}

DisplayWatch::Unwatched::~Unwatched() {
  std::unique_lock hold(watch_.lock_);
  if (watch_.fired_) {
    hold.unlock();
    park();
  }
  watch_.depth_ = depth_;
  if (depth_ > 0) {
    watch_.deadline_ = Clock::now() + watch_.bound_;
    watch_.changed_.notify_all();
  }
}

void DisplayWatch::stand_down() {
  std::lock_guard hold(lock_);
  depth_ = 0;
  deadline_.reset();
}

void DisplayWatch::answered() {
  std::unique_lock hold(lock_);
  if (fired_) {
    hold.unlock();
    park();
  }
  if (depth_ > 0) {
    deadline_ = Clock::now() + bound_;
    changed_.notify_all();
  }
}

}  // namespace tarnhollow::session_rdp
