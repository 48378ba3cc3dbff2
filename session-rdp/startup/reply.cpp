#include "session-rdp/startup/reply.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/process.hpp"

namespace tarnhollow::session_rdp {
namespace {

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void write_json_line(int fd, const Reply& reply) {
  std::string line = session_launch::write_reply(reply);
  line.push_back('\n');
  std::lock_guard<std::mutex> hold(output_lock());
  // The program ignores SIGPIPE, but a host that does not (a test) is not ended by a reader
  // that left either; nobody is left to tell of the failure.
  (void)platform::write_to_pipe(fd, line);
}

void print_json_line(const Reply& reply) {
  write_json_line(STDOUT_FILENO, reply);
}

}  // namespace tarnhollow::session_rdp
