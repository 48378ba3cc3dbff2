#include <gtest/gtest.h>

#include "rdp/active.hpp"
#include "rdp/wire.hpp"

namespace rdp = tarnhollow::rdp;
namespace x224 = tarnhollow::rdp::x224;
using Bytes = std::vector<uint8_t>;

namespace {

// One fast-path output PDU with whole (unfragmented) updates.
Bytes fast_path(const std::vector<std::pair<uint8_t, Bytes>>& updates) {
  rdp::wire::Writer body;
  for (const auto& [code, data] : updates) {
    body.u8(code);
    body.u16(uint16_t(data.size()));
    body.bytes(data);
  }
  rdp::wire::Writer w;
  w.u8(0);
  w.u16be(uint16_t(0x8000 | (body.size() + 3)));
  w.bytes(body.view());
  return w.take();
}

// A 2x2 colour pointer at 24 bits per pixel.
Bytes colour_pointer(uint16_t cache_index, size_t xor_bytes = 12) {
  rdp::wire::Writer w;
  w.u16(cache_index).u16(1).u16(0).u16(2).u16(2);
  w.u16(4).u16(uint16_t(xor_bytes));
  Bytes xor_mask(xor_bytes, 0xFF);
  w.bytes(xor_mask);
  w.zeros(4);  // AND mask: opaque
  return w.take();
}

}  // namespace

TEST(ActiveStagePointer, ShapesFromTheCacheAndPositionsIgnored) {
  rdp::ConnectionResult c;
  c.desktop_width = 16;
  c.desktop_height = 8;
  rdp::ActiveStage stage(c);
  auto image = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 16, 8);
  Bytes position = {5, 0, 6, 0};
  Bytes cached = {3, 0};
  auto out =
      stage.process(x224::PduKind::FastPath,
                    fast_path({{0x9, colour_pointer(3)}, {0x8, position}, {0xA, cached}}), image);
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->size(), 2u);
  auto* first = std::get_if<rdp::output::PointerBitmap>(&(*out)[0]);
  auto* again = std::get_if<rdp::output::PointerBitmap>(&(*out)[1]);
  ASSERT_TRUE(first && again);
  ASSERT_TRUE(first->image);
  EXPECT_EQ(first->image->width, 2);
  EXPECT_EQ(first->image->height, 2);
  EXPECT_EQ(first->image->hotspot_x, 1);
  EXPECT_EQ(first->image->rgba.size(), 16u);
  EXPECT_EQ(again->image, first->image);

  // A shape whose mask is shorter than its size says is not read: the default pointer stands
  // in, then and from its cache slot, and the session goes on.
  Bytes short_slot = {4, 0};
  out = stage.process(x224::PduKind::FastPath,
                      fast_path({{0x9, colour_pointer(4, 6)}, {0xA, short_slot}}), image);
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<rdp::output::PointerDefault>((*out)[0]));
  EXPECT_TRUE(std::holds_alternative<rdp::output::PointerDefault>((*out)[1]));
  // A cache slot never filled ends the session with an error.
  rdp::ActiveStage fresh(c);
  EXPECT_FALSE(fresh.process(x224::PduKind::FastPath, fast_path({{0xA, Bytes{7, 0}}}), image));
}
