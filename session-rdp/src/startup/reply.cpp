#include "session-rdp/src/startup/reply.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace tarnhollow::session_rdp {
namespace {

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

// The program ignores SIGPIPE; this holds it back on the writing thread as well, so that a
// host without that setting (a test) is not ended by a closed pipe either.
void write_ignoring_errors(int fd, std::string_view bytes) {
  sigset_t pipe_only, saved, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool broken = false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (broken && !was_pending) {
    const timespec none{};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

void write_json_line(int fd, const Reply& reply) {
  std::string line = session_launch::write_reply(reply);
  line.push_back('\n');
  std::lock_guard<std::mutex> hold(output_lock());
  write_ignoring_errors(fd, line);
}

void print_json_line(const Reply& reply) {
  write_json_line(STDOUT_FILENO, reply);
}

}  // namespace tarnhollow::session_rdp
