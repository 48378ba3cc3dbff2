// Palette and bitmap updates come from the server as they are: their parsers must never
// crash, and every rectangle's data lies inside the update.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/codec/bitmap.hpp"

namespace codec = tarnhollow::rdp::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)codec::parse_palette_update(in);
  if (auto rects = codec::parse_bitmap_update(in)) {
    for (const auto& r : *rects) {
      if (!r.data.empty() && (r.data.data() < data || r.data.data() + r.data.size() > data + size))
        std::abort();
    }
  }
  return 0;
}
