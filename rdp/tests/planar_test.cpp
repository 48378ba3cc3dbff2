#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rdp/codec/bitmap.hpp"
#include "rdp/codec/planar.hpp"
#include "rdp/image.hpp"
#include "rdp/tests/freerdp_codecs.hpp"
#include "rdp/tests/sample_images.hpp"

namespace rdp = tarnhollow::rdp;
namespace codec = tarnhollow::rdp::codec;
namespace t = tarnhollow::rdp::testing;

namespace {

// Our decode of a stream whose rows are top-down (as the test encoders write them).
bool ours(const std::vector<uint8_t>& stream, uint32_t w, uint32_t h, std::vector<uint8_t>* out) {
  auto img = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, static_cast<uint16_t>(w),
                                    static_cast<uint16_t>(h));
  codec::PlanarDecoder dec;
  auto target = rdp::bitmap_target(
      img, {0, 0, static_cast<uint16_t>(w - 1), static_cast<uint16_t>(h - 1)}, w, h, false);
  bool ok = static_cast<bool>(dec.decode(stream, w, h, target));
  *out = img.data;
  return ok;
}

bool theirs(const std::vector<uint8_t>& stream, uint32_t w, uint32_t h, std::vector<uint8_t>* out) {
  out->assign(size_t{w} * h * 4, 0);
  BITMAP_PLANAR_CONTEXT* ctx = freerdp_bitmap_planar_context_new(0, w, h);
  BOOL ok = planar_decompress(ctx, stream.data(), static_cast<UINT32>(stream.size()), w, h,
                              out->data(), PIXEL_FORMAT_RGBA32, w * 4, 0, 0, w, h, FALSE);
  freerdp_bitmap_planar_context_free(ctx);
  return ok;
}

}  // namespace

// FreeRDP compresses images raw and run-length encoded, with and without alpha; drawn as a
// bitmap update (rows bottom-up) we give back the original pixels exactly.
TEST(Planar, DecodesFreeRdpCompressedImagesExactly) {
  struct Size {
    uint32_t w, h;
  };
  const Size sizes[] = {{64, 64}, {1, 1}, {3, 5}, {37, 19}, {64, 2}, {2, 64}};
  const uint32_t flag_sets[] = {0, PLANAR_FORMAT_HEADER_RLE, PLANAR_FORMAT_HEADER_NA,
                                PLANAR_FORMAT_HEADER_RLE | PLANAR_FORMAT_HEADER_NA};
  int rle_streams = 0;
  int broken = 0;
  for (uint32_t flags : flag_sets) {
    for (t::Content content : t::kAllContents) {
      for (const Size& s : sizes) {
        SCOPED_TRACE(testing::Message() << "flags " << flags << " " << t::content_name(content)
                                        << " " << s.w << "x" << s.h);
        auto rgba = t::make_image(content, s.w, s.h, s.w * 7 + s.h);
        const bool alpha = !(flags & PLANAR_FORMAT_HEADER_NA);
        if (alpha) {
          // A translucent band, so the alpha plane carries something.
          for (uint32_t y = 0; y < s.h; ++y)
            for (uint32_t x = 0; x < s.w; ++x)
              if (y % 7 < 3) rgba[(y * s.w + x) * 4 + 3] = static_cast<uint8_t>(x * 5 + y);
        }
        // FreeRDP's encoder walks the rows bottom-up, as bitmap updates carry them.
        auto stream = t::freerdp_planar_compress(rgba, s.w, s.h, flags);
        if (stream.empty()) continue;  // it gives up when run-length encoding does not pay
        // On a few tiny images its encoder writes streams that its own decoder refuses.
        std::vector<uint8_t> check;
        if (!theirs(stream, s.w, s.h, &check)) {
          ++broken;
          continue;
        }
        ASSERT_EQ(stream[0] & 0x07, 0);
        if (stream[0] & 0x10) ++rle_streams;

        auto img = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 64, 64);
        codec::BitmapDecoder dec;
        codec::BitmapData bitmap{
            {0, 0, static_cast<uint16_t>(s.w - 1), static_cast<uint16_t>(s.h - 1)},
            static_cast<uint16_t>(s.w),
            static_cast<uint16_t>(s.h),
            32,
            codec::kBitmapCompression | codec::kNoBitmapCompressionHeader,
            stream};
        auto drawn = dec.draw(img, bitmap);
        ASSERT_TRUE(drawn) << drawn.error().message();
        for (uint32_t y = 0; y < s.h; ++y)
          for (uint32_t x = 0; x < s.w; ++x)
            for (int c = 0; c < 4; ++c) {
              uint8_t want = rgba[(y * s.w + x) * 4 + c];
              if (c == 3 && (stream[0] & 0x20)) want = 0xFF;
              ASSERT_EQ(img.data[(y * 64 + x) * 4 + c], want) << x << "," << y << " c" << c;
            }

        // Into the window's layout (0x00RRGGBB, no alpha) with padded rows: the same colours,
        // the padding untouched.
        constexpr size_t kStride = 70;
        std::vector<uint32_t> window(kStride * 64, 0xdeadbeef);
        ASSERT_TRUE(dec.draw(rdp::ImageView(rdp::PixelFormat::Xrgb32, 64, 64,
                                            reinterpret_cast<uint8_t*>(window.data()), kStride * 4),
                             bitmap));
        for (uint32_t y = 0; y < s.h; ++y) {
          for (uint32_t x = 0; x < s.w; ++x) {
            const uint8_t* p = &rgba[(y * s.w + x) * 4];
            ASSERT_EQ(window[y * kStride + x], (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2])
                << "window layout " << x << "," << y;
          }
          ASSERT_EQ(window[y * kStride + 64], 0xdeadbeefu);
        }

        // Drawn again across the image's right and bottom edges: the visible part only.
        auto edge = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 64, 64);
        const uint16_t left = 50, top = 40;
        bitmap.dest = {left, top, static_cast<uint16_t>(left + s.w - 1),
                       static_cast<uint16_t>(top + s.h - 1)};
        auto clipped = dec.draw(edge, bitmap);
        ASSERT_TRUE(clipped);
        for (uint32_t y = 0; y < 64; ++y)
          for (uint32_t x = 0; x < 64; ++x) {
            const bool inside = x >= left && y >= top && x - left < s.w && y - top < s.h;
            for (int c = 0; c < 3; ++c) {
              const uint8_t want =
                  inside ? rgba[((y - top) * s.w + (x - left)) * 4 + c] : uint8_t{0};
              ASSERT_EQ(edge.data[(y * 64 + x) * 4 + c], want) << "clipped " << x << "," << y;
            }
          }
      }
    }
  }
  EXPECT_GT(rle_streams, 20);
  EXPECT_LT(broken, 15);
}

namespace {

// A test encoder for what FreeRDP's encoder does not write: colour loss and chroma
// subsampling. Planes are given as bytes; RLE segments are cut at random.
void rle_encode_plane(std::mt19937& rng, const std::vector<uint8_t>& plane, size_t w, size_t h,
                      std::vector<uint8_t>& out) {
  for (size_t y = 0; y < h; ++y) {
    std::vector<uint8_t> vals(w);
    for (size_t x = 0; x < w; ++x) {
      if (y == 0) {
        vals[x] = plane[x];
      } else {
        int d = int{plane[y * w + x]} - int{plane[(y - 1) * w + x]};
        if (d > 127) d -= 256;
        if (d < -128) d += 256;
        vals[x] = static_cast<uint8_t>(d >= 0 ? 2 * d : -2 * d - 1);
      }
    }
    size_t x = 0;
    while (x < w) {
      size_t raw = std::min<size_t>(1 + rng() % 15, w - x);
      // Extend with a run of the last raw value where the data repeats it.
      size_t run = 0;
      while (x + raw + run < w && vals[x + raw + run] == vals[x + raw - 1] && run < 47) ++run;
      if (run < 3) run = 0;
      if (run > 15) {
        // A long run takes segments of its own, without raw values: they repeat the last raw
        // value of the row.
        out.push_back(static_cast<uint8_t>(raw << 4));
        out.insert(out.end(), vals.begin() + x, vals.begin() + x + raw);
        out.push_back(run >= 32 ? static_cast<uint8_t>(((run - 32) << 4) | 2)
                                : static_cast<uint8_t>(((run - 16) << 4) | 1));
        x += raw + run;
        continue;
      }
      out.push_back(static_cast<uint8_t>((raw << 4) | run));
      out.insert(out.end(), vals.begin() + x, vals.begin() + x + raw);
      x += raw + run;
    }
  }
}

std::vector<uint8_t> encode_planes(std::mt19937& rng, uint8_t header,
                                   const std::vector<std::vector<uint8_t>>& planes,
                                   const std::vector<std::pair<size_t, size_t>>& dims) {
  std::vector<uint8_t> s{header};
  for (size_t i = 0; i < planes.size(); ++i) {
    if (header & 0x10)
      rle_encode_plane(rng, planes[i], dims[i].first, dims[i].second, s);
    else
      s.insert(s.end(), planes[i].begin(), planes[i].end());
  }
  if (!(header & 0x10)) s.push_back(0);
  return s;
}

}  // namespace

// Every header combination (colour loss levels 0-7, chroma subsampling, run-length encoding,
// alpha) on random and smooth planes decodes to the same pixels as FreeRDP's decoder.
TEST(Planar, MatchesFreeRdpDecoderOnEveryHeader) {
  std::mt19937 rng(4242);
  int compared = 0;
  for (int iter = 0; iter < 600; ++iter) {
    const uint8_t cll = iter % 8;
    const bool cs = cll > 0 && (iter / 8) % 2;
    const bool rle = (iter / 16) % 2;
    const bool na = (iter / 32) % 2;
    const uint8_t header =
        static_cast<uint8_t>(cll | (cs ? 0x08 : 0) | (rle ? 0x10 : 0) | (na ? 0x20 : 0));
    // Odd sizes with chroma subsampling round the chroma planes up.
    uint32_t w = 1 + rng() % 64, h = 1 + rng() % 64;
    if (cs && iter % 3 == 0) {
      w = 2 * (1 + rng() % 32);
      h = 2 * (1 + rng() % 32);
    }
    const size_t cw = cs ? (w + 1) / 2 : w, ch = cs ? (h + 1) / 2 : h;
    const bool smooth = rng() % 2;
    std::vector<std::vector<uint8_t>> planes;
    std::vector<std::pair<size_t, size_t>> dims;
    for (int p = na ? 1 : 0; p < 4; ++p) {
      const size_t pw = p >= 2 ? cw : w, ph = p >= 2 ? ch : h;
      std::vector<uint8_t> plane(pw * ph);
      for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = smooth ? static_cast<uint8_t>((i % pw) * 3 + (i / pw) * p) : rng();
      planes.push_back(plane);
      dims.emplace_back(pw, ph);
    }
    auto stream = encode_planes(rng, header, planes, dims);
    SCOPED_TRACE(testing::Message()
                 << "iteration " << iter << " header " << int{header} << " " << w << "x" << h);
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(ours(stream, w, h, &a));
    if (!theirs(stream, w, h, &b)) continue;
    ASSERT_EQ(a, b);
    ++compared;
  }
  EXPECT_GT(compared, 500);
}

TEST(Planar, RefusesHostileStreams) {
  struct Case {
    const char* name;
    uint32_t w, h;
    std::vector<uint8_t> stream;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty", 2, 2, {}, "missing header"},
      {"raw planes cut short", 2, 2, {0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "truncated planes"},
      {"chroma subsampling without colour loss",
       2,
       2,
       {0x28, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0},
       "chroma subsampling without colour loss"},
      {"zero control byte", 2, 1, {0x30, 0x00, 0x00, 0x00}, "empty segment"},
      {"segment past the row",
       2,
       1,
       {0x30, 0x30, 1, 2, 3, 0x20, 1, 2, 0x20, 1, 2},
       "segment past the end of the row"},
      {"run past the row",
       2,
       1,
       {0x30, 0x13, 1, 0x20, 1, 2, 0x20, 1, 2},
       "segment past the end of the row"},
      // Into the next row, with enough input behind for the decoder's block copies: raw
      // values, a repeated control byte, a long run.
      {"raw values into the next row",
       2,
       2,
       {0x30, 0x30, 1, 2, 3, 0x20, 1, 2, 0x20, 1, 2, 0x20, 1, 2, 0x20, 1, 2, 0x20, 1, 2, 0x20},
       "segment past the end of the row"},
      {"repeated segment into the next row",
       3,
       2,
       {0x30, 0x20, 1, 2, 0x20, 3, 4, 0x30, 1, 2, 3, 0x30, 1, 2, 3, 0x30, 1, 2, 3, 0x30, 1, 2},
       "segment past the end of the row"},
      {"long run into the next row",
       20,
       2,
       {0x30, 0x11, 0x11, 0x30, 1, 2, 3, 0x30, 1, 2, 3, 0x30, 1, 2, 3, 0x30, 1, 2, 3, 0x30, 1},
       "segment past the end of the row"},
      {"raw bytes cut short", 2, 1, {0x30, 0x20, 1, 2, 0x20, 1, 2, 0x20, 1}, "truncated plane"},
      {"missing plane", 2, 1, {0x30, 0x20, 1, 2, 0x20, 1, 2}, "truncated plane"},
      {"zero size", 0, 4, {0x20}, "empty bitmap"},
      {"absurd size for the input", 65535, 65535, {0x30, 0x20, 1, 2}, "bitmap too large"},
      {"larger than any desktop", 65535, 65535, std::vector<uint8_t>(100, 0x11),
       "bitmap too large"},
  };
  for (const auto& c : cases) {
    codec::PlanarDecoder dec;
    auto img = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 4, 4);
    auto target = rdp::bitmap_target(img, {0, 0, 3, 3}, c.w, c.h);
    auto r = dec.decode(c.stream, c.w, c.h, target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), std::string("planar bitmap: ") + c.reason) << c.name;
  }
}

namespace {

// A plain decoder, one byte at a time, for streams without colour loss: the red, green, blue
// and alpha of each pixel, or false where the stream is malformed.
bool reference_decode(const std::vector<uint8_t>& s, uint32_t w, uint32_t h,
                      std::vector<uint8_t>* rgba) {
  if (s.empty()) return false;
  const bool rle = s[0] & 0x10, alpha = !(s[0] & 0x20);
  size_t p = 1;
  std::vector<std::vector<uint8_t>> planes;
  for (int i = alpha ? 0 : 1; i < 4; ++i) {
    std::vector<uint8_t> plane(size_t{w} * h);
    if (!rle) {
      if (s.size() - p < plane.size()) return false;
      std::copy(s.begin() + p, s.begin() + p + plane.size(), plane.begin());
      p += plane.size();
    }
    for (size_t y = 0; rle && y < h; ++y) {
      size_t x = 0;
      uint8_t last = 0;
      while (x < w) {
        if (p >= s.size()) return false;
        const uint8_t c = s[p++];
        size_t raw = c >> 4, run = c & 0x0F;
        if (run == 1 || run == 2) {
          run = 16 * run + raw;
          raw = 0;
        }
        if (raw + run == 0 || x + raw + run > w || s.size() - p < raw) return false;
        for (size_t k = 0; k < raw; ++k) plane[y * w + x++] = last = s[p++];
        for (size_t k = 0; k < run; ++k) plane[y * w + x++] = last;
      }
      if (y == 0) continue;
      for (size_t k = 0; k < w; ++k) {
        const uint8_t v = plane[y * w + k];
        const int d = v & 1 ? -(v >> 1) - 1 : v >> 1;
        plane[y * w + k] = static_cast<uint8_t>(plane[(y - 1) * w + k] + d);
      }
    }
    planes.push_back(std::move(plane));
  }
  if (!alpha) planes.insert(planes.begin(), std::vector<uint8_t>(size_t{w} * h, 0xFF));
  rgba->resize(size_t{w} * h * 4);
  for (size_t i = 0; i < size_t{w} * h; ++i)
    for (int c = 0; c < 4; ++c) (*rgba)[i * 4 + c] = planes[(c + 1) % 4][i];
  return true;
}

enum class Segments { Noisy, LongRuns, Repeating, Mixed, Extremes };

// Random run-length rows of one kind: segments of 15 raw values; long runs; one control byte
// over and over; anything; or deltas at the ends of their range.
void random_rows(std::mt19937& rng, Segments kind, uint32_t w, uint32_t h,
                 std::vector<uint8_t>& out) {
  const uint8_t extremes[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
  auto value = [&] { return kind == Segments::Extremes ? extremes[rng() % 6] : uint8_t(rng()); };
  size_t raw = 3, run = 5;
  for (uint32_t y = 0; y < h; ++y) {
    size_t x = 0;
    while (x < w) {
      const size_t left = w - x;
      if (kind == Segments::Noisy) {
        raw = 15, run = 0;
      } else if (kind == Segments::LongRuns && left >= 16 && rng() % 4) {
        const size_t n = std::min<size_t>(left, 16 + rng() % 32);
        out.push_back(static_cast<uint8_t>(n >= 32 ? ((n - 32) << 4) | 2 : ((n - 16) << 4) | 1));
        x += n;
        continue;
      } else if (kind != Segments::Repeating || rng() % 8 == 0) {
        raw = rng() % 16, run = rng() % 16;
      }
      size_t r = std::min(raw, left), n = std::min(run, left - r);
      if (n < 3) n = 0;  // runs of 1 and 2 would read as long runs
      if (r + n == 0) r = 1;
      out.push_back(static_cast<uint8_t>((r << 4) | n));
      for (size_t k = 0; k < r; ++k) out.push_back(value());
      x += r + n;
    }
  }
}

}  // namespace

// Streams of every kind of segment, at widths around the block sizes the decoder works in,
// whole, cut short and with a control byte changed: the same pixels as the plain decoder, or a
// refusal where it refuses; into the window's layout the same colours within the visible
// columns and nothing beside them.
TEST(Planar, MatchesPlainDecoderOnEverySegmentKind) {
  struct Size {
    uint32_t w, h;
  };
  const Size sizes[] = {{1, 1},  {1, 9},  {3, 2},  {15, 3}, {16, 4},  {17, 5},
                        {31, 4}, {32, 6}, {33, 3}, {47, 2}, {64, 64}, {96, 5}};
  const Segments kinds[] = {Segments::Noisy, Segments::LongRuns, Segments::Repeating,
                            Segments::Mixed, Segments::Extremes};
  std::mt19937 rng(51);
  int decoded = 0, refused = 0;
  for (const Size& size : sizes) {
    for (Segments kind : kinds) {
      for (bool alpha : {false, true}) {
        const uint32_t w = size.w, h = size.h;
        std::vector<uint8_t> whole{static_cast<uint8_t>(alpha ? 0x10 : 0x30)};
        for (int plane = alpha ? 0 : 1; plane < 4; ++plane) random_rows(rng, kind, w, h, whole);
        std::vector<std::vector<uint8_t>> streams{whole};
        for (size_t cut : {size_t{1}, size_t{2}, size_t{16}, size_t{17}, 1 + rng() % whole.size()})
          if (cut < whole.size()) streams.emplace_back(whole.begin(), whole.end() - cut);
        for (int k = 0; k < 4; ++k) {
          auto changed = whole;
          changed[1 + rng() % (whole.size() - 1)] = static_cast<uint8_t>(rng());
          streams.push_back(changed);
        }
        for (size_t i = 0; i < streams.size(); ++i) {
          SCOPED_TRACE(testing::Message() << w << "x" << h << " kind " << static_cast<int>(kind)
                                          << " alpha " << alpha << " stream " << i);
          std::vector<uint8_t> want, got;
          const bool ok = reference_decode(streams[i], w, h, &want);
          ASSERT_EQ(ours(streams[i], w, h, &got), ok);
          if (!ok) {
            ++refused;
            continue;
          }
          ++decoded;
          ASSERT_EQ(got, want);

          // The window's layout, shown from a column in (the rest of each row clipped off),
          // with padded rows.
          const uint16_t shown = static_cast<uint16_t>(std::max<uint32_t>(1, w - w / 3));
          const size_t stride = shown + 3;
          std::vector<uint32_t> window(stride * h, 0xdeadbeef);
          codec::PlanarDecoder dec;
          rdp::ImageView view(rdp::PixelFormat::Xrgb32, shown, static_cast<uint16_t>(h),
                              reinterpret_cast<uint8_t*>(window.data()), stride * 4);
          auto target = rdp::bitmap_target(
              view, {0, 0, static_cast<uint16_t>(w - 1), static_cast<uint16_t>(h - 1)}, w, h,
              false);
          ASSERT_TRUE(dec.decode(streams[i], w, h, target));
          for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < stride; ++x) {
              const uint8_t* px = &want[(y * w + x) * 4];
              const uint32_t expect =
                  x < shown ? (uint32_t{px[0]} << 16) | (px[1] << 8) | px[2] : 0xdeadbeef;
              ASSERT_EQ(window[y * stride + x], expect) << x << "," << y;
            }
        }
      }
    }
  }
  EXPECT_GT(decoded, 150);
  EXPECT_GT(refused, 150);
}
