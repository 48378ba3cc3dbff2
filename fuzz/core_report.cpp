// A report line of the session window program, whatever it holds, gives a reply (the empty
// one when it does not read) and an outcome.
#include <cstdint>
#include <string_view>

#include "core/session_launch.hpp"

namespace sl = tarnhollow::session_launch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)sl::reply_outcome(sl::read_reply(line));
  return 0;
}
