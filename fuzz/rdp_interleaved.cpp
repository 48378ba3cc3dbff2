// The interleaved decoder and bitmap updates must never read or write outside their buffers,
// whatever the stream, size, depth and placement.
//   input: width-1, height-1, depth selector, left, top, then the compressed stream; or, with
//   the depth selector's high bit set, a whole bitmap update after the first five bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/codec/bitmap.hpp"
#include "rdp/codec/interleaved.hpp"
#include "rdp/image.hpp"

namespace rdp = tarnhollow::rdp;
namespace codec = tarnhollow::rdp::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static constexpr uint32_t kDepths[] = {8, 15, 16, 24};
  const uint32_t w = 1 + data[0] % 96;
  const uint32_t h = 1 + data[1] % 96;
  const uint32_t bpp = kDepths[data[2] & 3];
  const uint16_t left = data[3] % 64;
  const uint16_t top = data[4] % 64;
  std::span<const uint8_t> rest(data + 5, size - 5);
  auto img = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 48, 40);

  if (data[2] & 0x80) {
    auto update = codec::parse_bitmap_update(rest);
    if (!update) return 0;
    codec::BitmapDecoder dec;
    for (const auto& b : *update) {
      auto r = dec.draw(img, b);
      if (r && r->has_value()) {
        const rdp::Rect c = **r;
        if (c.right >= img.width || c.bottom >= img.height || c.left > c.right) std::abort();
      }
    }
    return 0;
  }
  codec::InterleavedDecoder dec;
  const rdp::Rect dest{left, top, static_cast<uint16_t>(left + w - 1),
                       static_cast<uint16_t>(top + h - 1)};
  auto target = rdp::bitmap_target(img, dest, w, h);
  (void)dec.decode(rest, w, h, bpp, codec::default_palette(), target);
  return 0;
}
