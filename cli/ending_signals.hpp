// Terminal modes put back when SIGTERM or SIGHUP ends the process while we have changed them
// (a closed terminal window, a kill): the shell that started us must not be left without echo.
#pragma once

#include <signal.h>
#include <termios.h>

namespace tarnhollow::cli {

class EndingSignalGuard {
 public:
  EndingSignalGuard() = default;
  EndingSignalGuard(const EndingSignalGuard&) = delete;
  EndingSignalGuard& operator=(const EndingSignalGuard&) = delete;
  ~EndingSignalGuard() { disarm(); }

  // Remembers the modes to put back on `fd` (up to two descriptors) and catches the ending
  // signals. Call it before changing the modes, so no moment is left uncovered. A signal that
  // was ignored (a program started with nohup) stays ignored.
  void arm(int fd, const termios& modes);
  void arm(int fd1, const termios& modes1, int fd2, const termios& modes2);
  // The previous handlers come back; the modes are the caller's to restore.
  void disarm();

 private:
  void install();

  struct sigaction saved_[2]{};
  bool installed_[2] = {};
};

}  // namespace tarnhollow::cli
