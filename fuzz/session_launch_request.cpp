// The launch request on the session window program's standard input: any bytes end in an
// opening or a failure, never a crash, and the buffer that held them is wiped either way.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "session-rdp/startup/launch_request.hpp"

namespace sr = tarnhollow::session_rdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("launch-request", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }
  // A small reserve, so that growing the buffer is exercised too.
  sr::WipedLineBuffer buffer(16);
  (void)sr::read_launch_request(fd, buffer);
  ::close(fd);
  auto storage = buffer.storage();
  if (!std::all_of(storage.begin(), storage.end(), [](char c) { return c == 0; })) std::abort();
  return 0;
}
