// Icons built to hurt a decoder, shared by the tests of every program that draws outside
// icons: an SVG whose document type declares an entity it then uses thousands of times, and a
// PNG of a few bytes whose header asks for a huge canvas.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnhollow::testing {

inline std::vector<uint8_t> entity_svg(int uses = 4000) {
  std::string svg =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY a "
      "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">\n]>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><text>";
  for (int i = 0; i < uses; ++i) svg += "&a;";
  svg += "</text></svg>";
  return {svg.begin(), svg.end()};
}

// The PNG signature and a well-formed header chunk declaring `w` x `h` RGBA pixels.
inline std::vector<uint8_t> png_declaring(uint32_t w, uint32_t h) {
  std::vector<uint8_t> chunk{'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(uint8_t(v >> shift));
  for (uint8_t b : {8, 6, 0, 0, 0}) chunk.push_back(b);
  const uLong crc = crc32(0, chunk.data(), static_cast<uInt>(chunk.size()));
  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(crc >> shift));
  return out;
}

}  // namespace tarnhollow::testing
