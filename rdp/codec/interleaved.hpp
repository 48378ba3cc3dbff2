// Interleaved run-length bitmap decoder: the compressed bitmaps of 8, 15, 16 and 24 bits per
// pixel in bitmap updates.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "rdp/image.hpp"

namespace tarnhollow::rdp::codec {

// 256 colours, each packed as red, green, blue, alpha bytes in memory order.
struct Palette {
  std::array<uint32_t, 256> entries{};
};
// The palette in force before the server sends one: entry i has red = green = blue = i.
Palette default_palette();

// Holds scratch memory across calls; one per session.
class InterleavedDecoder {
 public:
  // Decodes `input` (the compressed stream without its header) as a width × height bitmap of
  // `bpp` bits per pixel and writes the visible part through `target`. Fails on a malformed
  // or truncated stream, on a stream that does not fill the bitmap exactly, and on an
  // unsupported depth; the target is left untouched then.
  Status decode(std::span<const uint8_t> input, uint32_t width, uint32_t height, uint32_t bpp,
                const Palette& palette, const BitmapTarget& target);

  // Decodes into native pixels only (1, 2 or 4 bytes each; 24-bit pixels as 0x00RRGGBB),
  // stream row order. For the tests and the benchmark.
  Status decode_native(std::span<const uint8_t> input, uint32_t width, uint32_t height,
                       uint32_t bpp);
  std::span<const uint8_t> native() const { return scratch_; }

 private:
  std::vector<uint8_t> scratch_;
};

// Layouts of source pixels that convert to the image's red, green, blue, alpha.
enum class SourceLayout : uint8_t {
  Palette8,  // one byte, an index into the palette
  Rgb555,    // two bytes little-endian, 5 bits each, red highest
  Rgb565,    // two bytes little-endian, red 5, green 6, blue 5 bits
  Bgr24,     // three bytes blue, green, red
  Bgrx32,    // four bytes blue, green, red, unused
};

// Converts stream rows of source pixels to the visible part of `target`; `src` holds the
// target's rows from stream row 0 on, `src_stride` bytes apart.
void convert_rows(const uint8_t* src, size_t src_stride, SourceLayout layout,
                  const Palette& palette, const BitmapTarget& target);

}  // namespace tarnhollow::rdp::codec
