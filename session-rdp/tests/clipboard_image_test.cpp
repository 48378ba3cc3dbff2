// Images across the clipboard: device-independent bitmaps of the channel to PNG and back, the
// layouts servers send, and what is refused before anything is decoded.
#include <cairo.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "session-rdp/clipboard/image.hpp"

namespace tarnhollow::session_rdp::clipboard {
namespace {

using Bytes = std::vector<uint8_t>;

// Three by two pixels, 0xRRGGBB, top row first.
constexpr uint32_t PIXELS[2][3] = {{0xFF0000, 0x00FF00, 0x0000FF}, {0x123456, 0xFFFFFF, 0x000000}};

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A bitmap of PIXELS: header size, bits a pixel, compression, rows top-down or bottom-up, and
// the entries of a colour table declared (biClrUsed) and put before the pixels.
Bytes make_dib(uint32_t header, uint16_t bits, uint32_t compression, bool top_down,
               uint32_t colours = 0) {
  Bytes b;
  put32(b, header);
  put32(b, 3);
  put32(b, uint32_t(top_down ? -2 : 2));
  b.push_back(1), b.push_back(0), b.push_back(uint8_t(bits)), b.push_back(0);
  put32(b, compression);
  for (uint32_t v : {0u, 0u, 0u, colours, 0u}) put32(b, v);
  if (header > 40) {
    // A V4/V5 header: its masks first, the rest zero.
    for (uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0u}) put32(b, m);
    b.resize(header, 0);
  } else if (compression == 3) {
    for (uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu}) put32(b, m);
  }
  // Entries unlike any pixel, so a picture read from them shows.
  for (uint32_t i = 0; i < colours; ++i) put32(b, 0x00ABCDEF);
  for (int r = 0; r < 2; ++r) {
    const int y = top_down ? r : 1 - r;
    size_t row = 0;
    for (uint32_t p : PIXELS[y]) {
      b.push_back(uint8_t(p)), b.push_back(uint8_t(p >> 8)), b.push_back(uint8_t(p >> 16));
      row += 3;
      if (bits == 32) b.push_back(0), ++row;
    }
    while (row % 4) b.push_back(0), ++row;
  }
  return b;
}

// The pixels of PNG bytes, top row first, 0xRRGGBB; empty when unreadable.
std::vector<uint32_t> png_pixels(const Bytes& png, int& width, int& height) {
  struct Reader {
    const Bytes* d;
    size_t at = 0;
  } reader{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* c, unsigned char* out, unsigned int n) {
        auto* r = static_cast<Reader*>(c);
        if (r->d->size() - r->at < n) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->d->data() + r->at, n);
        r->at += n;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  std::vector<uint32_t> out;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    width = cairo_image_surface_get_width(s);
    height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        out.push_back(
            reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) + y * stride)[x] &
            0xFFFFFF);
  }
  cairo_surface_destroy(s);
  return out;
}

Bytes png_of(cairo_surface_t* s) {
  Bytes out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* c, const unsigned char* d, unsigned int n) {
        static_cast<Bytes*>(c)->insert(static_cast<Bytes*>(c)->end(), d, d + n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  return out;
}

const std::vector<uint32_t> FLAT_PIXELS = {0xFF0000, 0x00FF00, 0x0000FF,
                                           0x123456, 0xFFFFFF, 0x000000};

TEST(ClipboardImage, BitmapLayoutsBecomeTheSamePicture) {
  const struct {
    const char* name;
    Bytes dib;
  } cases[] = {
      {"24-bit bottom-up", make_dib(40, 24, 0, false)},
      {"24-bit top-down", make_dib(40, 24, 0, true)},
      {"32-bit", make_dib(40, 32, 0, false)},
      {"32-bit bitfields", make_dib(40, 32, 3, false)},
      {"V5 header, 32-bit bitfields", make_dib(124, 32, 3, false)},
      {"V5 header, 24-bit", make_dib(124, 24, 0, true)},
      {"24-bit with a colour table", make_dib(40, 24, 0, false, 3)},
      {"32-bit bitfields with a colour table", make_dib(40, 32, 3, false, 2)},
      {"V5 header, 24-bit with a colour table", make_dib(124, 24, 0, false, 1)},
  };
  for (const auto& c : cases) {
    auto png = png_from_dib(c.dib);
    ASSERT_TRUE(png) << c.name;
    int w = 0, h = 0;
    EXPECT_EQ(png_pixels(*png, w, h), FLAT_PIXELS) << c.name;
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
  }
}

TEST(ClipboardImage, PngBecomesABottomUpBitmapAndBack) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3, 2);
  cairo_surface_flush(s);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) +
                                  y * cairo_image_surface_get_stride(s))[x] =
          0xFF000000u | PIXELS[y][x];
  // One transparent pixel: laid over white, not black.
  reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s))[1] = 0;
  cairo_surface_mark_dirty(s);
  const Bytes png = png_of(s);
  cairo_surface_destroy(s);

  auto dib = dib_from_png(png);
  ASSERT_TRUE(dib);
  Bytes want = make_dib(40, 24, 0, false);
  // The transparent pixel (top row, second) sits in the last row of a bottom-up bitmap.
  const size_t at = 40 + 12 + 3;
  want[at] = want[at + 1] = want[at + 2] = 0xFF;
  // Size of the pixel data and 72 dpi, as written.
  want[20] = 24, want[24] = 0x13, want[25] = 0x0B, want[28] = 0x13, want[29] = 0x0B;
  EXPECT_EQ(*dib, want);
  auto back = png_from_dib(*dib);
  ASSERT_TRUE(back);
  int w = 0, h = 0;
  auto flat = FLAT_PIXELS;
  flat[1] = 0xFFFFFF;
  EXPECT_EQ(png_pixels(*back, w, h), flat);
}

TEST(ClipboardImage, WhatIsRefusedBeforeAnythingIsDecoded) {
  auto patched = [](Bytes b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    return b;
  };
  const Bytes good = make_dib(40, 24, 0, false);
  Bytes truncated = good;
  truncated.pop_back();
  Bytes odd_masks = make_dib(40, 32, 3, false);
  odd_masks[40] = 0xFF;  // red mask 0x00FF00FF
  Bytes eight_bits = good;
  eight_bits[14] = 8;
  const struct {
    const char* name;
    Bytes dib;
  } dibs[] = {
      {"shorter than a header", Bytes(39, 0)},
      {"header size below 40", patched(good, 0, 12)},
      {"header past the end", patched(good, 0, 4000)},
      {"zero width", patched(good, 4, 0)},
      {"too wide", patched(good, 4, uint32_t(MAX_IMAGE_SIDE + 1))},
      {"too tall", patched(good, 8, uint32_t(-(MAX_IMAGE_SIDE + 1)))},
      {"the lowest height", patched(good, 8, uint32_t(INT_MIN))},
      {"8 bits a pixel", eight_bits},
      {"run-length compressed", patched(good, 16, 1)},
      {"bitfields in another order", odd_masks},
      {"pixel data cut short", truncated},
      {"a colour table past the end", patched(good, 32, 0x40000000)},
  };
  for (const auto& c : dibs) EXPECT_FALSE(png_from_dib(c.dib)) << c.name;

  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2, 2);
  Bytes png = png_of(s);
  cairo_surface_destroy(s);
  auto big_endian = [](Bytes b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
    return b;
  };
  ASSERT_TRUE(dib_from_png(png));
  const struct {
    const char* name;
    Bytes png;
  } pngs[] = {
      {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a'}},
      {"cut after the signature", Bytes(png.begin(), png.begin() + 20)},
      // A small file may claim a huge picture: refused from its header.
      {"claims 9000 wide", big_endian(png, 16, 9000)},
      {"claims 8192 x 8192 (past one data response)",
       big_endian(big_endian(png, 16, 8192), 20, 8192)},
      {"damaged data", Bytes(png.begin(), png.end() - 20)},
  };
  for (const auto& c : pngs) EXPECT_FALSE(dib_from_png(c.png)) << c.name;
}

}  // namespace
}  // namespace tarnhollow::session_rdp::clipboard
