// Planar bitmap decoder: 32-bit bitmaps sent as separate alpha and colour planes, raw or
// run-length encoded, in RGB or in YCoCg with colour loss and chroma subsampling.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "rdp/image.hpp"

namespace tarnhollow::rdp::codec {

// Holds plane memory across calls; one per session.
class PlanarDecoder {
 public:
  // Decodes `input` as a width × height bitmap and writes the visible part through `target`.
  // Fails on a malformed or truncated stream; the target is left untouched then.
  Status decode(std::span<const uint8_t> input, uint32_t width, uint32_t height,
                const BitmapTarget& target);

 private:
  std::vector<uint8_t> planes_;
};

}  // namespace tarnhollow::rdp::codec
