// Bitmap updates: the rectangles a server draws, decoded into the desktop image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "rdp/codec/interleaved.hpp"
#include "rdp/codec/planar.hpp"
#include "rdp/image.hpp"

namespace tarnhollow::rdp::codec {

// Flags of one bitmap rectangle.
constexpr uint16_t kBitmapCompression = 0x0001;
constexpr uint16_t kNoBitmapCompressionHeader = 0x0400;

// One rectangle of a bitmap update. `data` points into the update's bytes.
struct BitmapData {
  Rect dest;  // inclusive
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t bpp = 0;
  uint16_t flags = 0;
  std::span<const uint8_t> data;
};

// Parses a bitmap update (update type, rectangle count, rectangles).
Result<std::vector<BitmapData>> parse_bitmap_update(std::span<const uint8_t> bytes);

// Parses a palette update (update type, padding, colour count, colours) into a palette.
Result<Palette> parse_palette_update(std::span<const uint8_t> bytes);

// Decodes bitmap rectangles of any depth and compression into an image. One per session: it
// keeps the palette and the decoders' scratch memory.
class BitmapDecoder {
 public:
  BitmapDecoder() : palette_(default_palette()) {}

  void set_palette(const Palette& palette) { palette_ = palette; }

  // Draws one rectangle (rows bottom-up, cut to its destination and to the image). Returns the
  // part of the image that changed, or nothing when the rectangle lies outside it.
  Result<std::optional<Rect>> draw(ImageView image, const BitmapData& bitmap);

 private:
  Palette palette_;
  InterleavedDecoder interleaved_;
  PlanarDecoder planar_;
};

}  // namespace tarnhollow::rdp::codec
