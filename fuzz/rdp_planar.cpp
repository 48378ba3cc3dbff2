// The planar decoder must never read or write outside its buffers, whatever the stream, size
// and placement.
//   input: width-1, height-1, left, top, then the planar stream.
#include <cstdint>
#include <span>
#include <vector>

#include "rdp/codec/planar.hpp"
#include "rdp/image.hpp"

namespace rdp = tarnhollow::rdp;
namespace codec = tarnhollow::rdp::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t w = 1 + data[0] % 96;
  const uint32_t h = 1 + data[1] % 96;
  const uint16_t left = data[2] % 64;
  const uint16_t top = data[3] % 64;
  auto img = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 48, 40);
  codec::PlanarDecoder dec;
  const rdp::Rect dest{left, top, static_cast<uint16_t>(left + w - 1),
                       static_cast<uint16_t>(top + h - 1)};
  auto target = rdp::bitmap_target(img, dest, w, h);
  (void)dec.decode(std::span<const uint8_t>(data + 4, size - 4), w, h, target);
  // The window's layout takes other paths (no alpha, wide stores), into rows with padding.
  std::vector<uint8_t> window(52 * 4 * 40);
  auto shown = rdp::bitmap_target(
      rdp::ImageView(rdp::PixelFormat::Xrgb32, 48, 40, window.data(), 52 * 4), dest, w, h);
  (void)dec.decode(std::span<const uint8_t>(data + 4, size - 4), w, h, shown);
  return 0;
}
