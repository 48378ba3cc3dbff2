// Screen-like and random test images (red, green, blue, alpha bytes, rows top-down), shared by
// the codec tests and the codec benchmark.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarnhollow::rdp::testing {

// A new enumerator also has to be added to content_name and kAllContents. make_image needs a case
// for it too, since an unhandled value would leave the image opaque white.
enum class Content { Random, Text, FlatUi, Gradient, Photo };

inline const char* content_name(Content c) {
  switch (c) {
    case Content::Random:
      return "random";
    case Content::Text:
      return "text";
    case Content::FlatUi:
      return "flat_ui";
    case Content::Gradient:
      return "gradient";
    case Content::Photo:
      return "photo";
  }
  return "?";
}

inline constexpr Content kAllContents[] = {Content::Random, Content::Text, Content::FlatUi,
                                           Content::Gradient, Content::Photo};

// One generator seeded with seed drives all the randomness, so a given build returns the same
// pixels for the same arguments. Adding or removing an rng() call shifts the draws after it and
// changes the image.
inline std::vector<uint8_t> make_image(Content content, uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  // The lambda below leaves the fourth byte alone, so this 0xFF fill is what makes its pixels
  // opaque.
  std::vector<uint8_t> px(size_t{w} * h * 4, 0xFF);
  auto set = [&](uint32_t x, uint32_t y, uint32_t r, uint32_t g, uint32_t b) {
    uint8_t* p = &px[(size_t{y} * w + x) * 4];
    p[0] = static_cast<uint8_t>(r);
    p[1] = static_cast<uint8_t>(g);
    p[2] = static_cast<uint8_t>(b);
  };
  switch (content) {
    case Content::Random:
      for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(rng());
      // The loop above also randomises alpha, so it is put back to 0xFF here.
      for (size_t i = 3; i < px.size(); i += 4) px[i] = 0xFF;
      break;
    case Content::Text: {
      // Dark glyph strokes on a light background, a few coloured words, anti-aliased edges.
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) set(x, y, 250, 250, 248);
      uint32_t colour = 0;
      // Glyphs are 9 rows by 5 columns in cells of 12 by 7. The loop bounds keep them inside the
      // image, and one below 12 rows or 9 columns gets no glyphs.
      for (uint32_t line = 2; line + 9 < h; line += 12) {
        for (uint32_t x = 2; x + 6 < w; x += 7) {
          if (rng() % 6 == 0) continue;  // space
          if (rng() % 9 == 0) colour = rng() % 3;
          const uint32_t shape = rng();
          for (uint32_t gy = 0; gy < 9; ++gy)
            for (uint32_t gx = 0; gx < 5; ++gx) {
              // A glyph has 45 pixels but shape only 32 bits, so the index wraps: pixel 31 (row 6,
              // column 1) reuses bit 0.
              if (!((shape >> ((gy * 5 + gx) % 31)) & 1)) continue;
              uint32_t shade = (gx == 0 || gx == 4) ? 120 : 20;
              uint32_t r = colour == 1 ? 30 : shade, g = shade, b = colour == 2 ? 200 : shade;
              set(x + gx, line + gy, r, g, b);
            }
        }
      }
      break;
    }
    case Content::FlatUi: {
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) set(x, y, 240, 240, 240);
      for (int k = 0; k < 8; ++k) {
        uint32_t x0 = rng() % w, y0 = rng() % h;
        // The far corner is inclusive and stays inside: with w = 100 and x0 = 90, x1 is at most
        // 99. Both w and h must be non-zero for these remainders.
        uint32_t x1 = x0 + rng() % (w - x0), y1 = y0 + rng() % (h - y0);
        uint32_t r = rng() % 4 * 60, g = rng() % 4 * 60, b = rng() % 4 * 60;
        for (uint32_t y = y0; y <= y1; ++y)
          for (uint32_t x = x0; x <= x1; ++x) {
            bool border = y == y0 || y == y1 || x == x0 || x == x1;
            if (border)
              set(x, y, 90, 90, 90);
            else
              set(x, y, r, g, b);
          }
      }
      break;
    }
    case Content::Gradient:
      // Dividing by w - 1 lets red reach 255 in the last column; the conditionals avoid a zero
      // divisor when a side is one pixel.
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          set(x, y, x * 255 / (w > 1 ? w - 1 : 1), y * 255 / (h > 1 ? h - 1 : 1),
              (x + y) * 127 / (w + h));
      break;
    case Content::Photo: {
      std::uniform_int_distribution<int> noise(-6, 6);
      const double a = 0.05 + (seed % 7) * 0.01;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          // Noise is added before clamping. With the amplitudes below, results stay within 14 to
          // 234, so the clamp matters only if those grow.
          auto c = [&](double v) {
            int i = static_cast<int>(v) + noise(rng);
            return static_cast<uint32_t>(i < 0 ? 0 : (i > 255 ? 255 : i));
          };
          set(x, y, c(128 + 100 * std::sin(x * a) * std::cos(y * a * 0.7)),
              c(120 + 90 * std::sin((x + y) * a * 0.5)), c(100 + 80 * std::cos(y * a)));
        }
      break;
    }
  }
  return px;
}

}  // namespace tarnhollow::rdp::testing
