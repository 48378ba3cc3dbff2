// Pointer updates: mask rules, row order, the cache and the size limits.
#include <gtest/gtest.h>

#include "rdp/pointer.hpp"
#include "rdp/wire.hpp"

namespace ptr = tarnhollow::rdp::pointer;
using tarnhollow::rdp::wire::Writer;
using Kind = ptr::PointerEvent::Kind;

namespace {

// Colour pointer attribute (24 bpp unless a bpp is put in front by the caller).
std::vector<uint8_t> color_attr(uint16_t index, uint16_t w, uint16_t h,
                                const std::vector<uint8_t>& xor_mask,
                                const std::vector<uint8_t>& and_mask, uint16_t hx = 0,
                                uint16_t hy = 0) {
  Writer out;
  out.u16(index).u16(hx).u16(hy).u16(w).u16(h);
  out.u16(uint16_t(and_mask.size())).u16(uint16_t(xor_mask.size()));
  out.bytes(xor_mask).bytes(and_mask);
  return out.take();
}

std::vector<uint8_t> px(const ptr::PointerImage& img, int x, int y) {
  auto at = img.rgba.begin() + (y * img.width + x) * 4;
  return {at, at + 4};
}

}  // namespace

TEST(Pointer, ColourPointerMasksAndRowOrder) {
  // 2×2, 24 bpp: scan lines of 6 bytes (padded to two), bottom-up. Bottom row: red, white;
  // top row: black, blue. AND mask (bottom-up, 2 bytes a row): bottom row 0b01 → white pixel
  // with AND set (inverted), top row 0b10 → black with AND set (transparent).
  std::vector<uint8_t> xor_mask = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF,  // bottom: red, white
                                   0, 0, 0,    0xFF, 0,    0};    // top: black, blue
  std::vector<uint8_t> and_mask = {0x40, 0, 0x80, 0};
  ptr::PointerProcessor p(25);
  auto e =
      p.fast_path(ptr::FASTPATH_UPDATETYPE_COLOR, color_attr(3, 2, 2, xor_mask, and_mask, 1, 9));
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->kind, Kind::Bitmap);
  const auto& img = *e->image;
  EXPECT_EQ(img.hotspot_x, 1);
  EXPECT_EQ(img.hotspot_y, 1);                                         // clamped into the image
  EXPECT_EQ(px(img, 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));        // transparent
  EXPECT_EQ(px(img, 1, 0), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));  // blue
  EXPECT_EQ(px(img, 0, 1), (std::vector<uint8_t>{0xFF, 0, 0, 0xFF}));  // red
  EXPECT_EQ(px(img, 1, 1), (std::vector<uint8_t>{0, 0, 0, 0xFF}));     // inverted: black

  // The cached pointer returns the same image.
  auto c = p.fast_path(ptr::FASTPATH_UPDATETYPE_CACHED, std::vector<uint8_t>{3, 0});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->image, e->image);
}

TEST(Pointer, NewPointer32BitAlphaAnd1Bit) {
  ptr::PointerProcessor p(4);
  // 1×1, 32 bpp with its own alpha: the AND mask is ignored.
  Writer n;
  n.u16(32).bytes(color_attr(0, 1, 1, {0x10, 0x20, 0x30, 0x80}, {0x80, 0}));
  auto e = p.fast_path(ptr::FASTPATH_UPDATETYPE_POINTER, n.view());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(px(*e->image, 0, 0), (std::vector<uint8_t>{0x30, 0x20, 0x10, 0x80}));

  // 16×1 monochrome: bit set is white.
  Writer m;
  m.u16(1).bytes(color_attr(1, 16, 1, {0x80, 0x00}, {0x00, 0x00}));
  e = p.fast_path(ptr::FASTPATH_UPDATETYPE_POINTER, m.view());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(px(*e->image, 0, 0), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(px(*e->image, 1, 0), (std::vector<uint8_t>{0, 0, 0, 0xFF}));
}

TEST(Pointer, DepthsAndShortMasks) {
  using Px = std::vector<uint8_t>;
  const Px red = {0xFF, 0, 0, 0xFF}, green = {0, 0xFF, 0, 0xFF}, blue = {0, 0, 0xFF, 0xFF};
  auto fill = [](size_t pixels, std::vector<uint8_t> pixel) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i < pixels; ++i) v.insert(v.end(), pixel.begin(), pixel.end());
    return v;
  };
  auto rows = [](std::vector<uint8_t> bottom, const std::vector<uint8_t>& top) {
    bottom.insert(bottom.end(), top.begin(), top.end());
    return bottom;
  };
  struct Case {
    const char* name;
    uint16_t bpp, w, h;
    std::vector<uint8_t> xor_mask, and_mask;
    std::vector<Px> expect;  // pixels (0,0) and (w-1,0) of the top row; empty: default pointer
  };
  const std::vector<Case> cases = {
      {"16 bit 5-6-5", 16, 1, 1, {0x00, 0xF8}, {}, {red, red}},
      {"16 bit green", 16, 1, 1, {0xE0, 0x07}, {}, {green, green}},
      {"15 bit 5-5-5", 15, 1, 1, {0x00, 0x7C}, {}, {red, red}},
      {"15 bit green", 15, 1, 1, {0xE0, 0x03}, {}, {green, green}},
      // Two bytes a pixel, so the top row of a 16-pixel 15-bit image starts at byte 32.
      {"15 bit rows",
       15,
       16,
       2,
       rows(fill(16, {0x00, 0x7C}), fill(16, {0x1F, 0x00})),
       {},
       {blue, blue}},
      {"16 bit rows",
       16,
       16,
       2,
       rows(fill(16, {0x00, 0xF8}), fill(16, {0x1F, 0x00})),
       {},
       {blue, blue}},
      {"15 bit row of 15 bits a pixel", 15, 16, 1, fill(30, {0x41}), {}, {}},
      {"16 bit mask a row short", 16, 16, 2, fill(16, {0, 0}), {}, {}},
      {"24 bit mask short", 24, 2, 2, {0, 0, 0}, {}, {}},
      {"AND mask short", 24, 2, 2, fill(4, {0, 0, 0}), {0, 0}, {}},
  };
  for (const auto& c : cases) {
    ptr::PointerProcessor p(1);
    Writer n;
    n.u16(c.bpp).bytes(color_attr(0, c.w, c.h, c.xor_mask, c.and_mask));
    auto e = p.fast_path(ptr::FASTPATH_UPDATETYPE_POINTER, n.view());
    ASSERT_TRUE(e) << c.name << ": " << e.error().message();
    auto again = p.fast_path(ptr::FASTPATH_UPDATETYPE_CACHED, std::vector<uint8_t>{0, 0});
    ASSERT_TRUE(again) << c.name << ": " << again.error().message();
    if (c.expect.empty()) {
      EXPECT_EQ(e->kind, Kind::Default) << c.name;
      EXPECT_EQ(again->kind, Kind::Default) << c.name;
      continue;
    }
    ASSERT_EQ(e->kind, Kind::Bitmap) << c.name;
    EXPECT_EQ(px(*e->image, 0, 0), c.expect[0]) << c.name;
    EXPECT_EQ(px(*e->image, c.w - 1, 0), c.expect[1]) << c.name;
    EXPECT_EQ(again->image, e->image) << c.name;
  }
}

TEST(Pointer, SystemAndPositionUpdates) {
  ptr::PointerProcessor p(1);
  EXPECT_EQ(p.fast_path(ptr::FASTPATH_UPDATETYPE_PTR_NULL, {})->kind, Kind::Hidden);
  EXPECT_EQ(p.fast_path(ptr::FASTPATH_UPDATETYPE_PTR_DEFAULT, {})->kind, Kind::Default);
  auto pos = p.fast_path(ptr::FASTPATH_UPDATETYPE_PTR_POSITION, std::vector<uint8_t>{1, 2, 3, 4});
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->kind, Kind::Position);
  EXPECT_EQ(pos->x, 0x0201);
  EXPECT_EQ(pos->y, 0x0403);
  // Slow path: system pointer null and default, position.
  EXPECT_EQ(p.slow_path(std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0})->kind, Kind::Hidden);
  EXPECT_EQ(p.slow_path(std::vector<uint8_t>{1, 0, 0, 0, 0, 0x7F, 0, 0})->kind, Kind::Default);
  EXPECT_EQ(p.slow_path(std::vector<uint8_t>{3, 0, 0, 0, 5, 0, 6, 0})->x, 5);
}

TEST(Pointer, LargePointerUpToTheLimit) {
  ptr::PointerProcessor p(1);
  auto large = [&](uint16_t side) {
    const size_t xor_len = size_t{side} * 4 * side, and_len = size_t((side + 15) / 16 * 2) * side;
    Writer w;
    w.u16(32)
        .u16(0)
        .u16(0)
        .u16(0)
        .u16(side)
        .u16(side)
        .u32(uint32_t(and_len))
        .u32(uint32_t(xor_len));
    w.zeros(xor_len + and_len);
    return p.fast_path(ptr::FASTPATH_UPDATETYPE_LARGE_POINTER, w.view());
  };
  auto ok = large(384);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->image->rgba.size(), 384u * 384 * 4);
  // One pixel more is not drawn: the default pointer stands in, also when its slot is used
  // again, and the session goes on.
  auto over = large(385);
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(over->kind, ptr::PointerEvent::Kind::Default);
  EXPECT_FALSE(over->image);
  auto again = p.fast_path(ptr::FASTPATH_UPDATETYPE_CACHED, std::vector<uint8_t>{0, 0});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->kind, ptr::PointerEvent::Kind::Default);
  // A shape that fits takes the slot back.
  ASSERT_TRUE(large(32));
  again = p.fast_path(ptr::FASTPATH_UPDATETYPE_CACHED, std::vector<uint8_t>{0, 0});
  ASSERT_TRUE(again && again->image);
  EXPECT_EQ(again->image->width, 32);
  // Too wide with a mask far too short for it: still only the default pointer.
  auto wide = p.fast_path(ptr::FASTPATH_UPDATETYPE_COLOR, color_attr(0, 400, 1, {}, {}));
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(wide->kind, ptr::PointerEvent::Kind::Default);
}

TEST(Pointer, MalformedUpdatesAreErrors) {
  ptr::PointerProcessor p(2);
  struct Case {
    const char* name;
    uint8_t code;
    std::vector<uint8_t> data;
    const char* text;
  };
  std::vector<Case> cases = {
      {"mask beyond data",
       ptr::FASTPATH_UPDATETYPE_COLOR,
       {0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 9, 0},
       "pointer update: truncated"},
      {"index out of cache", ptr::FASTPATH_UPDATETYPE_COLOR,
       color_attr(2, 1, 1, {0, 0, 0, 0}, {0, 0}), "pointer update: cache index out of range"},
      {"empty slot",
       ptr::FASTPATH_UPDATETYPE_CACHED,
       {1, 0},
       "pointer update: cached pointer was never set"},
      {"zero size", ptr::FASTPATH_UPDATETYPE_COLOR, color_attr(0, 0, 0, {}, {}),
       "pointer update: empty pointer image"},
      {"palette",
       ptr::FASTPATH_UPDATETYPE_POINTER,
       {8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0},
       "pointer update: unsupported pointer colour depth"},
  };
  for (const auto& c : cases) {
    auto e = p.fast_path(c.code, c.data);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().message(), c.text) << c.name;
  }
}
