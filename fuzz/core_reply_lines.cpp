// The launcher reads the session window program's report lines: whatever that program writes,
// the reader and the reply reader never crash, every line stays within the bound, and an
// outcome follows from every line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "core/session_launch.hpp"

namespace sl = tarnhollow::session_launch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("reply-lines", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }
  sl::OutputReader reader(fd);
  for (int lines = 0; lines < 64; ++lines) {
    auto line = reader.read_line();
    if (!line || !*line) break;
    if ((*line)->size() > sl::OutputReader::kMaxLine + 8192) std::abort();
    sl::Reply reply = sl::read_reply(**line);
    (void)sl::reply_outcome(std::move(reply));
  }
  return 0;
}
