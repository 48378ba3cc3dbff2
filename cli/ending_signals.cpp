#include "cli/ending_signals.hpp"

#include <unistd.h>

#include <iterator>

namespace tarnhollow::cli {
namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP};

// Read by the handler: written only while the signals are not yet caught or are blocked.
int g_fds[2] = {-1, -1};
termios g_modes[2]{};
volatile sig_atomic_t g_count = 0;

void on_ending_signal(int sig) {
  for (sig_atomic_t i = 0; i < g_count; ++i) ::tcsetattr(g_fds[i], TCSANOW, &g_modes[i]);
  // Ends the process the default way once this handler returns (the signal is blocked here).
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void EndingSignalGuard::arm(int fd, const termios& modes) {
  g_count = 0;
  g_fds[0] = fd;
  g_modes[0] = modes;
  g_count = 1;
  install();
}

void EndingSignalGuard::arm(int fd1, const termios& modes1, int fd2, const termios& modes2) {
  g_count = 0;
  g_fds[0] = fd1;
  g_modes[0] = modes1;
  g_fds[1] = fd2;
  g_modes[1] = modes2;
  g_count = 2;
  install();
}

void EndingSignalGuard::install() {
  struct sigaction ending {};
  ending.sa_handler = on_ending_signal;
  sigemptyset(&ending.sa_mask);
  for (int sig : kEndingSignals) sigaddset(&ending.sa_mask, sig);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (installed_[i]) continue;
    struct sigaction before {};
    if (::sigaction(kEndingSignals[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN)
      continue;
    installed_[i] = ::sigaction(kEndingSignals[i], &ending, &saved_[i]) == 0;
  }
}

void EndingSignalGuard::disarm() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (installed_[i]) ::sigaction(kEndingSignals[i], &saved_[i], nullptr);
    installed_[i] = false;
  }
  g_count = 0;
}

}  // namespace tarnhollow::cli
