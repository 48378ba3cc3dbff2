#include "rdp/codec/planar.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// A control byte's raw values (high nibble) and run length (low nibble, where 1 and 2 stand
// for runs of 16 + raw and 32 + raw without raw values).
struct Segment {
  uint8_t raw;
  uint8_t run;
};
constexpr std::array<Segment, 256> kSegments = [] {
  std::array<Segment, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    const unsigned run = c & 0x0F, raw = c >> 4;
    if (run == 1) {
      t[c] = {0, static_cast<uint8_t>(16 + raw)};
    } else if (run == 2) {
      t[c] = {0, static_cast<uint8_t>(32 + raw)};
    } else {
      t[c] = {static_cast<uint8_t>(raw), static_cast<uint8_t>(run)};
    }
  }
  return t;
}();

// Bytes a plane buffer holds past its last row: the row expansion below stores whole
// 16-byte blocks and may reach 16 bytes past a row's end (into the next row, not yet decoded).
constexpr size_t kPlaneSlack = 16;

// Writes `run` (at most 47) copies of `v` from `d` on, in whole 16-byte blocks: the first
// block even for an empty run, so that no branch depends on whether there is one. May reach
// 16 bytes past the run.
inline void fill_blocks(uint8_t* d, uint8_t v, size_t run) {
#if defined(__SSE2__)
  const __m128i block = _mm_set1_epi64x(static_cast<int64_t>(v * 0x0101010101010101ull));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), block);
  if (run > 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), block);
    if (run > 32) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), block);
  }
#else
  std::memset(d, v, run);
#endif
}

// 16 copies of v (a run of at most 15, and what later segments overwrite).
inline void fill16(uint8_t* d, uint8_t v) {
#if defined(__SSE2__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_set1_epi8(static_cast<char>(v)));
#else
  std::memset(d, v, 16);
#endif
}

// Turns n sign-magnitude deltas into values from those `w` bytes before them (the row above),
// 16 at a time: callers keep w at least 32 so that a block never reads what it writes.
void apply_deltas_generic(uint8_t* d, size_t w, size_t n) {
  const uint8_t* const above = d - w;
  size_t x = 0;
#if defined(__SSE2__)
  const __m128i low7 = _mm_set1_epi8(0x7F), one = _mm_set1_epi8(1);
  for (; x + 16 <= n; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + x));
    const __m128i magnitude = _mm_and_si128(_mm_srli_epi16(v, 1), low7);
    const __m128i negative = _mm_cmpeq_epi8(_mm_and_si128(v, one), one);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                     _mm_add_epi8(a, _mm_xor_si128(magnitude, negative)));
  }
#endif
  for (; x < n; ++x) d[x] = apply_delta(above[x], d[x]);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void apply_deltas_avx2(uint8_t* d, size_t w, size_t n) {
  const __m256i low7 = _mm256_set1_epi8(0x7F), one = _mm256_set1_epi8(1);
  size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + x));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d - w + x));
    const __m256i magnitude = _mm256_and_si256(_mm256_srli_epi16(v, 1), low7);
    const __m256i negative = _mm256_cmpeq_epi8(_mm256_and_si256(v, one), one);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x),
                        _mm256_add_epi8(a, _mm256_xor_si256(magnitude, negative)));
  }
  if (x < n) apply_deltas_generic(d + x, w, n - x);
}
#endif

using DeltaSpan = void (*)(uint8_t*, size_t, size_t);
DeltaSpan pick_deltas() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return apply_deltas_avx2;
#endif
  return apply_deltas_generic;
}
const DeltaSpan apply_deltas = pick_deltas();

// Rows after the first hold deltas from the row above. With rows a multiple of 32 bytes wide
// the plane is one span (each block's row above is complete before it and its loads match
// earlier stores); otherwise row by row.
void apply_plane_deltas(uint8_t* out, size_t w, size_t h) {
  if (h < 2) return;
  if (w % 32 == 0) {
    apply_deltas(out + w, w, w * (h - 1));
    return;
  }
  for (size_t y = 1; y < h; ++y) {
    if (w >= 32) {
      apply_deltas(out + y * w, w, w);
    } else {
      for (size_t x = 0; x < w; ++x)
        out[y * w + x] = apply_delta(out[(y - 1) * w + x], out[y * w + x]);
    }
  }
}

// After a segment of n values, the values left in its row: where the row ends, the next row
// begins (w left, its runs starting from zero). With conditional moves, written out because
// compilers make a branch of the plain form: rows end on a different segment each, so a branch
// here would be mispredicted about once a row.
inline void advance(size_t& room, size_t& last, size_t n, size_t w) {
#if defined(__x86_64__)
  const size_t zero = 0;
  asm("sub %[n], %[room]\n\t"
      "cmovz %[w], %[room]\n\t"
      "cmovz %[zero], %[last]"
      : [room] "+&r"(room), [last] "+r"(last)
      : [n] "r"(n), [w] "r"(w), [zero] "r"(zero)
      : "cc");
#else
  room -= n;
  if (room == 0) {
    room = w;
    last = 0;
  }
#endif
}

// A run of 16 or more without raw values.
inline bool long_run(uint8_t ctl) {
  return (ctl & 0x0F) - 1u < 2u;
}

// Decodes one run-length plane of w × h bytes into `out` (with kPlaneSlack bytes after it);
// returns the bytes consumed. Without `finish`, the deltas are left for the caller.
//
// The rows are one stream of segments, the end of each row followed by `room` (a segment may
// end a row, none may cross it). Each common kind of segment has a loop of its own that goes
// on while the kind repeats, so that its next control byte's place is known before the byte
// is read and one test tells whether the kind goes on.
Result<size_t> rle_plane(const uint8_t* src, size_t size, uint8_t* out, size_t w, size_t h,
                         bool finish) {
  const uint8_t* p = src;
  const uint8_t* const end = src + size;
  // A segment takes at most 16 bytes; before fast_end, 16 bytes can be read after its control
  // byte, and its raw values move as one 16-byte block (later segments overwrite the rest).
  const uint8_t* const fast_end = size > 16 ? end - 16 : src;
  uint8_t* o = out;
  uint8_t* const plane_end = out + w * h;
  size_t room = w;
  // What a run repeats: the last raw value of the row so far (zero before the first one).
  size_t last = 0;
  // The control byte with raw values or a short run that smooth content repeats (with its
  // counts), and the last one taken the general way.
  uint8_t prev = 0, candidate = 0;
  size_t prev_raw = 0, prev_run = 0;
  const auto more = [&] { return o < plane_end && p < fast_end; };
  while (o < plane_end) {
    if (p >= fast_end) {
      // Near the end of the input, exactly what is there.
      if (p >= end) return malformed("truncated plane");
      const uint8_t ctl = *p++;
      const size_t raw = kSegments[ctl].raw, run = kSegments[ctl].run;
      if (raw + run == 0) return malformed("empty segment");
      if (raw + run > room) return malformed("segment past the end of the row");
      if (static_cast<size_t>(end - p) < raw) return malformed("truncated plane");
      std::memcpy(o, p, raw);
      if (raw > 0) last = p[raw - 1];
      p += raw;
      fill_blocks(o + raw, static_cast<uint8_t>(last), run);
      o += raw + run;
      advance(room, last, raw + run, w);
      continue;
    }
    // Smooth content repeats a control byte.
    if (*p == prev) {
      if (prev_raw + prev_run == 0) return malformed("empty segment");
      do {
        if (prev_raw + prev_run > room) return malformed("segment past the end of the row");
        std::memcpy(o, p + 1, 16);
        // Read either way (the control byte itself when there are no raw values), so that
        // choosing needs no branch.
        const size_t final_raw = p[prev_raw];
        last = prev_raw > 0 ? final_raw : last;
        p += prev_raw + 1;
        fill16(o + prev_raw, static_cast<uint8_t>(last));
        o += prev_raw + prev_run;
        advance(room, last, prev_raw + prev_run, w);
      } while (more() && *p == prev);
      continue;
    }
    // Noisy content is almost all segments of 15 raw values.
    if (*p == 0xF0 && room >= 15) {
      do {
        std::memcpy(o, p + 1, 16);
        last = p[15];
        p += 16;
        o += 15;
        advance(room, last, 15, w);
      } while (more() && *p == 0xF0 && room >= 15);
      continue;
    }
    // Flat content is long runs.
    if (long_run(*p)) {
      do {
        const size_t n = kSegments[*p].run;
        if (n > room) return malformed("segment past the end of the row");
        fill_blocks(o, static_cast<uint8_t>(last), n);
        ++p;
        o += n;
        advance(room, last, n, w);
      } while (more() && long_run(*p));
      continue;
    }
    // Otherwise the next control byte's place waits on this one: its counts are worked out
    // from it without a table. A control byte taken this way twice in a row becomes the one
    // repeated, so that the odd segments where rows begin and end do not displace it.
    const size_t raw = *p >> 4, run = *p & 0x0F;
    if (*p == candidate) {
      prev = *p;
      prev_raw = raw;
      prev_run = run;
    }
    candidate = *p;
    // One test for both: an empty segment wraps around.
    if (raw + run - 1 >= room) {
      if (raw + run == 0) return malformed("empty segment");
      return malformed("segment past the end of the row");
    }
    std::memcpy(o, p + 1, 16);
    const size_t final_raw = p[raw];
    last = raw > 0 ? final_raw : last;
    p += raw + 1;
    fill16(o + raw, static_cast<uint8_t>(last));
    o += raw + run;
    advance(room, last, raw + run, w);
  }
  // Deltas are applied once the whole plane is expanded: a row's 16-byte loads right after
  // its overlapping block stores would stall.
  if (finish) apply_plane_deltas(out, w, h);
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

// Interleaves byte rows into n pixels of four bytes in memory order q0, q1, q2, q3 (or
// `fill` in place of q3 without it).
template <bool kFourth>
void interleave_generic(const uint8_t* q0, const uint8_t* q1, const uint8_t* q2, const uint8_t* q3,
                        uint8_t fill, uint8_t* d, size_t n) {
  size_t x = 0;
#if defined(__SSE2__)
  const __m128i fixed = _mm_set1_epi8(static_cast<char>(fill));
  for (; x + 16 <= n; x += 16) {
    const auto load = [x](const uint8_t* q) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + x));
    };
    const __m128i c3 = kFourth ? load(q3) : fixed;
    const __m128i lo01 = _mm_unpacklo_epi8(load(q0), load(q1));
    const __m128i hi01 = _mm_unpackhi_epi8(load(q0), load(q1));
    const __m128i lo23 = _mm_unpacklo_epi8(load(q2), c3);
    const __m128i hi23 = _mm_unpackhi_epi8(load(q2), c3);
    __m128i* out = reinterpret_cast<__m128i*>(d + 4 * x);
    _mm_storeu_si128(out, _mm_unpacklo_epi16(lo01, lo23));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(lo01, lo23));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(hi01, hi23));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(hi01, hi23));
  }
#endif
  for (; x < n; ++x) {
    const uint32_t px =
        q0[x] | (q1[x] << 8) | (q2[x] << 16) | uint32_t{kFourth ? q3[x] : fill} << 24;
    std::memcpy(d + 4 * x, &px, 4);
  }
}

#if defined(__x86_64__)
// 32 pixels from four registers of bytes: unpacking works within 128-bit halves, so the halves
// of the four results are put back in order on the way out.
__attribute__((target("avx2"))) inline void store_pixels32(uint8_t* d, __m256i c0, __m256i c1,
                                                           __m256i c2, __m256i c3) {
  const __m256i lo01 = _mm256_unpacklo_epi8(c0, c1), hi01 = _mm256_unpackhi_epi8(c0, c1);
  const __m256i lo23 = _mm256_unpacklo_epi8(c2, c3), hi23 = _mm256_unpackhi_epi8(c2, c3);
  // Pixels 0-3 and 16-19, 4-7 and 20-23, 8-11 and 24-27, 12-15 and 28-31.
  const __m256i a = _mm256_unpacklo_epi16(lo01, lo23), b = _mm256_unpackhi_epi16(lo01, lo23);
  const __m256i c = _mm256_unpacklo_epi16(hi01, hi23), e = _mm256_unpackhi_epi16(hi01, hi23);
  __m256i* out = reinterpret_cast<__m256i*>(d);
  _mm256_storeu_si256(out, _mm256_permute2x128_si256(a, b, 0x20));
  _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(c, e, 0x20));
  _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(a, b, 0x31));
  _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(c, e, 0x31));
}

// The same as interleave_generic, 32 pixels at a time.
template <bool kFourth>
__attribute__((target("avx2"))) void interleave_avx2(const uint8_t* q0, const uint8_t* q1,
                                                     const uint8_t* q2, const uint8_t* q3,
                                                     uint8_t fill, uint8_t* d, size_t n) {
  const __m256i fixed = _mm256_set1_epi8(static_cast<char>(fill));
  size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256i c3 = fixed;
    if constexpr (kFourth) c3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q3 + x));
    store_pixels32(d + 4 * x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q0 + x)),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q1 + x)),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q2 + x)), c3);
  }
  if (x < n)
    interleave_generic<kFourth>(q0 + x, q1 + x, q2 + x, kFourth ? q3 + x : nullptr, fill, d + 4 * x,
                                n - x);
}
#endif

using Interleave = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t,
                            uint8_t*, size_t);
template <bool kFourth>
Interleave pick_interleave() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return interleave_avx2<kFourth>;
#endif
  return interleave_generic<kFourth>;
}
const Interleave interleave3 = pick_interleave<false>();
const Interleave interleave4 = pick_interleave<true>();

// Three run-length planes whose deltas are still to be applied, drawn without alpha: each row
// is finished and its pixels written in one pass, in memory order q0, q1, q2, `fill`.
void finish_rows_generic(uint8_t* const q[3], size_t w, uint8_t fill, const BitmapTarget& t) {
  for (uint32_t r = 0; r < t.row_end; ++r) {
    if (r > 0)
      for (int k = 0; k < 3; ++k) apply_deltas(q[k] + r * w, w, w);
    if (r >= t.row_begin)
      interleave3(q[0] + r * w, q[1] + r * w, q[2] + r * w, nullptr, fill, t.row(r), t.cols);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i load32(const uint8_t* s) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
}

__attribute__((target("avx2"))) inline __m256i add_delta32(__m256i above, __m256i v) {
  const __m256i magnitude = _mm256_and_si256(_mm256_srli_epi16(v, 1), _mm256_set1_epi8(0x7F));
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i negative = _mm256_cmpeq_epi8(_mm256_and_si256(v, one), one);
  return _mm256_add_epi8(above, _mm256_xor_si256(magnitude, negative));
}

// The same, 32 columns at a time down the rows: each block's row above stays in a register,
// and the finished values go into pixels from there (the planes are not read again, so they
// are not written back). Columns no pixel shows are skipped.
__attribute__((target("avx2"))) void finish_rows_avx2(uint8_t* const q[3], size_t w, uint8_t fill,
                                                      const BitmapTarget& t) {
  const __m256i fixed = _mm256_set1_epi8(static_cast<char>(fill));
  const size_t n = t.cols, blocks = w / 32 * 32;
  for (size_t x = 0; x < blocks && x < n; x += 32) {
    __m256i v[3] = {load32(q[0] + x), load32(q[1] + x), load32(q[2] + x)};
    for (uint32_t r = 0; r < t.row_end; ++r) {
      if (r > 0)
        for (int k = 0; k < 3; ++k) v[k] = add_delta32(v[k], load32(q[k] + r * w + x));
      if (r < t.row_begin) continue;
      uint8_t* const d = t.row(r) + 4 * x;
      if (x + 32 <= n) {
        store_pixels32(d, v[0], v[1], v[2], fixed);
      } else {
        alignas(32) uint8_t part[3][32];
        for (int k = 0; k < 3; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(part[k]), v[k]);
        interleave_generic<false>(part[0], part[1], part[2], nullptr, fill, d, n - x);
      }
    }
  }
  // Columns past the last whole block, row by row.
  if (blocks >= n) return;
  for (uint32_t r = 0; r < t.row_end; ++r) {
    uint8_t* const c[3] = {q[0] + r * w, q[1] + r * w, q[2] + r * w};
    if (r > 0)
      for (int k = 0; k < 3; ++k)
        for (size_t i = blocks; i < w; ++i) c[k][i] = apply_delta((c[k] - w)[i], c[k][i]);
    if (r >= t.row_begin)
      interleave_generic<false>(c[0] + blocks, c[1] + blocks, c[2] + blocks, nullptr, fill,
                                t.row(r) + 4 * blocks, n - blocks);
  }
}
#endif

using FinishRows = void (*)(uint8_t* const[3], size_t, uint8_t, const BitmapTarget&);
FinishRows pick_finish_rows() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return finish_rows_avx2;
#endif
  return finish_rows_generic;
}
const FinishRows finish_rows = pick_finish_rows();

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
      if constexpr (F == PixelFormat::Xrgb32) {
        interleave3(p3, p2, p1, nullptr, 0, d, n);
      } else if (a != nullptr) {
        interleave4(p1, p2, p3, a, 0, d, n);
      } else {
        interleave3(p1, p2, p3, nullptr, 0xFF, d, n);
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
    planes_.resize(2 * full + 2 * chroma + kPlaneSlack);
    uint8_t* buf[4] = {planes_.data(), planes_.data() + full, planes_.data() + 2 * full,
                       planes_.data() + 2 * full + chroma};
    // Colour without colour loss drawn without alpha is finished row by row as it is drawn.
    const bool xrgb = target.format == PixelFormat::Xrgb32;
    const bool finish_drawing = !target.empty() && cll == 0 && (xrgb || !alpha);
    for (int i = first; i < 4; ++i) {
      // Alpha in the window's layout is only checked; colour finished while drawing is left.
      const bool finish = !target.empty() && (i == 0 ? !xrgb : !finish_drawing);
      TH_TRY(size_t used, rle_plane(src, left, buf[i], widths[i], heights[i], finish));
      src += used;
      left -= used;
      planes[i] = buf[i];
    }
    if (finish_drawing) {
      uint8_t* const order[3] = {xrgb ? buf[3] : buf[1], buf[2], xrgb ? buf[1] : buf[3]};
      finish_rows(order, w, xrgb ? 0 : 0xFF, target);
      return {};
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
