#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rdp/codec/bitmap.hpp"
#include "rdp/image.hpp"

namespace rdp = tarnhollow::rdp;
namespace codec = tarnhollow::rdp::codec;

namespace {

rdp::DecodedImage numbered_image(uint16_t w, uint16_t h) {
  auto img = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, w, h);
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    img.data[4 * i] = static_cast<uint8_t>(i);          // red
    img.data[4 * i + 1] = static_cast<uint8_t>(i * 3);  // green
    img.data[4 * i + 2] = static_cast<uint8_t>(i * 7);  // blue
    img.data[4 * i + 3] = 0x5A;                         // unused
  }
  return img;
}

uint32_t frame_pixel(const rdp::DecodedImage& img, size_t i) {
  return (uint32_t{img.data[4 * i]} << 16) | (uint32_t{img.data[4 * i + 1]} << 8) |
         img.data[4 * i + 2];
}

}  // namespace

TEST(DecodedImage, NewIsZeroFilledAtItsSize) {
  auto img = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 3, 2);
  EXPECT_EQ(img.width, 3);
  EXPECT_EQ(img.height, 2);
  EXPECT_EQ(img.data, std::vector<uint8_t>(24, 0));
  EXPECT_TRUE(rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 0, 5).data.empty());
}

TEST(CopyRectIntoFrame, CopiesOnlyTheRectangleAsXrgb) {
  auto img = numbered_image(5, 4);
  std::vector<uint32_t> frame(20, 0xDEADBEEF);
  rdp::copy_rect_into_frame(img, {1, 1, 2, 2}, frame);
  for (size_t y = 0; y < 4; ++y)
    for (size_t x = 0; x < 5; ++x) {
      size_t i = y * 5 + x;
      bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
      EXPECT_EQ(frame[i], inside ? frame_pixel(img, i) : 0xDEADBEEF) << x << "," << y;
    }
}

TEST(CopyRectIntoFrame, CutsAtTheEdgesAndIgnoresBadInput) {
  auto img = numbered_image(4, 3);
  std::vector<uint32_t> frame(12, 0);
  rdp::copy_rect_into_frame(img, {2, 1, 900, 900}, frame);  // past right and bottom
  for (size_t y = 0; y < 3; ++y)
    for (size_t x = 0; x < 4; ++x)
      EXPECT_EQ(frame[y * 4 + x], (x >= 2 && y >= 1) ? frame_pixel(img, y * 4 + x) : 0u);

  std::vector<uint32_t> untouched(12, 7);
  rdp::copy_rect_into_frame(img, {3, 0, 1, 2}, untouched);  // left > right
  rdp::copy_rect_into_frame(img, {0, 2, 3, 1}, untouched);  // top > bottom
  rdp::copy_rect_into_frame(img, {4, 0, 9, 2}, untouched);  // left past the clamped right
  EXPECT_EQ(untouched, std::vector<uint32_t>(12, 7));

  std::vector<uint32_t> wrong_size(11, 7);  // a size change not reported yet
  rdp::copy_rect_into_frame(img, {0, 0, 3, 2}, wrong_size);
  EXPECT_EQ(wrong_size, std::vector<uint32_t>(11, 7));
  auto empty = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 0, 0);
  std::vector<uint32_t> none;
  rdp::copy_rect_into_frame(empty, {0, 0, 0, 0}, none);
}

// Every width from one pixel to past a whole block of wide stores, at every left edge of a
// block: the pixels of the rectangle and none beside it.
TEST(CopyRectIntoFrame, WritesExactlyTheRectangleAtAnyWidth) {
  auto img = numbered_image(80, 3);
  for (uint16_t left : {0, 1, 7, 8, 33}) {
    for (uint16_t w = 1; left + w <= 80; ++w) {
      std::vector<uint32_t> frame(80 * 3, 0xDEADBEEF);
      rdp::copy_rect_into_frame(img, {left, 1, static_cast<uint16_t>(left + w - 1), 1}, frame);
      for (size_t y = 0; y < 3; ++y)
        for (size_t x = 0; x < 80; ++x) {
          const size_t i = y * 80 + x;
          const bool inside = y == 1 && x >= left && x < size_t{left} + w;
          ASSERT_EQ(frame[i], inside ? frame_pixel(img, i) : 0xDEADBEEFu)
              << "left " << left << " width " << w << " at " << x << "," << y;
        }
    }
  }
}

// An image in the window's layout is copied as it is: whole rows or a part of each.
TEST(CopyRectIntoFrame, WindowLayoutImageCopiesRowsAsTheyAre) {
  auto img = rdp::new_decoded_image(rdp::PixelFormat::Xrgb32, 6, 4);
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<uint8_t>(i * 5 + 1);
  auto pixel = [&](size_t i) {
    uint32_t v;
    std::memcpy(&v, &img.data[4 * i], 4);
    return v;
  };
  const rdp::Rect rects[] = {{0, 1, 5, 2}, {2, 0, 3, 3}, {4, 2, 99, 99}};
  for (const auto& r : rects) {
    std::vector<uint32_t> frame(24, 0xDEADBEEF);
    rdp::copy_rect_into_frame(img, r, frame);
    for (size_t y = 0; y < 4; ++y)
      for (size_t x = 0; x < 6; ++x) {
        const bool inside = x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
        EXPECT_EQ(frame[y * 6 + x], inside ? pixel(y * 6 + x) : 0xDEADBEEFu)
            << r.left << "," << r.top << " at " << x << "," << y;
      }
  }
}

TEST(BitmapTarget, ClipsToDestinationAndImage) {
  auto img = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 100, 50);
  struct Case {
    rdp::Rect dest;
    uint32_t w, h;
    uint32_t cols, row_begin, row_end;
    rdp::Rect covered;
  };
  const Case cases[] = {
      // Inside: everything visible.
      {{10, 10, 17, 13}, 8, 4, 8, 0, 4, {10, 10, 17, 13}},
      // The bitmap is wider than its destination (padding columns): cut at dest.right.
      {{0, 0, 5, 3}, 8, 4, 6, 0, 4, {0, 0, 5, 3}},
      // Past the right and bottom edges: bottom-up rows lose their first stream rows.
      {{96, 48, 103, 51}, 8, 4, 4, 2, 4, {96, 48, 99, 49}},
      // Entirely outside.
      {{100, 0, 107, 3}, 8, 4, 0, 0, 0, {}},
      {{0, 50, 7, 53}, 8, 4, 0, 0, 0, {}},
      // An inverted destination draws nothing.
      {{5, 5, 4, 8}, 8, 4, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto t = rdp::bitmap_target(img, c.dest, c.w, c.h);
    EXPECT_EQ(t.empty() ? 0u : t.cols, c.cols) << c.dest.left << "," << c.dest.top;
    if (t.empty()) continue;
    EXPECT_EQ(t.row_begin, c.row_begin);
    EXPECT_EQ(t.row_end, c.row_end);
    auto r = t.covered();
    EXPECT_EQ(std::tie(r.left, r.top, r.right, r.bottom),
              std::tie(c.covered.left, c.covered.top, c.covered.right, c.covered.bottom));
  }
}

namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

std::vector<uint8_t> bitmap_update(const std::vector<std::vector<uint16_t>>& rects,
                                   const std::vector<std::vector<uint8_t>>& datas) {
  std::vector<uint8_t> b;
  put16(b, 1);
  put16(b, static_cast<uint16_t>(rects.size()));
  for (size_t i = 0; i < rects.size(); ++i) {
    for (uint16_t v : rects[i]) put16(b, v);
    put16(b, static_cast<uint16_t>(datas[i].size()));
    b.insert(b.end(), datas[i].begin(), datas[i].end());
  }
  return b;
}

}  // namespace

TEST(BitmapUpdate, DrawsUncompressedAndCompressedRectanglesBottomUp) {
  // 2 × 2 uncompressed 24-bit (B, G, R; rows padded to four bytes), bottom row first; 4 × 2
  // compressed 16-bit with a compressed data header and a colour run; 2 × 1 8-bit through
  // the palette.
  std::vector<uint8_t> raw24 = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  std::vector<uint8_t> rle16 = {0, 0, 3, 0, 8, 0, 16, 0, 0x68, 0x00, 0xF8};  // run of 8 red
  std::vector<uint8_t> pal8 = {1, 5, 0, 0};
  // 1 × 1 planar (raw, no alpha) behind a compressed data header.
  std::vector<uint8_t> planar32 = {0, 0, 5, 0, 4, 0, 4, 0, 0x20, 90, 91, 92, 0};
  auto bytes = bitmap_update({{0, 0, 1, 1, 2, 2, 24, 0},
                              {4, 0, 7, 1, 4, 2, 16, codec::kBitmapCompression},
                              {8, 3, 9, 3, 2, 1, 8, 0},
                              {0, 3, 0, 3, 1, 1, 32, codec::kBitmapCompression}},
                             {raw24, rle16, pal8, planar32});
  auto parsed = codec::parse_bitmap_update(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 4u);

  auto img = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 10, 4);
  codec::BitmapDecoder dec;
  std::vector<uint8_t> pal_bytes = {2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 10, 20, 30, 40, 50, 60};
  auto palette = codec::parse_palette_update(pal_bytes);
  ASSERT_TRUE(palette);
  dec.set_palette(*palette);
  for (const auto& b : *parsed) {
    auto r = dec.draw(img, b);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
  }
  auto px = [&](int x, int y) {
    const uint8_t* p = &img.data[(y * 10 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 1), (std::vector<int>{3, 2, 1, 255}));  // first stream row is the bottom
  EXPECT_EQ(px(1, 1), (std::vector<int>{6, 5, 4, 255}));
  EXPECT_EQ(px(0, 0), (std::vector<int>{9, 8, 7, 255}));
  EXPECT_EQ(px(5, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(px(7, 1), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(px(8, 3), (std::vector<int>{10, 20, 30, 255}));
  EXPECT_EQ(px(9, 3), (std::vector<int>{5, 5, 5, 255}));  // default palette past the update
  EXPECT_EQ(px(0, 3), (std::vector<int>{90, 91, 92, 255}));
}

TEST(BitmapUpdate, RefusesMalformedInput) {
  EXPECT_FALSE(codec::parse_bitmap_update(std::vector<uint8_t>{1, 0}));
  EXPECT_FALSE(codec::parse_bitmap_update(std::vector<uint8_t>{2, 0, 0, 0}));
  auto bytes = bitmap_update({{0, 0, 1, 1, 2, 2, 24, 0}}, {{1, 2, 3}});
  bytes.pop_back();
  EXPECT_FALSE(codec::parse_bitmap_update(bytes));
  // A count far beyond the rectangles that are there is refused at the first missing one.
  bytes = bitmap_update({{0, 0, 1, 1, 2, 2, 24, 0}}, {{1, 2, 3}});
  bytes[2] = 0xFF;
  bytes[3] = 0xFF;
  auto many = codec::parse_bitmap_update(bytes);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "bitmap update: truncated rectangle");
  EXPECT_FALSE(codec::parse_palette_update(std::vector<uint8_t>{2, 0, 0, 0, 1, 1, 0, 0}));

  auto img = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 8, 8);
  codec::BitmapDecoder dec;
  std::vector<uint8_t> short_raw(11);
  const codec::BitmapData cases[] = {
      {{0, 0, 1, 1}, 2, 2, 24, 0, short_raw},                          // short uncompressed
      {{0, 0, 1, 1}, 2, 2, 12, 0, short_raw},                          // unknown depth
      {{0, 0, 1, 1}, 0, 2, 24, 0, short_raw},                          // empty
      {{0, 0, 1, 1}, 2, 2, 16, codec::kBitmapCompression, short_raw},  // body past the data
      {{0, 0, 1, 1}, 60000, 60000, 24, codec::kBitmapCompression | 0x400, short_raw},
      {{0, 0, 1, 1}, 60000, 60000, 32, codec::kBitmapCompression, short_raw},
  };
  for (const auto& c : cases) EXPECT_FALSE(dec.draw(img, c)) << c.width << " " << c.bpp;
  // Outside the image: nothing drawn, no failure.
  std::vector<uint8_t> raw(2 * 8);
  auto r = dec.draw(img, {{8, 8, 9, 9}, 2, 2, 24, 0, raw});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}
