/*
 * Checks the DER and PER encoders against their own decoders, with fixed bytes where the exact
 * encoding matters. On the DER side, tlv wraps content in a tag and length, and detect_length and
 * read_tlv take it apart again before a decoder sees the content. PER carries no tags, so its
 * reader has to repeat the writer's calls in the same order and with the same bounds.
 */
#include <gtest/gtest.h>

#include "rdp/der.hpp"
#include "rdp/per.hpp"

namespace der = tarnhollow::rdp::der;
namespace per = tarnhollow::rdp::per;

TEST(Der, IntegersRoundTripInMinimalForm) {
  struct Case {
    int64_t value;
    std::vector<uint8_t> encoding;
  };
  // The top bit of the first byte is the sign, so 128 needs a leading 0x00 to stay positive, while
  // -129 fits two bytes as 0xFF7F. 0xC000006D is positive in int64_t and therefore takes five
  // bytes.
  const Case cases[] = {
      {0, {0x02, 0x01, 0x00}},
      {127, {0x02, 0x01, 0x7F}},
      {128, {0x02, 0x02, 0x00, 0x80}},
      {3390, {0x02, 0x02, 0x0D, 0x3E}},
      {-1, {0x02, 0x01, 0xFF}},
      {-129, {0x02, 0x02, 0xFF, 0x7F}},
      {0xC000006D, {0x02, 0x05, 0x00, 0xC0, 0x00, 0x00, 0x6D}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(der::integer(c.value), c.encoding) << c.value;
    auto t = der::read_tlv(c.encoding);
    ASSERT_TRUE(t);
    auto back = der::decode_integer(t->content);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
  }
}

TEST(Der, LengthsAndTagsRoundTrip) {
  // The sizes lie around the changes in length form: 127 fits the single length byte, 128 needs
  // 0x81 0x80, 256 needs two bytes after the marker and 70000 three.
  for (size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 70000u}) {
    std::vector<uint8_t> content(n, 0x5A);
    auto enc = der::tlv(der::context(3), content);
    auto len = der::detect_length(enc);
    ASSERT_TRUE(len && *len);
    EXPECT_EQ(**len, enc.size());
    auto t = der::read_tlv(enc);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tag, der::context(3));
    EXPECT_EQ(t->content.size(), n);
  }
  auto app = der::tlv(der::application(101), std::vector<uint8_t>{1});
  EXPECT_EQ(app[0], 0x7F);
  EXPECT_EQ(app[1], 0x65);
  auto t = der::read_tlv(app);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tag, der::application(101));
}

TEST(Der, IncompleteAndMalformedInput) {
  auto enc = der::tlv(der::SEQUENCE, std::vector<uint8_t>(300, 1));
  auto partial = der::detect_length(std::span(enc).first(2));  // inside the long length
  // The header is 0x30 0x82 0x01 0x2C, so two bytes stop before the length. That is a success
  // holding no value, unlike the refusals further down, which are errors.
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->has_value());
  auto header_only = der::detect_length(std::span(enc).first(4));
  ASSERT_TRUE(header_only && *header_only);
  EXPECT_EQ(**header_only, enc.size());
  EXPECT_FALSE(der::read_tlv(std::span(enc).first(10)));
  EXPECT_FALSE(der::detect_length(std::vector<uint8_t>{0x30, 0x80}));  // indefinite
  EXPECT_FALSE(der::detect_length(std::vector<uint8_t>{0x30, 0x85, 1, 1, 1, 1, 1}));
  EXPECT_FALSE(der::decode_integer({}));
  EXPECT_FALSE(der::decode_utf8(std::vector<uint8_t>{0xC3}));
  EXPECT_FALSE(der::decode_utf8(std::vector<uint8_t>{0xED, 0xA0, 0x80}));  // surrogate
  EXPECT_TRUE(der::decode_utf8(std::vector<uint8_t>{0xC3, 0xA9}));
  // The first byte counts the unused bits of the last one, so 8 is outside its range 0..7.
  EXPECT_FALSE(der::decode_bit_string(std::vector<uint8_t>{8, 0}));
}

TEST(Der, ReaderWalksOptionalAndExplicitFields) {
  der::Bytes body;
  der::append_tlv(body, der::context(0), der::integer(5));
  der::append_tlv(body, der::context(2), der::utf8_string("x"));
  der::Reader r(body);
  auto a = r.read_explicit(0, der::INTEGER);
  ASSERT_TRUE(a);
  // Field 1 is absent and field 2 comes next; the reader must not move here, or the later read of
  // field 2 would fail.
  auto missing = r.read_explicit_optional(1, der::INTEGER);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto wrong_inner = der::Reader(body).read_explicit(0, der::UTF8_STRING);
  EXPECT_FALSE(wrong_inner);
  auto b = r.read_explicit_optional(2, der::UTF8_STRING);
  ASSERT_TRUE(b && *b);
  EXPECT_TRUE(r.empty());
}

TEST(Per, ValuesRoundTrip) {
  per::Writer w;
  w.length(5);
  w.length(0x1234);
  w.choice(0x00);
  w.integer(7);
  w.integer(0x1234);
  w.integer(0x12345678);
  // PER stores the distance from the minimum, 1003 - 1001 = 2, so the reader needs the same 1001
  // to restore the value.
  w.integer16(1003, 1001);
  w.object_identifier({0, 0, 20, 124, 0, 1});
  w.octet_string(std::vector<uint8_t>{'D', 'u', 'c', 'a'}, 4);
  w.numeric_string("1", 1);
  w.enumerated(1);
  w.padding(2);
  auto bytes = w.take();
  per::Reader r(bytes);
  EXPECT_EQ(*r.length(), 5);
  EXPECT_EQ(*r.length(), 0x1234);
  EXPECT_EQ(*r.choice(), 0);
  EXPECT_EQ(*r.integer(), 7u);
  EXPECT_EQ(*r.integer(), 0x1234u);
  EXPECT_EQ(*r.integer(), 0x12345678u);
  EXPECT_EQ(*r.integer16(1001), 1003);
  EXPECT_EQ(*r.object_identifier(), (per::Oid{0, 0, 20, 124, 0, 1}));
  EXPECT_EQ(*r.octet_string(4), (std::vector<uint8_t>{'D', 'u', 'c', 'a'}));
  EXPECT_EQ(*r.numeric_string(1), "1");
  EXPECT_EQ(*r.enumerated(2), 1);
  EXPECT_TRUE(r.padding(2));
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_FALSE(r.choice());
  const std::vector<uint8_t> short_input{0x01};
  per::Reader bad(short_input);
  EXPECT_FALSE(bad.integer16(1));
  EXPECT_FALSE(per::Reader(std::vector<uint8_t>{3}).enumerated(2));
}
