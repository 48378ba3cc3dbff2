/*
 * Expands a run-length stream into native pixels in `scratch_`, then converts the wanted rows and
 * columns into the target's 32-bit format. `decode` checks the target's shape and hands the stream
 * to `decode_native`, which bounds the size, sizes `scratch_` and runs the `rle_decode` built for
 * the pixel width. Only when the whole stream has decoded does `convert_rows` touch the target.
 * Later orders refer back to the row above in the same buffer, so pixels have to be produced
 * strictly in stream order.
 */
#include "rdp/codec/interleaved.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string>

namespace tarnhollow::rdp::codec {

// Raw pixel runs are copied straight into native integers, and `convert_rows` reads those integers
// back as low-byte-first bytes; both need this byte order.
static_assert(std::endian::native == std::endian::little, "pixel packing assumes little-endian");

namespace {

// Order codes of the run-length stream.
enum : uint32_t {
  // Codes 0x0 to 0x4 come from the header's top three bits, 0xC to 0xE from its top four, and 0xF0
  // upwards are the whole byte. The ranges do not meet, so one switch serves all three header
  // forms.
  kBgRun = 0x0,
  kFgRun = 0x1,
  kFgBgImage = 0x2,
  kColorRun = 0x3,
  kColorImage = 0x4,
  kLiteSetFgFgRun = 0xC,
  kLiteSetFgFgBgImage = 0xD,
  kLiteDitheredRun = 0xE,
  kMegaBgRun = 0xF0,
  kMegaFgRun = 0xF1,
  kMegaFgBgImage = 0xF2,
  kMegaColorRun = 0xF3,
  kMegaColorImage = 0xF4,
  kMegaSetFgRun = 0xF6,
  kMegaSetFgBgImage = 0xF7,
  kMegaDitheredRun = 0xF8,
  kSpecialFgBg1 = 0xF9,
  kSpecialFgBg2 = 0xFA,
  kSpecialWhite = 0xFD,
  kSpecialBlack = 0xFE,
};

// Larger bitmaps than a whole 8192 × 8192 desktop are refused.
constexpr size_t kMaxPixels = size_t{8192} * 8192;

Unexpected<Error> malformed(const char* what) {
  return fail(std::string("interleaved bitmap: ") + what);
}

// `T` may be wider than the `kBytes` read: a 24-bit pixel takes three stream bytes and lands in a
// `uint32_t` with its top byte zero.
template <class T, int kBytes>
inline T load_pixel(const uint8_t* p) {
  if constexpr (kBytes == 1) {
    return p[0];
  } else if constexpr (kBytes == 2) {
    return static_cast<T>(p[0] | (p[1] << 8));
  } else {
    return static_cast<T>(p[0] | (p[1] << 8) | (uint32_t{p[2]} << 16));
  }
}

// Writes `n` pixels of a foreground/background mask (bit set: foreground) starting at `out`.
template <class T>
inline void fgbg_first_line(T* out, uint32_t mask, int n, T fg) {
  // The row above the first counts as black, so the XOR of `fgbg` shrinks to the foreground or
  // zero. Bit 0 is the leftmost pixel.
  for (int i = 0; i < n; ++i) out[i] = (mask >> i) & 1 ? fg : T{0};
}
// Goes strictly left to right: in a bitmap narrower than `n`, `above[i]` can be a pixel this same
// call has just written.
template <class T>
inline void fgbg(T* out, const T* above, uint32_t mask, int n, T fg) {
  for (int i = 0; i < n; ++i) out[i] = above[i] ^ ((mask >> i) & 1 ? fg : T{0});
}

// The length of a run whose header keeps it in `bits`: `bits` times `scale`, or, where `bits`
// is zero, the next byte plus `bias`. False when that byte is missing.
inline bool short_run_length(uint32_t bits, size_t bias, size_t scale, const uint8_t*& src,
                             const uint8_t* end, size_t& run) {
  // Header 0x65 is a colour run with `bits` 5, so 5 pixels. With `bits` 0 and a next byte of 10, a
  // bias of 32 gives 42. Mask orders scale by 8, so 3 means 24 pixels, while their zero form
  // reaches any length from 1 to 256.
  if (bits != 0) {
    run = bits * scale;
    return true;
  }
  if (src >= end) return false;
  run = size_t{*src++} + bias;
  return true;
}

// `out` must hold `total` pixels. `pos` counts the pixels written and never exceeds `total`,
// because each order compares its length with `room` before it writes. Once `first_line` is false,
// `pos` is at least `width`, so `dst - width` stays inside the buffer. `white` is also the
// foreground until an order sets another.
template <class T, int kBytes>
Status rle_decode(const uint8_t* src, size_t size, T* out, size_t width, size_t total, T white) {
  const uint8_t* const end = src + size;
  size_t pos = 0;
  T fg = white;
  bool insert_fg = false;
  bool first_line = true;

  while (src < end) {
    // Tested only between orders, so an order that starts in the first row treats all its pixels
    // as first-row ones, even those past the row's end. With width 10 and `pos` 8, a background
    // run of 5 writes five zeros. Clearing `insert_fg` means a background run that opens the later
    // rows gets no extra foreground pixel.
    if (first_line && pos >= width) {
      first_line = false;
      insert_fg = false;
    }
    const uint32_t hdr = *src++;
    uint32_t code;
    // For example, 0x65 gives 0x3, 0xC5 gives 0xC, and 0xF3 stays whole.
    if ((hdr & 0xC0) != 0xC0)
      code = hdr >> 5;
    else if ((hdr & 0xF0) == 0xF0)
      code = hdr;
    else
      code = hdr >> 4;

    size_t run = 0;
    switch (code) {
      case kBgRun:
      case kFgRun:
      case kColorRun:
      case kColorImage:
        if (!short_run_length(hdr & 0x1F, 32, 1, src, end, run))
          return malformed("truncated run length");
        break;
      case kFgBgImage:
        if (!short_run_length(hdr & 0x1F, 1, 8, src, end, run))
          return malformed("truncated run length");
        break;
      case kLiteSetFgFgRun:
      case kLiteDitheredRun:
        if (!short_run_length(hdr & 0x0F, 16, 1, src, end, run))
          return malformed("truncated run length");
        break;
      case kLiteSetFgFgBgImage:
        if (!short_run_length(hdr & 0x0F, 1, 8, src, end, run))
          return malformed("truncated run length");
        break;
      case kMegaBgRun:
      case kMegaFgRun:
      case kMegaFgBgImage:
      case kMegaColorRun:
      case kMegaColorImage:
      case kMegaSetFgRun:
      case kMegaSetFgBgImage:
      case kMegaDitheredRun:
        // The length is 16 bits, low byte first, with no bias or scale, even for the mask orders.
        // Zero is accepted and usually draws nothing.
        if (end - src < 2) return malformed("truncated run length");
        run = size_t{src[0]} | (size_t{src[1]} << 8);
        src += 2;
        break;
      // These have fixed sizes, eight pixels or one, and carry no length.
      case kSpecialFgBg1:
      case kSpecialFgBg2:
      case kSpecialWhite:
      case kSpecialBlack:
        break;
      // Reached by headers 0xA0 to 0xBF (code 5) and by 0xF5, 0xFB, 0xFC and 0xFF. As they end
      // here, the second switch needs no default.
      default:
        return malformed("unknown order");
    }

    const size_t room = total - pos;
    T* dst = out + pos;
    switch (code) {
      case kBgRun:
      case kMegaBgRun: {
        if (run > room) return malformed("run past the end of the bitmap");
        if (insert_fg) {
          // Two background runs in a row: the first pixel of the second is a foreground one.
          if (run == 0) return malformed("empty run after a background run");
          *dst = first_line ? fg : static_cast<T>(dst[-static_cast<ptrdiff_t>(width)] ^ fg);
          // The inserted pixel is part of the run's length: a run of 5 draws one foreground pixel
          // and four background ones.
          ++dst;
          --run;
        }
        if (first_line) {
          std::memset(dst, 0, run * sizeof(T));
          dst += run;
        } else {
          // The source may overlap what is being written when a run spans more than a row.
          const T* above = dst - width;
          // Copying at most `width` pixels at a time keeps each `memcpy` free of overlap. With
          // width 10, a run of 25 copies 10, 10 and 5, the second piece reading what the first
          // wrote.
          while (run > 0) {
            size_t n = run < width ? run : width;
            std::memcpy(dst, above, n * sizeof(T));
            dst += n;
            above += n;
            run -= n;
          }
        }
        pos = static_cast<size_t>(dst - out);
        // `continue` skips the reset at the foot of the loop, so the flag survives to the next
        // order.
        insert_fg = true;
        continue;
      }
      case kFgRun:
      case kMegaFgRun:
      case kLiteSetFgFgRun:
      case kMegaSetFgRun: {
        // The new colour stays in `fg` for later orders too, until another order sets it.
        if (code == kLiteSetFgFgRun || code == kMegaSetFgRun) {
          if (end - src < kBytes) return malformed("truncated pixel");
          fg = load_pixel<T, kBytes>(src);
          src += kBytes;
        }
        if (run > room) return malformed("run past the end of the bitmap");
        if (first_line) {
          for (size_t i = 0; i < run; ++i) dst[i] = fg;
        } else {
          const T* above = dst - width;
          // Ascending order matters when the run exceeds a row, as it then reads its own output:
          // over a black row, successive rows come out as `fg`, black, `fg`.
          for (size_t i = 0; i < run; ++i) dst[i] = static_cast<T>(above[i] ^ fg);
        }
        pos += run;
        break;
      }
      case kLiteDitheredRun:
      case kMegaDitheredRun: {
        if (end - src < 2 * kBytes) return malformed("truncated pixel");
        const T a = load_pixel<T, kBytes>(src);
        const T b = load_pixel<T, kBytes>(src + kBytes);
        src += 2 * kBytes;
        // `run` counts pairs here, so it is held against half the room: 7 free pixels admit 3
        // pairs.
        if (run > room / 2) return malformed("run past the end of the bitmap");
        for (size_t i = 0; i < run; ++i) {
          dst[2 * i] = a;
          dst[2 * i + 1] = b;
        }
        pos += 2 * run;
        break;
      }
      case kColorRun:
      case kMegaColorRun: {
        if (end - src < kBytes) return malformed("truncated pixel");
        // Kept apart from `fg`, which a colour run leaves as it was.
        const T v = load_pixel<T, kBytes>(src);
        src += kBytes;
        if (run > room) return malformed("run past the end of the bitmap");
        for (size_t i = 0; i < run; ++i) dst[i] = v;
        pos += run;
        break;
      }
      case kFgBgImage:
      case kMegaFgBgImage:
      case kLiteSetFgFgBgImage:
      case kMegaSetFgBgImage: {
        if (code == kLiteSetFgFgBgImage || code == kMegaSetFgBgImage) {
          if (end - src < kBytes) return malformed("truncated pixel");
          fg = load_pixel<T, kBytes>(src);
          src += kBytes;
        }
        if (run > room) return malformed("run past the end of the bitmap");
        // Rounded up: 12 pixels take two mask bytes, and the upper four bits of the second are
        // ignored. Checking them all at once lets the loops below read without further tests.
        const size_t mask_bytes = (run + 7) / 8;
        if (static_cast<size_t>(end - src) < mask_bytes) return malformed("truncated mask");
        size_t left = run;
        if (first_line) {
          while (left >= 8) {
            fgbg_first_line(dst, *src++, 8, fg);
            dst += 8;
            left -= 8;
          }
          if (left > 0) fgbg_first_line(dst, *src++, static_cast<int>(left), fg);
        } else {
          while (left >= 8) {
            fgbg(dst, dst - width, *src++, 8, fg);
            dst += 8;
            left -= 8;
          }
          if (left > 0) fgbg(dst, dst - width, *src++, static_cast<int>(left), fg);
        }
        pos += run;
        break;
      }
      case kColorImage:
      case kMegaColorImage: {
        if (run > room) return malformed("run past the end of the bitmap");
        // Counts whole pixels left in the stream: 10 bytes hold three 24-bit pixels.
        if (static_cast<size_t>(end - src) / kBytes < run) return malformed("truncated pixels");
        // 8- and 16-bit pixels have the same bytes in the stream as in memory; 24-bit ones must be
        // widened one by one.
        if constexpr (kBytes == sizeof(T)) {
          std::memcpy(dst, src, run * sizeof(T));
        } else {
          for (size_t i = 0; i < run; ++i) dst[i] = load_pixel<T, kBytes>(src + i * kBytes);
        }
        src += run * kBytes;
        pos += run;
        break;
      }
      case kSpecialFgBg1:
      case kSpecialFgBg2: {
        if (room < 8) return malformed("run past the end of the bitmap");
        // With the low bit leftmost, 0x03 marks the first two of the eight pixels and 0x05 the
        // first and third.
        const uint32_t mask = code == kSpecialFgBg1 ? 0x03 : 0x05;
        if (first_line)
          fgbg_first_line(dst, mask, 8, fg);
        else
          fgbg(dst, dst - width, mask, 8, fg);
        pos += 8;
        break;
      }
      case kSpecialWhite:
      case kSpecialBlack:
        if (room < 1) return malformed("run past the end of the bitmap");
        *dst = code == kSpecialWhite ? white : T{0};
        pos += 1;
        break;
    }
    // Any order other than a background run breaks the pairing, so the next background run starts
    // plain.
    insert_fg = false;
  }
  // Overruns have failed already, so a mismatch here means the stream ended early. An empty stream
  // fails here as well.
  if (pos != total) return malformed("stream does not fill the bitmap");
  return {};
}

// Repeats the top bits in the gap below, so the full range is reached: 0 stays 0, 16 becomes 132
// and 31 becomes 255. `v` must be below 32.
inline uint32_t expand5(uint32_t v) {
  return (v << 3) | (v >> 2);
}
// The same for six bits: 32 becomes 130 and 63 becomes 255.
inline uint32_t expand6(uint32_t v) {
  return (v << 2) | (v >> 4);
}

}  // namespace

Palette default_palette() {
  Palette p;
  // Alpha is set to 0xFF, so entry 0x80 is 0xFF808080.
  for (uint32_t i = 0; i < 256; ++i) p.entries[i] = i | (i << 8) | (i << 16) | 0xFF000000u;
  return p;
}

namespace {

// Red, green, blue, alpha bytes packed as the palette holds them, to the target's layout.
template <PixelFormat F>
inline uint32_t from_rgba(uint32_t px) {
  if constexpr (F == PixelFormat::Xrgb32) {
    // Swaps red and blue and drops alpha: 0xFF332211 becomes 0x00112233.
    return ((px & 0xFFu) << 16) | (px & 0xFF00u) | ((px >> 16) & 0xFFu);
  } else {
    return px;
  }
}

// Each channel must already fit in eight bits, or it would spill into its neighbour. Red 0x11,
// green 0x22, blue 0x33 give 0x00112233 for Xrgb32 and 0xFF332211 otherwise.
template <PixelFormat F>
inline uint32_t pack(uint32_t r, uint32_t g, uint32_t b) {
  if constexpr (F == PixelFormat::Xrgb32) {
    return b | (g << 8) | (r << 16);
  } else {
    return r | (g << 8) | (b << 16) | 0xFF000000u;
  }
}

template <PixelFormat F>
void convert_rows_as(const uint8_t* src, size_t src_stride, SourceLayout layout,
                     const Palette& palette, const BitmapTarget& target) {
  const size_t n = target.cols;
  // Filled for Palette8 only; the other layouts never read it. Converting the palette once leaves
  // one lookup per pixel, and 256 entries cover every index a byte can hold.
  std::array<uint32_t, 256> colours;
  if (layout == SourceLayout::Palette8)
    for (size_t i = 0; i < colours.size(); ++i) colours[i] = from_rgba<F>(palette.entries[i]);
  for (uint32_t r = target.row_begin; r < target.row_end; ++r) {
    const uint8_t* s = src + size_t{r} * src_stride;
    uint8_t* d8 = target.row(r);
    switch (layout) {
      case SourceLayout::Palette8:
        for (size_t x = 0; x < n; ++x) std::memcpy(d8 + 4 * x, &colours[s[x]], 4);
        break;
      case SourceLayout::Rgb555:
        for (size_t x = 0; x < n; ++x) {
          // Bit 15 falls outside all three masks and is ignored; 0x7C00 gives red 255 with green
          // and blue 0.
          uint32_t v = s[2 * x] | (uint32_t{s[2 * x + 1]} << 8);
          uint32_t px =
              pack<F>(expand5((v >> 10) & 0x1F), expand5((v >> 5) & 0x1F), expand5(v & 0x1F));
          std::memcpy(d8 + 4 * x, &px, 4);
        }
        break;
      case SourceLayout::Rgb565:
        for (size_t x = 0; x < n; ++x) {
          // Green has six bits here, so it needs `expand6`; 0x07E0 gives green 255 alone.
          uint32_t v = s[2 * x] | (uint32_t{s[2 * x + 1]} << 8);
          uint32_t px =
              pack<F>(expand5((v >> 11) & 0x1F), expand6((v >> 5) & 0x3F), expand5(v & 0x1F));
          std::memcpy(d8 + 4 * x, &px, 4);
        }
        break;
      case SourceLayout::Bgr24:
        for (size_t x = 0; x < n; ++x) {
          const uint8_t* p = s + 3 * x;
          uint32_t px = pack<F>(p[2], p[1], p[0]);
          std::memcpy(d8 + 4 * x, &px, 4);
        }
        break;
      case SourceLayout::Bgrx32:
        for (size_t x = 0; x < n; ++x) {
          uint32_t v;
          std::memcpy(&v, s + 4 * x, 4);
          // The fourth source byte is discarded; `pack` supplies the top byte.
          uint32_t px = pack<F>((v >> 16) & 0xFFu, (v >> 8) & 0xFFu, v & 0xFFu);
          std::memcpy(d8 + 4 * x, &px, 4);
        }
        break;
    }
  }
}

}  // namespace

void convert_rows(const uint8_t* src, size_t src_stride, SourceLayout layout,
                  const Palette& palette, const BitmapTarget& target) {
  if (target.empty()) return;
  // The format is settled once here, so the pixel loops carry no test for it.
  if (target.format == PixelFormat::Xrgb32) {
    convert_rows_as<PixelFormat::Xrgb32>(src, src_stride, layout, palette, target);
  } else {
    convert_rows_as<PixelFormat::Rgba32>(src, src_stride, layout, palette, target);
  }
}

Status InterleavedDecoder::decode_native(std::span<const uint8_t> input, uint32_t width,
                                         uint32_t height, uint32_t bpp) {
  const size_t total = size_t{width} * height;
  // Also ensures that `rle_decode` runs with a width of at least 1.
  if (total == 0) return malformed("empty bitmap");
  // No order yields more than 26214 pixels a byte (a dithered mega run of 8-bit pixels: five
  // bytes for 131070), so an absurd size is refused before anything is allocated.
  if (width > 0xFFFF || height > 0xFFFF || total > kMaxPixels || total / 32768 > input.size()) {
    return malformed("bitmap too large");
  }
  switch (bpp) {
    case 8:
      // The vector keeps its capacity between calls. Old pixels may remain after the resize, but
      // success means every one was overwritten; after a failure `native()` can show a partly
      // decoded bitmap.
      scratch_.resize(total);
      return rle_decode<uint8_t, 1>(input.data(), input.size(), scratch_.data(), width, total,
                                    0xFF);
    case 15:
    case 16:
      scratch_.resize(total * 2);
      // Both depths use two-byte pixels and the same orders; only white differs, as 15-bit pixels
      // leave the top bit clear.
      return rle_decode<uint16_t, 2>(input.data(), input.size(),
                                     reinterpret_cast<uint16_t*>(scratch_.data()), width, total,
                                     bpp == 15 ? 0x7FFF : 0xFFFF);
    case 24:
      scratch_.resize(total * 4);
      return rle_decode<uint32_t, 3>(input.data(), input.size(),
                                     reinterpret_cast<uint32_t*>(scratch_.data()), width, total,
                                     0xFFFFFF);
    default:
      return malformed("unsupported colour depth");
  }
}

Status InterleavedDecoder::decode(std::span<const uint8_t> input, uint32_t width, uint32_t height,
                                  uint32_t bpp, const Palette& palette,
                                  const BitmapTarget& target) {
  // The target may show fewer columns or rows than the bitmap has, but its full height must match.
  // An empty target passes: the stream is still decoded and its errors reported, though nothing is
  // drawn.
  if (!target.empty() &&
      (target.cols > width || target.row_end > height || target.height != height)) {
    return malformed("target does not match the bitmap");
  }
  TH_TRY_VOID(decode_native(input, width, height, bpp));
  switch (bpp) {
    case 8:
      // Rows in `scratch_` follow each other without padding, so the stride is the width times the
      // native pixel size.
      convert_rows(scratch_.data(), width, SourceLayout::Palette8, palette, target);
      break;
    case 15:
      convert_rows(scratch_.data(), size_t{width} * 2, SourceLayout::Rgb555, palette, target);
      break;
    case 16:
      convert_rows(scratch_.data(), size_t{width} * 2, SourceLayout::Rgb565, palette, target);
      break;
    // Only 24 bits gets here, since `decode_native` has refused other depths. Its pixels were
    // widened to four bytes, blue first, hence Bgrx32 and not Bgr24.
    default:
      convert_rows(scratch_.data(), size_t{width} * 4, SourceLayout::Bgrx32, palette, target);
      break;
  }
  return {};
}

}  // namespace tarnhollow::rdp::codec
