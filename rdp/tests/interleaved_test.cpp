/*
 * Decodes interleaved run-length bitmap streams and checks the pixels against FreeRDP's codec, the
 * source images and values worked out by hand. Streams come from FreeRDP's compressor, from a
 * seeded generator that picks orders at random, or from byte lists written in the tests. Each goes
 * through an InterleavedDecoder, either to native pixels with decode_native or into an image
 * through a bitmap_target with decode. Native pixels come out bottom-up, so they are flipped
 * before they meet FreeRDP's top-down output. The last test feeds malformed streams and expects an
 * exact error message for each.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rdp/codec/interleaved.hpp"
#include "rdp/image.hpp"
#include "rdp/tests/freerdp_codecs.hpp"
#include "rdp/tests/sample_images.hpp"

namespace rdp = tarnhollow::rdp;
namespace codec = tarnhollow::rdp::codec;
namespace t = tarnhollow::rdp::testing;

namespace {

// Our decode of a stream into a w × h image, bottom-up like a bitmap update.
std::vector<uint8_t> ours(const std::vector<uint8_t>& stream, uint32_t w, uint32_t h, uint32_t bpp,
                          bool* ok, const codec::Palette& pal) {
  auto img = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, static_cast<uint16_t>(w),
                                    static_cast<uint16_t>(h));
  codec::InterleavedDecoder dec;
  // The rectangle's right and bottom edges are inclusive, so a 64-pixel width ends at 63. Both w
  // and h must be at least 1, since 0 - 1 would wrap to 65535.
  auto target = rdp::bitmap_target(
      img, {0, 0, static_cast<uint16_t>(w - 1), static_cast<uint16_t>(h - 1)}, w, h);
  *ok = static_cast<bool>(dec.decode(stream, w, h, bpp, pal, target));
  return img.data;
}

// FreeRDP's decode of the same stream into RGBA, flipped like a bitmap update.
std::vector<uint8_t> theirs(const std::vector<uint8_t>& stream, uint32_t w, uint32_t h,
                            uint32_t bpp, bool* ok, const codec::Palette& pal) {
  std::vector<uint8_t> out(size_t{w} * h * 4, 0);
  gdiPalette gp{};
  gp.format = PIXEL_FORMAT_RGBA32;
  // Palette entries hold red in the lowest byte, then green, then blue. They are unpacked and
  // repacked through FreeRDPGetColor so that both decoders resolve an index to the same colour.
  for (int i = 0; i < 256; ++i) {
    uint32_t e = pal.entries[i];
    gp.palette[i] =
        FreeRDPGetColor(PIXEL_FORMAT_RGBA32, e & 0xFF, (e >> 8) & 0xFF, (e >> 16) & 0xFF, 0xFF);
  }
  // FALSE asks for a decompressing context; the caller owns it and has to free it below.
  BITMAP_INTERLEAVED_CONTEXT* ctx = bitmap_interleaved_context_new(FALSE);
  *ok = interleaved_decompress(ctx, stream.data(), static_cast<UINT32>(stream.size()), w, h, bpp,
                               out.data(), PIXEL_FORMAT_RGBA32, w * 4, 0, 0, w, h, &gp);
  bitmap_interleaved_context_free(ctx);
  return out;
}

// FreeRDP widens 6-bit green as (g << 2) + (g >> 3), clamped; we repeat the high bits like
// every other channel, so 16-bit green may differ by a few steps: the native pixels are what
// must match exactly, and they are compared elsewhere.
void expect_same_rgba(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t bpp) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // In RGBA order, byte 1 of every four is green, the one channel given a tolerance and only at
    // 16 bits.
    if (bpp == 16 && i % 4 == 1) {
      ASSERT_LE(std::abs(int{a[i]} - int{b[i]}), 4) << "byte " << i;
    } else {
      ASSERT_EQ(a[i], b[i]) << "byte " << i;
    }
  }
}

// Gives all 256 entries different colours, so that a wrong index shows up as a wrong pixel. Entry
// 1, for example, has red 37, green 11 and blue 254, which packs to 0xFFFE0B25.
codec::Palette test_palette() {
  codec::Palette p;
  for (uint32_t i = 0; i < 256; ++i)
    p.entries[i] =
        ((i * 37) & 0xFF) | (((i * 11) & 0xFF) << 8) | (((255 - i) & 0xFF) << 16) | 0xFF000000u;
  return p;
}

}  // namespace

// FreeRDP's decoder of a stream into top-down native pixels (24 bits as B, G, R, X).
static std::vector<uint8_t> theirs_native(const std::vector<uint8_t>& stream, uint32_t w,
                                          uint32_t h, uint32_t bpp) {
  const uint32_t fmt = t::freerdp_native_format(bpp);
  std::vector<uint8_t> out(size_t{w} * h * GetBytesPerPixel(fmt), 0);
  BITMAP_INTERLEAVED_CONTEXT* ctx = bitmap_interleaved_context_new(FALSE);
  BOOL ok =
      interleaved_decompress(ctx, stream.data(), static_cast<UINT32>(stream.size()), w, h, bpp,
                             out.data(), fmt, w * GetBytesPerPixel(fmt), 0, 0, w, h, nullptr);
  bitmap_interleaved_context_free(ctx);
  // An empty result cannot equal a decoded image, so a failure in FreeRDP's decoder fails the
  // caller's comparison instead of passing as black pixels.
  if (!ok) out.clear();
  // The fourth byte of a 24-bit native pixel carries no colour; it is zeroed so that whole buffers
  // can be compared.
  if (bpp == 24)
    for (size_t i = 3; i < out.size(); i += 4) out[i] = 0;
  return out;
}

// FreeRDP compresses screen-like and random images; we give back the original pixels exactly.
// Its 24-bit encoder loses a few pixels on some content (its own decoder does not get the
// original back either); there we must agree with its decoder instead.
TEST(Interleaved, DecodesFreeRdpCompressedImagesExactly) {
  const codec::Palette pal = codec::default_palette();
  struct Size {
    uint32_t w, h;
  };
  const Size sizes[] = {{64, 64}, {4, 1}, {8, 3}, {32, 17}, {64, 1}, {12, 64}};
  int streams = 0;
  int faithful = 0;
  for (uint32_t bpp : {15u, 16u, 24u}) {
    for (t::Content content : t::kAllContents) {
      for (const Size& s : sizes) {
        SCOPED_TRACE(testing::Message()
                     << bpp << " bpp " << t::content_name(content) << " " << s.w << "x" << s.h);
        // The seed depends only on the size, so each run of the test builds the same images.
        auto rgba = t::make_image(content, s.w, s.h, s.w * 131 + s.h);
        auto native = t::to_native(rgba, bpp);
        auto stream = t::freerdp_interleaved_compress(native, s.w, s.h, bpp);
        ASSERT_FALSE(stream.empty());
        ++streams;

        codec::InterleavedDecoder dec;
        ASSERT_TRUE(dec.decode_native(stream, s.w, s.h, bpp));
        // Native rows come bottom-up; flip them to compare with the top-down original.
        const size_t row = s.w * (bpp == 24 ? 4 : 2);
        std::vector<uint8_t> got(native.size());
        // With h = 3, decoded row 0 lands in row 2, row 1 stays in place and row 2 lands in row 0.
        for (uint32_t r = 0; r < s.h; ++r) {
          std::memcpy(&got[(s.h - 1 - r) * row], dec.native().data() + r * row, row);
        }
        auto reference = theirs_native(stream, s.w, s.h, bpp);
        ASSERT_EQ(got, reference);
        if (bpp != 24) {
          ASSERT_EQ(got, native);
        }
        // Counts exact round trips. At 15 and 16 bits the assertion above already demands one, so
        // only 24-bit streams can miss here.
        if (got == native) ++faithful;

        bool ok_ours = false, ok_theirs = false;
        auto a = ours(stream, s.w, s.h, bpp, &ok_ours, pal);
        auto b = theirs(stream, s.w, s.h, bpp, &ok_theirs, pal);
        ASSERT_TRUE(ok_ours);
        ASSERT_TRUE(ok_theirs);
        expect_same_rgba(a, b, bpp);
        // Only 24-bit pixels keep all the colour bits of the source, so only they can be held to
        // the original RGBA image, and only when the encoder lost nothing.
        if (got == native && bpp == 24) {
          ASSERT_EQ(a, rgba);
        }

        // Into the window's layout (0x00RRGGBB) with padded rows: the colours of the RGBA
        // decode, the padding untouched.
        {
          // The stride is counted in pixels here, while ImageView takes it in bytes, hence the
          // stride * 4 below. The view writes straight into window's storage, so window has to
          // outlive it.
          const size_t stride = s.w + 3;
          std::vector<uint32_t> window(stride * s.h, 0xdeadbeef);
          rdp::ImageView view(rdp::PixelFormat::Xrgb32, static_cast<uint16_t>(s.w),
                              static_cast<uint16_t>(s.h), reinterpret_cast<uint8_t*>(window.data()),
                              stride * 4);
          auto target = rdp::bitmap_target(
              view, {0, 0, static_cast<uint16_t>(s.w - 1), static_cast<uint16_t>(s.h - 1)}, s.w,
              s.h);
          ASSERT_TRUE(dec.decode(stream, s.w, s.h, bpp, pal, target));
          for (uint32_t y = 0; y < s.h; ++y) {
            for (uint32_t x = 0; x < s.w; ++x) {
              const uint8_t* p = &a[(y * s.w + x) * 4];
              ASSERT_EQ(window[y * stride + x], (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2])
                  << "window layout " << x << "," << y;
            }
            // The first pixel after the row still holds its fill value, which a row drawn one
            // pixel too wide would overwrite.
            ASSERT_EQ(window[y * stride + s.w], 0xdeadbeefu);
          }
        }

        // Drawn again across the image's right and bottom edges: the visible part only.
        auto edge = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 64, 64);
        // From (40, 30) a 64x64 image has room for 24x34 pixels and must be cut at both edges,
        // while a 4x1 bitmap fits whole.
        const uint16_t left = 40, top = 30;
        auto target = rdp::bitmap_target(edge,
                                         {left, top, static_cast<uint16_t>(left + s.w - 1),
                                          static_cast<uint16_t>(top + s.h - 1)},
                                         s.w, s.h);
        ASSERT_TRUE(dec.decode(stream, s.w, s.h, bpp, pal, target));
        for (uint32_t y = 0; y < 64; ++y)
          for (uint32_t x = 0; x < 64; ++x) {
            const bool inside = x >= left && y >= top && x - left < s.w && y - top < s.h;
            for (int c = 0; c < 4; ++c) {
              // The index into a is computed only inside the rectangle, where both differences are
              // in range. Elsewhere all four bytes must still be 0, alpha included.
              const uint8_t want = inside ? a[((y - top) * s.w + (x - left)) * 4 + c] : 0;
              ASSERT_EQ(edge.data[(y * 64 + x) * 4 + c], want) << "clipped " << x << "," << y;
            }
          }
      }
    }
  }
  // 3 depths, 5 contents and 6 sizes make 90 streams; the count proves that no combination was
  // skipped.
  EXPECT_EQ(streams, 3 * 5 * 6);
  // 90 * 3 / 4 is 67 in integer arithmetic. The 60 streams at 15 and 16 bits are always exact, so
  // at least 7 of the 30 at 24 bits must be too.
  EXPECT_GE(faithful, streams * 3 / 4);
}

namespace {

// Builds a random but well-formed stream of every order kind that fills w × h exactly.
std::vector<uint8_t> random_stream(std::mt19937& rng, uint32_t w, uint32_t h, uint32_t bpp) {
  // A 24-bit pixel takes three bytes in the stream, although the decoder's native buffer uses
  // four.
  const size_t bytes_pp = bpp == 8 ? 1 : bpp == 24 ? 3 : 2;
  const size_t total = size_t{w} * h;
  std::vector<uint8_t> s;
  auto pixel = [&] {
    for (size_t i = 0; i < bytes_pp; ++i) {
      uint8_t b = static_cast<uint8_t>(rng());
      // Pixels are little-endian, so the second byte holds the top bit, which a 15-bit pixel does
      // not use.
      if (bpp == 15 && i == 1) b &= 0x7F;
      s.push_back(b);
    }
  };
  auto mega = [&](uint8_t code, size_t run) {
    s.push_back(code);
    s.push_back(static_cast<uint8_t>(run));
    s.push_back(static_cast<uint8_t>(run >> 8));
  };
  // Writes the header of a regular (5-bit) or lite (4-bit) order with its length.
  auto sized = [&](uint8_t code, bool lite, size_t run) {
    // A zero length field means that the next byte holds the length less 32, or less 16 for lite
    // orders. A regular order 3 with run 40 becomes 0x60, 0x08. Callers must keep a run within 32
    // to 287, or 16 to 271 for lite, or the subtraction would not fit that byte.
    const size_t max = lite ? 15 : 31;
    const size_t extra = lite ? 16 : 32;
    if (run >= 1 && run <= max && rng() % 2) {
      s.push_back(static_cast<uint8_t>(lite ? (code << 4) | run : (code << 5) | run));
    } else {
      s.push_back(static_cast<uint8_t>(lite ? code << 4 : code << 5));
      s.push_back(static_cast<uint8_t>(run - extra));
    }
  };
  size_t pos = 0;
  while (pos < total) {
    const size_t room = total - pos;
    // Up to three rows long, so runs often cross row ends, but never longer than the room left.
    size_t run = 1 + rng() % std::min<size_t>(room, 3 * w);
    switch (rng() % 16) {
      case 0:  // background run, sometimes twice in a row
        if (run < 32 || run > 287) {
          mega(0xF0, run);
        } else {
          sized(0, false, run);
        }
        pos += run;
        // A background run straight after another one starts with a foreground pixel, so this pair
        // exercises that rule on purpose.
        if (rng() % 2 && pos < total) {
          size_t r2 = 1 + rng() % std::min<size_t>(total - pos, 40);
          mega(0xF0, r2);
          pos += r2;
        }
        continue;
      case 1:  // foreground run
        if (run < 32 || run > 287)
          mega(0xF1, run);
        else
          sized(1, false, run);
        break;
      case 2:  // set foreground and run
        if (run >= 16 && run <= 271) {
          sized(0xC, true, run);
          pixel();
        } else {
          mega(0xF6, run);
          pixel();
        }
        break;
      case 3:  // colour run
        if (run < 32 || run > 287)
          mega(0xF3, run);
        else
          sized(3, false, run);
        pixel();
        break;
      case 4:  // colour image
        run = std::min<size_t>(run, 70);
        if (run < 32)
          mega(0xF4, run);
        else
          sized(4, false, run);
        for (size_t i = 0; i < run; ++i) pixel();
        break;
      case 5:
      case 6: {  // foreground/background image, all four forms
        run = std::min<size_t>(run, 100);
        // Form 0 stores the run in groups of eight, so 24 pixels give 0x43. When the run is not a
        // multiple of eight, it falls through to the mega order 0xF2. Forms 1 and 2 store run - 1
        // in a byte of their own.
        const int form = rng() % 4;
        if (form == 0 && run % 8 == 0 && run / 8 <= 31) {
          s.push_back(static_cast<uint8_t>((2 << 5) | (run / 8)));
        } else if (form == 1 && run <= 256) {
          s.push_back(2 << 5);
          s.push_back(static_cast<uint8_t>(run - 1));
        } else if (form == 2 && run <= 256) {
          s.push_back(0xD0);
          s.push_back(static_cast<uint8_t>(run - 1));
          pixel();
        } else {
          mega(form == 3 ? 0xF7 : 0xF2, run);
          if (form == 3) pixel();
        }
        // One mask bit per pixel, rounded up to whole bytes: a run of 100 needs 13.
        for (size_t i = 0; i < (run + 7) / 8; ++i) s.push_back(static_cast<uint8_t>(rng()));
        break;
      }
      case 7:  // dithered run
        // The length of a dithered run counts pairs of pixels, so the run is halved. The pair
        // fails to fit only when a single pixel is left, and one black pixel then fills it.
        run = std::max<size_t>(1, run / 2);
        if (2 * run > room) {
          s.push_back(0xFE);
          run = 1;
          break;
        }
        if (run >= 16 && run <= 271)
          sized(0xE, true, run);
        else
          mega(0xF8, run);
        pixel();
        pixel();
        // Each pair covers two pixels; continue skips the shared pos += run, which would count
        // only half of them.
        pos += 2 * run;
        continue;
      case 8:
        // These two orders always draw eight pixels, so with less room a single white pixel is
        // written instead.
        if (room < 8) {
          s.push_back(0xFD);
          run = 1;
          break;
        }
        s.push_back(rng() % 2 ? 0xF9 : 0xFA);
        run = 8;
        break;
      case 9:
        s.push_back(0xFD);
        run = 1;
        break;
      case 10:
        s.push_back(0xFE);
        run = 1;
        break;
      default:  // short regular runs keep the first-line rules busy
        // The length must stay between 1 and 31 to fit the header's five bits, as a 0 there would
        // announce an extra length byte.
        run = std::min<size_t>(run, 31);
        s.push_back(static_cast<uint8_t>(((rng() % 2) << 5) | run));
        break;
    }
    pos += run;
  }
  return s;
}

}  // namespace

// Streams with every order (including those FreeRDP's encoder never emits) decode to the same
// pixels as FreeRDP's decoder, at every depth.
TEST(Interleaved, MatchesFreeRdpDecoderOnStreamsOfEveryOrder) {
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(20261217);
  const codec::Palette pal = test_palette();
  int compared = 0;
  for (int iter = 0; iter < 400; ++iter) {
    const uint32_t bpp = std::array<uint32_t, 4>{8, 15, 16, 24}[iter % 4];
    const uint32_t w = 1 + rng() % 64;
    const uint32_t h = 1 + rng() % 64;
    auto stream = random_stream(rng, w, h, bpp);
    bool ok_ours = false, ok_theirs = false;
    auto a = ours(stream, w, h, bpp, &ok_ours, pal);
    auto b = theirs(stream, w, h, bpp, &ok_theirs, pal);
    ASSERT_TRUE(ok_ours) << iter;
    // Streams that FreeRDP refuses are skipped, though ours must accept them all; the count after
    // the loop keeps such skips below 100 of the 400.
    if (!ok_theirs) continue;
    SCOPED_TRACE(testing::Message()
                 << "iteration " << iter << " " << bpp << " bpp " << w << "x" << h);
    expect_same_rgba(a, b, bpp);
    // A failed ASSERT in expect_same_rgba returns only from that helper, so the loop has to stop
    // itself.
    if (HasFatalFailure()) return;
    ++compared;
  }
  EXPECT_GT(compared, 300);
}

// Hand-made streams: the rules of the first line, of consecutive background runs and of the
// special orders, checked against values worked out by hand (16 bits per pixel, 4 wide).
TEST(Interleaved, FollowsTheRunRules) {
  // Rows in native are listed bottom row first, in the order the stream draws them.
  struct Case {
    const char* name;
    uint32_t w, h;
    std::vector<uint8_t> stream;
    std::vector<uint16_t> native;
  };
  // In the three-row case, 0x84 draws the literals 1, 2, 3, 4 as two rows. The first 0x01 copies
  // the 3 below it, and the second starts with a foreground pixel, 4 ^ 0xFFFF. Masks are read from
  // the lowest bit: 0x05 with foreground 1 over 0x10 gives 0x11, 0x10, 0x11, 0x10.
  const std::vector<Case> cases = {
      {"colour run then background copies the row below",
       2,
       2,
       {0x62, 0x34, 0x12, 0x02},
       {0x1234, 0x1234, 0x1234, 0x1234}},
      {"first-line background is black, foreground white",
       2,
       2,
       {0x01, 0x21, 0x62, 0x05, 0x00},
       {0, 0xFFFF, 0x0005, 0x0005}},
      {"two background runs: the second starts with a foreground pixel",
       4,
       1,
       {0x02, 0x02},
       {0, 0, 0xFFFF, 0}},
      {"background run after a row: foreground XOR the pixel below",
       2,
       3,
       {0x84, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x01, 0x01},
       {1, 2, 3, 4, 3, 4 ^ 0xFFFF}},
      {"set foreground and run, across the first line",
       2,
       2,
       {0xC4, 0x0F, 0x00},
       {0x000F, 0x000F, 0x000F, 0x000F}},
      {"fg/bg image below a row",
       4,
       2,
       {0x64, 0x10, 0x00, 0xD0, 0x03, 0x01, 0x00, 0x05},
       {0x10, 0x10, 0x10, 0x10, 0x11, 0x10, 0x11, 0x10}},
      {"dithered run", 4, 1, {0xE2, 0x01, 0x00, 0x02, 0x00}, {1, 2, 1, 2}},
      {"special fg/bg orders, on the first line and below it",
       8,
       2,
       {0xF9, 0xFA},
       {0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0}},
      {"white and black", 2, 1, {0xFD, 0xFE}, {0xFFFF, 0}},
      {"mega colour image", 2, 1, {0xF4, 0x02, 0x00, 0x0A, 0x00, 0x0B, 0x00}, {0x0A, 0x0B}},
  };
  for (const auto& c : cases) {
    codec::InterleavedDecoder dec;
    auto st = dec.decode_native(c.stream, c.w, c.h, 16);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    std::vector<uint16_t> got(c.w * c.h);
    std::memcpy(got.data(), dec.native().data(), got.size() * 2);
    EXPECT_EQ(got, c.native) << c.name;
  }
}

// Each stream breaks one rule and must be refused with the matching reason, not merely fail. For
// example, 0xE3 asks for three dithered pairs, six pixels where four fit, and 0x42 promises two
// mask bytes but only one follows.
TEST(Interleaved, RefusesHostileStreams) {
  struct Case {
    const char* name;
    uint32_t w, h, bpp;
    std::vector<uint8_t> stream;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"unknown regular order", 4, 1, 16, {0xA4}, "unknown order"},
      {"unknown mega order", 4, 1, 16, {0xF5, 0x04, 0x00}, "unknown order"},
      {"truncated run length", 4, 1, 16, {0x00}, "truncated run length"},
      {"truncated mega length", 4, 1, 16, {0xF0, 0x04}, "truncated run length"},
      {"run past the end", 4, 1, 16, {0x05}, "run past the end of the bitmap"},
      {"mega run past the end",
       4,
       1,
       24,
       {0xF3, 0xFF, 0xFF, 1, 2, 3},
       "run past the end of the bitmap"},
      {"truncated colour image", 4, 1, 24, {0x84, 1, 2, 3}, "truncated pixels"},
      {"truncated colour", 4, 1, 16, {0x64, 0x01}, "truncated pixel"},
      {"truncated mask", 16, 1, 16, {0x42, 0xFF}, "truncated mask"},
      {"dithered run past the end", 4, 1, 8, {0xE3, 1, 2}, "run past the end of the bitmap"},
      {"special order past the end", 4, 1, 8, {0xF9}, "run past the end of the bitmap"},
      {"empty run after a background run",
       4,
       1,
       8,
       {0x02, 0xF0, 0x00, 0x00, 0x62, 1},
       "empty run after a background run"},
      {"does not fill the bitmap", 4, 2, 16, {0x04}, "stream does not fill the bitmap"},
      {"unsupported depth", 4, 1, 32, {0x04}, "unsupported colour depth"},
      {"absurd size for the input", 65535, 65535, 24, {0xF0, 0xFF, 0xFF}, "bitmap too large"},
      {"empty", 0, 4, 16, {0x04}, "empty bitmap"},
  };
  for (const auto& c : cases) {
    // A new decoder for each case keeps one refused stream from influencing the next.
    codec::InterleavedDecoder dec;
    auto r = dec.decode_native(c.stream, c.w, c.h, c.bpp);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), std::string("interleaved bitmap: ") + c.reason) << c.name;
  }
}
