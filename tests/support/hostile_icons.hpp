// Icons built to hurt a decoder, shared by the tests of every program that draws outside
// icons: an SVG whose document type declares an entity it then uses thousands of times, and a
// PNG of a few bytes whose header asks for a huge canvas.
#pragma once

#include <iconv.h>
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

// The entity SVG in another encoding (an iconv name: "UTF-16" and "UTF-32" write a byte-order
// mark, "UTF-16LE" none, "IBM037" is EBCDIC), its declaration naming `declared` when given. The
// XML reader decodes it before it reads the markup.
inline std::vector<uint8_t> entity_svg_in(const char* encoding, const char* declared = nullptr,
                                          int uses = 4000) {
  std::vector<uint8_t> utf8 = entity_svg(uses);
  std::string text(utf8.begin(), utf8.end());
  if (declared)
    text.replace(0, text.find("?>"),
                 std::string("<?xml version=\"1.0\" encoding=\"") + declared + "\"");
  iconv_t cd = iconv_open(encoding, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::vector<uint8_t> out(text.size() * 4 + 8);
  char* in = text.data();
  size_t in_left = text.size();
  char* to = reinterpret_cast<char*>(out.data());
  size_t out_left = out.size();
  const size_t rc = iconv(cd, &in, &in_left, &to, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return {};
  out.resize(out.size() - out_left);
  return out;
}

// An SVG of a few hundred bytes whose drawing takes minutes: a rectangle under a wide
// morphology filter, drawn a thousand times through nested references.
inline std::vector<uint8_t> slow_filter_svg() {
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "width=\"128\" height=\"128\"><defs><filter id=\"f\" x=\"0\" y=\"0\" width=\"1\" "
      "height=\"1\"><feMorphology operator=\"dilate\" radius=\"40\"/></filter>"
      "<rect id=\"r\" width=\"128\" height=\"128\" fill=\"#39c\" filter=\"url(#f)\"/>";
  const char* levels[] = {"r", "a", "b"};
  const char* names[] = {"a", "b", "c"};
  for (int level = 0; level < 3; ++level) {
    svg += std::string("<g id=\"") + names[level] + "\">";
    for (int i = 0; i < 10; ++i) svg += std::string("<use xlink:href=\"#") + levels[level] + "\"/>";
    svg += "</g>";
  }
  svg += "</defs><use xlink:href=\"#c\"/></svg>";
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
