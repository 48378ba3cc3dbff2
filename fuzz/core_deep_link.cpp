// Access links from outside (the desktop's URL handler) must never crash the reader; a link
// that reads is built again from its parts to the same parts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/deep_link.hpp"

namespace dl = tarnhollow::deep_link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  auto parsed = dl::parse(link);
  if (!parsed) return 0;
  auto built = dl::build(parsed->workspace, parsed->id);
  if (!built) return 0;
  auto again = dl::parse(*built);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
