#include "rdp/codec/planar.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace tarnhollow::rdp::codec {

namespace {

constexpr uint8_t kCllMask = 0x07;
constexpr uint8_t kChromaSubsampling = 0x08;
constexpr uint8_t kRle = 0x10;
constexpr uint8_t kNoAlpha = 0x20;

// Larger bitmaps than a whole 8192 × 8192 desktop are refused before anything is allocated.
constexpr uint64_t kMaxPixels = uint64_t{8192} * 8192;

Unexpected<Error> malformed(const char* what) {
  return fail(std::string("planar bitmap: ") + what);
}

// A sign-magnitude delta: even values are positive, odd values negative (v = 2k + 1 is
// -(k + 1), which is ~k). Without a branch, so that loops over it vectorise.
inline uint8_t apply_delta(uint8_t above, uint8_t v) {
  return static_cast<uint8_t>(above + ((v >> 1) ^ (0u - (v & 1u))));
}

// Decodes one run-length plane of w × h bytes into `out`; returns the bytes consumed.
Result<size_t> rle_plane(const uint8_t* src, size_t size, uint8_t* out, size_t w, size_t h) {
  const uint8_t* p = src;
  const uint8_t* const end = src + size;
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = out + y * w;
    const uint8_t* above = y > 0 ? row - w : nullptr;
    size_t x = 0;
    // A run repeats the last raw value of the row so far (zero before the first one).
    uint8_t last = 0;
    while (x < w) {
      if (p >= end) return malformed("truncated plane");
      const uint8_t ctl = *p++;
      size_t run = ctl & 0x0F;
      size_t raw = ctl >> 4;
      if (run == 1) {
        run = 16 + raw;
        raw = 0;
      } else if (run == 2) {
        run = 32 + raw;
        raw = 0;
      }
      if (run + raw == 0) return malformed("empty segment");
      if (run + raw > w - x) return malformed("segment past the end of the row");
      if (static_cast<size_t>(end - p) < raw) return malformed("truncated plane");
      if (raw > 0) last = p[raw - 1];
      if (above == nullptr) {
        std::memcpy(row + x, p, raw);
        std::memset(row + x + raw, last, run);
      } else {
        for (size_t i = 0; i < raw; ++i) row[x + i] = apply_delta(above[x + i], p[i]);
        const size_t r0 = x + raw;
        if (last == 0) {
          std::memcpy(row + r0, above + r0, run);
        } else {
          for (size_t i = 0; i < run; ++i) row[r0 + i] = apply_delta(above[r0 + i], last);
        }
      }
      p += raw;
      x += raw + run;
    }
  }
  return static_cast<size_t>(p - src);
}

inline uint8_t clamp_byte(int v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One pixel in the target's layout; the window's layout has no alpha.
template <PixelFormat F>
inline void store(uint8_t* d, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  uint32_t px;
  if constexpr (F == PixelFormat::Xrgb32) {
    px = b | (g << 8) | (r << 16);
  } else {
    px = r | (g << 8) | (b << 16) | (a << 24);
  }
  std::memcpy(d, &px, 4);
}

// Writes the visible rows of the decoded planes through the target.
template <PixelFormat F>
void compose(const uint8_t* const planes[4], size_t w, size_t cw, unsigned cll, bool cs, bool alpha,
             const BitmapTarget& target) {
  const size_t n = target.cols;
  const bool keep_alpha = alpha && F == PixelFormat::Rgba32;
  for (uint32_t r = target.row_begin; r < target.row_end; ++r) {
    uint8_t* d = target.row(r);
    const uint8_t* a = keep_alpha ? planes[0] + r * w : nullptr;
    const uint8_t* p1 = planes[1] + r * w;
    if (cll == 0) {
      const uint8_t* p2 = planes[2] + r * w;
      const uint8_t* p3 = planes[3] + r * w;
      if (a != nullptr) {
        for (size_t x = 0; x < n; ++x) store<F>(d + 4 * x, p1[x], p2[x], p3[x], a[x]);
      } else {
        for (size_t x = 0; x < n; ++x) store<F>(d + 4 * x, p1[x], p2[x], p3[x], 0xFF);
      }
      continue;
    }
    // YCoCg: chroma was shifted right by the colour loss level (and halved by the transform);
    // shifting back by one less restores the halved chroma that the inverse expects. Servers
    // swap red and blue on the way in, so the inverse puts them back swapped.
    const size_t cr = cs ? r / 2 : r;
    const uint8_t* co = planes[2] + cr * cw;
    const uint8_t* cg = planes[3] + cr * cw;
    const unsigned shift = cll - 1;
    for (size_t x = 0; x < n; ++x) {
      const size_t cx = cs ? x / 2 : x;
      const int y = p1[x];
      const int o = static_cast<int8_t>(static_cast<uint8_t>(co[cx] << shift));
      const int g = static_cast<int8_t>(static_cast<uint8_t>(cg[cx] << shift));
      const int t = y - g;
      store<F>(d + 4 * x, clamp_byte(t - o), clamp_byte(y + g), clamp_byte(t + o),
               a != nullptr ? a[x] : 0xFF);
    }
  }
}

}  // namespace

Status PlanarDecoder::decode(std::span<const uint8_t> input, uint32_t width, uint32_t height,
                             const BitmapTarget& target) {
  if (width == 0 || height == 0) return malformed("empty bitmap");
  if (uint64_t{width} * height > kMaxPixels) return malformed("bitmap too large");
  if (!target.empty() &&
      (target.cols > width || target.row_end > height || target.height != height)) {
    return malformed("target does not match the bitmap");
  }
  if (input.empty()) return malformed("missing header");
  const uint8_t header = input[0];
  const unsigned cll = header & kCllMask;
  const bool cs = header & kChromaSubsampling;
  const bool rle = header & kRle;
  const bool alpha = !(header & kNoAlpha);
  if (cs && cll == 0) return malformed("chroma subsampling without colour loss");

  const size_t w = width;
  const size_t h = height;
  const size_t cw = cs ? (w + 1) / 2 : w;
  const size_t ch = cs ? (h + 1) / 2 : h;
  const size_t full = w * h;
  const size_t chroma = cw * ch;

  // Planes in stream order: alpha (when present), luma or red, two chroma or green and blue.
  const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  const size_t widths[4] = {w, w, cw, cw};
  const size_t heights[4] = {h, h, ch, ch};
  const uint8_t* src = input.data() + 1;
  size_t left = input.size() - 1;
  const int first = alpha ? 0 : 1;

  if (!rle) {
    const size_t need = (alpha ? full : 0) + full + 2 * chroma;
    if (left < need) return malformed("truncated planes");
    for (int i = first; i < 4; ++i) {
      planes[i] = src;
      src += widths[i] * heights[i];
    }
  } else {
    // Every row of every plane takes at least one control byte per 47 values.
    size_t min_bytes = 0;
    for (int i = first; i < 4; ++i) min_bytes += heights[i] * ((widths[i] + 46) / 47);
    if (left < min_bytes) return malformed("truncated planes");
    planes_.resize(2 * full + 2 * chroma);
    uint8_t* buf[4] = {planes_.data(), planes_.data() + full, planes_.data() + 2 * full,
                       planes_.data() + 2 * full + chroma};
    for (int i = first; i < 4; ++i) {
      TH_TRY(size_t used, rle_plane(src, left, buf[i], widths[i], heights[i]));
      src += used;
      left -= used;
      planes[i] = buf[i];
    }
  }

  if (target.empty()) return {};
  if (target.format == PixelFormat::Xrgb32) {
    compose<PixelFormat::Xrgb32>(planes, w, cw, cll, cs, alpha, target);
  } else {
    compose<PixelFormat::Rgba32>(planes, w, cw, cll, cs, alpha, target);
  }
  return {};
}

}  // namespace tarnhollow::rdp::codec
