// A bound on the window thread's waits on the X server. Xlib waits for the server's answers
// without a limit, so a server that stopped (frozen, or a peer that accepted the connection and
// never answers) would hold the thread, and with it the process, for good. The window thread
// marks the stretches in which it calls into the display; when one of them goes without an
// answer for longer than the bound, the watch's own thread runs the end it was given and the
// process ends with exit code 1. The window thread, should the display answer after all, stops
// where it is and leaves the end to the watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnhollow::session_rdp {

class DisplayWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on the watch's thread with the text of the end; it must not touch the display. The
  // process ends with _exit(1) when it returns.
  using End = std::function<void(const std::string& text)>;

  DisplayWatch(Clock::duration bound, End end);
  ~DisplayWatch();
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;

  // While one lives, the window thread's calls into the display are bounded. Nested ones keep
  // the outer stretch.
  class Watched {
   public:
    explicit Watched(DisplayWatch& watch);
    ~Watched();
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

   private:
    DisplayWatch& watch_;
  };

  // A stretch inside a watched one that waits on something else (a person at a dialog, another
  // thread within its own bound): not counted; the bound starts again after it.
  class Unwatched {
   public:
    explicit Unwatched(DisplayWatch& watch);
    ~Unwatched();
    Unwatched(const Unwatched&) = delete;
    Unwatched& operator=(const Unwatched&) = delete;

   private:
    DisplayWatch& watch_;
    int depth_;
  };

  // The display answered: the bound starts again (a wait made of many round trips, each
  // answered in time).
  void answered();

  // The window thread ends the program in order itself (a lost display) and waits on other
  // threads within their bounds: nothing it does from now on counts. Any thread may call it.
  void stand_down();

  // The text of the end: "sem janela: o display X <DISPLAY> não respondeu em N s".
  std::string text() const;

 private:
  void run(std::stop_token stop);
  // The window thread, back from the display after the watch ended the program, waits there.
  [[noreturn]] static void park();

  const Clock::duration bound_;
  const End end_;
  std::mutex lock_;
  std::condition_variable_any changed_;
  std::optional<Clock::time_point> deadline_;
  int depth_ = 0;
  bool fired_ = false;
  std::jthread thread_;
};

}  // namespace tarnhollow::session_rdp
