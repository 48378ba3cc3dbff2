// The launch request reader must never crash; what it reads must write back to a request that
// reads the same; and no failure text may quote the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/session_launch.hpp"

namespace sl = tarnhollow::session_launch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto opening = sl::read_opening(text);
  if (!opening) {
    // Failure texts describe; the only input they may hold is a key of the schema.
    const std::string message = opening.error().chain();
    if (message.find('"') != std::string::npos) std::abort();
    return 0;
  }
  tarnhollow::SecretString line = sl::write_opening(*opening);
  auto again = sl::read_opening(line.view());
  if (!again) std::abort();
  if (sl::write_opening(*again).view() != line.view()) std::abort();
  return 0;
}
