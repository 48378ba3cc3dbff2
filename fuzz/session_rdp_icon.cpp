// The access icon comes from the launch request: any bytes must render to a full icon (the
// built-in one when they do not decode), never crash or hang.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "session-rdp/chrome/identity.hpp"

namespace chrome = tarnhollow::session_rdp::chrome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  chrome::IconImage img = chrome::render_icon(&bytes, std::nullopt, 32);
  if (img.size != 32 || img.rgba.size() != 32u * 32u * 4u) std::abort();
  return 0;
}
