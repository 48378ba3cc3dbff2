#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rdp/codec/mppc.hpp"
#include "rdp/tests/freerdp_codecs.hpp"
#include "rdp/tests/sample_images.hpp"

namespace codec = tarnhollow::rdp::codec;
namespace bulk = tarnhollow::rdp::codec::bulk;
namespace t = tarnhollow::rdp::testing;

namespace {

// Packets like those a session carries: drawing orders and text, bitmap bytes, noise.
std::vector<std::vector<uint8_t>> session_packets(uint32_t seed, int count, size_t max_size) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> out;
  const std::string words[] = {"janela ", "arquivo ",         "editar ",         "exibir ",
                               "ajuda ",  "\x01\x00\x10\x00", "\xff\xff\x00\x00"};
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> p;
    const size_t size = 1 + rng() % max_size;
    switch (rng() % 4) {
      case 0:
        while (p.size() < size) {
          const auto& w = words[rng() % 7];
          p.insert(p.end(), w.begin(), w.end());
        }
        break;
      case 1: {
        auto img = t::make_image(static_cast<t::Content>(rng() % 5), 64, 64, rng());
        p.assign(img.begin(), img.begin() + std::min(size, img.size()));
        break;
      }
      case 2:
        for (size_t k = 0; k < size; ++k) p.push_back(static_cast<uint8_t>(rng()));
        break;
      default:
        p.assign(size, static_cast<uint8_t>(rng()));
        break;
    }
    p.resize(size);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// FreeRDP compresses a long session (history filled and restarted many times) with the 64K
// and the 8K variant; we give back every packet's bytes exactly, with the decoding loop built
// for any processor and with the one built for newer bit instructions where this one has them.
TEST(Mppc, DecompressesFreeRdpStreamsExactly) {
  for (auto [big, portable] :
       {std::pair{true, false}, {true, true}, {false, false}, {false, true}}) {
    SCOPED_TRACE(std::string(big ? "64K" : "8K") + (portable ? " portable" : ""));
    codec::use_portable_mppc_decoder(portable);
    t::FreeRdpMppcCompressor enc(big);
    codec::MppcDecompressor dec;
    int compressed = 0, at_front = 0, flushed = 0;
    // FreeRDP's 8K compressor mishandles packets larger than its history, which servers of
    // that variant never send.
    const auto packets = session_packets(big ? 1 : 2, 400, big ? 16000 : 8000);
    for (size_t i = 0; i < packets.size(); ++i) {
      auto packet = enc.compress(packets[i]);
      ASSERT_EQ(packet.flags & bulk::kTypeMask, big ? bulk::kType64K : bulk::kType8K);
      compressed += (packet.flags & bulk::kCompressed) != 0;
      at_front += (packet.flags & bulk::kAtFront) != 0;
      flushed += (packet.flags & bulk::kFlushed) != 0;
      auto out = dec.decompress(packet.bytes, packet.flags);
      ASSERT_TRUE(out) << "packet " << i << ": " << out.error().message();
      ASSERT_TRUE(std::equal(out->begin(), out->end(), packets[i].begin(), packets[i].end()))
          << "packet " << i;
    }
    EXPECT_GT(compressed, 200);
    EXPECT_GT(at_front, 20);
    EXPECT_GT(flushed, 5);
  }
  codec::use_portable_mppc_decoder(false);
}

namespace {

// Writes bit fields most-significant first.
struct Bits {
  std::vector<uint8_t> bytes;
  int used = 8;
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> used);
      ++used;
    }
  }
  void literal(uint8_t b) {
    if (b < 0x80)
      put(b, 8);
    else
      put(0x100 | (b & 0x7F), 9);
  }
};

}  // namespace

TEST(Mppc, DecodesEveryCodeOfThe64KVariant) {
  codec::MppcDecompressor dec;
  Bits b;
  for (char c : std::string("abc\xE9")) b.literal(static_cast<uint8_t>(c));
  b.put(0x1F, 5), b.put(4, 6), b.put(0, 1);                 // offset 4, length 3: "abc"
  b.put(0x1F, 5), b.put(1, 6), b.put(0x2, 2), b.put(1, 2);  // offset 1, length 5: "ccccc"
  auto out = dec.decompress(b.bytes, bulk::kType64K | bulk::kCompressed | bulk::kFlushed);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(std::string(out->begin(), out->end()),
            "abc\xE9"
            "abcccccc");

  // The next packet refers back into the first through the history.
  Bits d;
  d.literal('x');
  d.put(0x1F, 5), d.put(13, 6), d.put(0, 1);  // "abc" from the first packet
  auto next = dec.decompress(d.bytes, bulk::kType64K | bulk::kCompressed);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(std::string(next->begin(), next->end()), "xabc");

  // Offsets of the two long forms, into a history filled by an uncompressed-looking packet
  // of literals: 1110 + 11 bits is 320 + value, 110 + 16 bits is 2368 + value.
  Bits fill;
  for (int i = 0; i < 3000; ++i) fill.literal(static_cast<uint8_t>(i * 7));
  fill.put(0xE, 4), fill.put(400 - 320, 11), fill.put(0, 1);    // offset 400
  fill.put(0x6, 3), fill.put(2500 - 2368, 16), fill.put(0, 1);  // offset 2500
  auto far = dec.decompress(fill.bytes, bulk::kType64K | bulk::kCompressed | bulk::kAtFront);
  ASSERT_TRUE(far) << far.error().message();
  ASSERT_EQ(far->size(), 3006u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*far)[3000 + i], static_cast<uint8_t>((3000 - 400 + i) * 7));
    EXPECT_EQ((*far)[3003 + i], static_cast<uint8_t>((3003 - 2500 + i) * 7));
  }

  // After a flush the history is zeros, and a reference behind the front wraps into them.
  Bits e;
  e.literal('y');
  e.put(0x1F, 5), e.put(3, 6), e.put(0, 1);
  auto flushed = dec.decompress(e.bytes, bulk::kType64K | bulk::kCompressed | bulk::kFlushed);
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(std::string(flushed->begin(), flushed->end()), std::string("y\0\0y", 4));
}

// After a restart at the front, references may wrap around to what the previous packets left
// at the back of the history, and what short copies write past their end must not disturb it.
TEST(Mppc, WrapsAroundToTheOldHistoryAfterARestart) {
  codec::MppcDecompressor dec;
  Bits fill;  // 65536 bytes: position p holds the digit p % 10
  for (char c : std::string("0123456789")) fill.literal(static_cast<uint8_t>(c));
  const uint32_t rest = 65536 - 10;
  fill.put(0x1F, 5), fill.put(10, 6);                // offset 10
  fill.put(0x7FFE, 15), fill.put(rest - 32768, 15);  // length 65526
  auto full = dec.decompress(fill.bytes, bulk::kType64K | bulk::kCompressed | bulk::kFlushed);
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->size(), 65536u);
  EXPECT_EQ((*full)[65535], '5');

  Bits next;
  next.literal('X');
  next.put(0x1F, 5), next.put(5, 6), next.put(0x2, 2), next.put(0, 2);  // back 5: "2345"
  next.put(0x1F, 5), next.put(3, 6), next.put(0, 1);                    // back 3: "345"
  next.put(0x6, 3), next.put(65534 - 2368, 16), next.put(0, 1);         // wraps: "012"
  auto out = dec.decompress(next.bytes, bulk::kType64K | bulk::kCompressed | bulk::kAtFront);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(std::string(out->begin(), out->end()), "X2345345012");
}

// Two restarts in a row: the history behind the front holds the second round's bytes where it
// reached and the first round's after them, whatever the second round's copies wrote past
// their end.
TEST(Mppc, KeepsTheHistoryAcrossTwoRestarts) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "bit instructions");
    codec::use_portable_mppc_decoder(portable);
    codec::MppcDecompressor dec;
    Bits fill;  // 65536 bytes: position p holds the digit p % 10
    for (char c : std::string("0123456789")) fill.literal(static_cast<uint8_t>(c));
    fill.put(0x1F, 5), fill.put(10, 6);
    fill.put(0x7FFE, 15), fill.put(65526 - 32768, 15);
    ASSERT_TRUE(dec.decompress(fill.bytes, bulk::kType64K | bulk::kCompressed | bulk::kFlushed));

    Bits second;  // "VWXYZVWX" at the front
    for (char c : std::string("VWXYZ")) second.literal(static_cast<uint8_t>(c));
    second.put(0x1F, 5), second.put(5, 6), second.put(0, 1);
    auto b = dec.decompress(second.bytes, bulk::kType64K | bulk::kCompressed | bulk::kAtFront);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(std::string(b->begin(), b->end()), "VWXYZVWX");

    Bits third;  // each copy reaches behind the front: positions 1, 40000 and 9
    third.put(0x6, 3), third.put(65535 - 2368, 16), third.put(0, 1);
    third.put(0x6, 3), third.put(3 + 65536 - 40000 - 2368, 16), third.put(0, 1);
    third.put(0x6, 3), third.put(6 + 65536 - 9 - 2368, 16), third.put(0, 1);
    auto c = dec.decompress(third.bytes, bulk::kType64K | bulk::kCompressed | bulk::kAtFront);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(std::string(c->begin(), c->end()), "WXY012901");
  }
  codec::use_portable_mppc_decoder(false);
}

TEST(Mppc, UncompressedPacketsPassThroughAndLeaveTheHistoryAlone) {
  codec::MppcDecompressor dec;
  Bits a;
  for (char c : std::string("hello")) a.literal(static_cast<uint8_t>(c));
  ASSERT_TRUE(dec.decompress(a.bytes, bulk::kType64K | bulk::kCompressed));
  std::vector<uint8_t> raw = {1, 2, 3};
  auto out = dec.decompress(raw, bulk::kType64K);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::vector<uint8_t>(out->begin(), out->end()), raw);
  Bits b;
  b.put(0x1F, 5), b.put(5, 6), b.put(0x2, 2), b.put(1, 2);  // "hello" again
  auto back = dec.decompress(b.bytes, bulk::kType64K | bulk::kCompressed);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "hello");
}

// The edges of the history: a reference exactly as far back as the history is long, and a
// packet that ends exactly at the end of the history or one byte past it.
TEST(Mppc, HistoryEndIsHeldExactly) {
  struct Variant {
    const char* name;
    uint8_t type;
    size_t size;
    uint32_t offset_one_code;  // offset 1: prefix and six bits
    int offset_one_bits;
    uint32_t far_prefix;  // the widest offset field: prefix, width and base
    int far_prefix_bits, far_bits;
    size_t far_base;
  };
  const Variant variants[] = {
      {"64K", bulk::kType64K, 65536, 0x1F << 6 | 1, 11, 0x6, 3, 16, 2368},
      {"8K", bulk::kType8K, 8192, 0xF << 6 | 1, 10, 0x6, 3, 13, 320},
  };
  auto put_length = [](Bits& b, size_t length) {
    if (length == 3) return b.put(0, 1);
    int k = 0;
    while ((size_t{1} << (k + 2)) <= length) ++k;
    b.put((1u << (k + 1)) - 2, k + 1);
    b.put(static_cast<uint32_t>(length - (size_t{1} << (k + 1))), k + 1);
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    const uint8_t flags = v.type | bulk::kCompressed | bulk::kFlushed;
    auto far = [&](size_t offset) {
      Bits b;
      b.literal('a');
      b.put(v.far_prefix, v.far_prefix_bits);
      b.put(static_cast<uint32_t>(offset - v.far_base), v.far_bits);
      b.put(0, 1);
      codec::MppcDecompressor dec;
      auto r = dec.decompress(b.bytes, flags);
      return r ? std::string() : r.error().message();
    };
    EXPECT_EQ(far(v.size), "bulk decompression: reference outside the history");
    EXPECT_EQ(far(v.size - 1), "");  // reaches into the zeros behind the restart

    // One literal, a long run, then a last copy of `last` bytes where 3 bytes are left.
    auto fill = [&](size_t last) {
      Bits b;
      b.literal('z');
      b.put(v.offset_one_code, v.offset_one_bits);
      put_length(b, v.size - 4);
      b.put(v.offset_one_code, v.offset_one_bits);
      put_length(b, last);
      codec::MppcDecompressor dec;
      auto r = dec.decompress(b.bytes, flags);
      if (!r) return r.error().message();
      EXPECT_EQ(r->size(), v.size);
      EXPECT_TRUE(std::all_of(r->begin(), r->end(), [](uint8_t c) { return c == 'z'; }));
      return std::string();
    };
    EXPECT_EQ(fill(3), "");
    EXPECT_EQ(fill(4), "bulk decompression: packet overflows the history");
  }
}

TEST(Mppc, RefusesHostilePackets) {
  struct Case {
    const char* name;
    uint8_t flags;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  auto bits = [](std::initializer_list<std::pair<uint32_t, int>> fields) {
    Bits b;
    for (auto [v, n] : fields) b.put(v, n);
    return b.bytes;
  };
  const uint8_t c64 = bulk::kType64K | bulk::kCompressed | bulk::kFlushed;
  const std::vector<Case> cases = {
      {"offset past the 64K history", c64, bits({{'a', 8}, {0x6, 3}, {0xFFFF, 16}, {0, 1}}),
       "reference outside the history"},
      {"offset zero", c64, bits({{'a', 8}, {0x1F, 5}, {0, 6}, {0, 1}}),
       "reference outside the history"},
      {"truncated copy", c64, bits({{'a', 8}, {0x6, 3}, {0xFFF, 12}}), "truncated packet"},
      {"nine-bit literal cut by the end", c64, bits({{'a', 8}, {0x2, 2}, {0x3F, 6}}),
       "truncated packet"},
      {"length code too long", c64, bits({{'a', 8}, {0x1F, 5}, {1, 6}, {0xFFFF, 16}}),
       "invalid match length"},
      {"NCrush type", 0x22, {0x00}, "unsupported compression type"},
      {"XCrush type", 0x23, {0x00}, "unsupported compression type"},
      {"offset past the 8K history", 0x20 | bulk::kFlushed,
       bits({{'a', 8}, {0x6, 3}, {0x1FFF, 13}, {0, 1}}), "reference outside the history"},
  };
  for (bool portable : {false, true}) {
    codec::use_portable_mppc_decoder(portable);
    for (const auto& c : cases) {
      codec::MppcDecompressor dec;
      auto r = dec.decompress(c.bytes, c.flags);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), std::string("bulk decompression: ") + c.reason) << c.name;
    }
  }
  codec::use_portable_mppc_decoder(false);

  // A packet that would run past the end of the history: 64 KB of output without a restart.
  codec::MppcDecompressor dec;
  Bits big;
  big.literal('z');
  for (int i = 0; i < 5; ++i)
    big.put(0x1F, 5), big.put(1, 6), big.put(0x7FFE, 15), big.put(0x7FFF, 15);
  auto r = dec.decompress(big.bytes, c64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bulk decompression: packet overflows the history");
}

// Random streams of 64K codes against a byte-by-byte model of the history: short overlapping
// offsets (each period from 1 to 20), lengths on both sides of the decoder's short and long
// length codes, references that wrap behind a restart, and restarts and flushes between
// packets, with both builds of the decoding loop.
TEST(Mppc, MatchesAByteByByteModelOnRandomStreams) {
  struct Case {
    const char* name;
    uint32_t max_offset;
    std::vector<uint32_t> lengths;
  };
  const Case cases[] = {
      {"periods 1 to 20", 20, {3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40}},
      {"offsets of every form", 65535, {3, 6, 16, 24, 31, 32, 63, 64, 200, 1000}},
  };
  auto put_copy = [](Bits& b, uint32_t offset, uint32_t length) {
    if (offset < 64)
      b.put(0x1F, 5), b.put(offset, 6);
    else if (offset < 320)
      b.put(0x1E, 5), b.put(offset - 64, 8);
    else if (offset < 2368)
      b.put(0xE, 4), b.put(offset - 320, 11);
    else
      b.put(0x6, 3), b.put(offset - 2368, 16);
    if (length == 3) return b.put(0, 1);
    const int k = std::bit_width(length) - 2;  // 2^(k+1) <= length < 2^(k+2)
    b.put(((1u << k) - 1) << 1, k + 1);
    b.put(length - (1u << (k + 1)), k + 1);
  };
  for (const auto& c : cases) {
    for (bool portable : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (portable ? " portable" : ""));
      codec::use_portable_mppc_decoder(portable);
      std::mt19937 rng(11);
      codec::MppcDecompressor dec;
      std::vector<uint8_t> model(65536, 0);
      size_t pos = 0;
      for (int packet = 0; packet < 60; ++packet) {
        uint8_t flags = bulk::kType64K | bulk::kCompressed;
        if (packet == 0 || rng() % 16 == 0) {
          flags |= bulk::kFlushed;
          std::fill(model.begin(), model.end(), 0);
          pos = 0;
        }
        if (pos > 65536 - 4000) flags |= bulk::kAtFront, pos = 0;
        Bits b;
        std::vector<uint8_t> want;
        while (want.size() < 3000) {
          if (rng() % 3 == 0) {
            const auto v = static_cast<uint8_t>(rng());
            b.literal(v);
            model[pos++] = v;
            want.push_back(v);
            continue;
          }
          const uint32_t offset = 1 + rng() % c.max_offset;
          const uint32_t length = c.lengths[rng() % c.lengths.size()];
          put_copy(b, offset, length);
          for (uint32_t i = 0; i < length; ++i, ++pos) {
            model[pos] = model[(pos + 65536 - offset) % 65536];
            want.push_back(model[pos]);
          }
        }
        auto out = dec.decompress(b.bytes, flags);
        ASSERT_TRUE(out) << "packet " << packet << ": " << out.error().message();
        ASSERT_TRUE(std::equal(out->begin(), out->end(), want.begin(), want.end()))
            << "packet " << packet;
      }
    }
  }
  codec::use_portable_mppc_decoder(false);
}
