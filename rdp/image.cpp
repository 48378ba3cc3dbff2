/*
 * Works out which part of a decoded bitmap is visible in an image, and copies rectangles of an
 * image into the window's frame. bitmap_target does the clipping once; the row pointers and the
 * covered rectangle of its result rely on those bounds. copy_rect_into_frame clips its own
 * rectangle, copies Xrgb32 pixels unchanged and sends Rgba32 pixels through a converter picked on
 * the first such call.
 */
#include "rdp/image.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnhollow::rdp {

static_assert(std::endian::native == std::endian::little, "pixel packing assumes little-endian");

namespace {

// R,G,B,A bytes loaded little-endian are 0xAABBGGRR; byte-swapped and shifted they become
// 0x00RRGGBB. Each copy takes the whole rectangle, so that a small one costs no call per row.
// `stride` is in pixels, the same for the image and the frame.
void rgba_to_xrgb_generic(const uint8_t* src, uint32_t* dst, size_t stride, size_t n, size_t rows) {
  for (size_t y = 0; y < rows; ++y, src += stride * 4, dst += stride) {
    for (size_t x = 0; x < n; ++x) {
      uint32_t v;
      // memcpy, because src is a byte pointer with no promised alignment for a uint32_t.
      std::memcpy(&v, src + x * 4, 4);
      // Bytes 11 22 33 44 load as 0x44332211, swap to 0x11223344 and shift to 0x00112233, which
      // drops the alpha.
      dst[x] = __builtin_bswap32(v) >> 8;
    }
  }
}

#if defined(__x86_64__)
// One byte shuffle per eight pixels, blue, green, red into place and zero above them; a row's
// last few pixels are a masked load and store.
__attribute__((target("avx2"))) void rgba_to_xrgb_avx2(const uint8_t* src, uint32_t* dst,
                                                       size_t stride, size_t n, size_t rows) {
  // An index with its top bit set, here -128, makes the shuffle write zero. The shuffle works
  // inside each 128-bit half, so both halves hold the same indices.
  const __m256i shuffle =
      _mm256_setr_epi8(2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128, 2, 1, 0,
                       -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128);
  // Lane i is all ones when i < n % 8. For n = 13 the first five lanes are on; the other three are
  // neither read nor written, which keeps the tail inside the row.
  const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n % 8)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (size_t y = 0; y < rows; ++y, src += stride * 4, dst += stride) {
    size_t x = 0;
    // A row of 45 pixels takes one round of 32, one of 8 and a masked tail of 5.
    for (; x + 32 <= n; x += 32) {
      const __m256i* s = reinterpret_cast<const __m256i*>(src + x * 4);
      __m256i* d = reinterpret_cast<__m256i*>(dst + x);
      __m256i a = _mm256_loadu_si256(s), b = _mm256_loadu_si256(s + 1);
      __m256i c = _mm256_loadu_si256(s + 2), e = _mm256_loadu_si256(s + 3);
      _mm256_storeu_si256(d, _mm256_shuffle_epi8(a, shuffle));
      _mm256_storeu_si256(d + 1, _mm256_shuffle_epi8(b, shuffle));
      _mm256_storeu_si256(d + 2, _mm256_shuffle_epi8(c, shuffle));
      _mm256_storeu_si256(d + 3, _mm256_shuffle_epi8(e, shuffle));
    }
    for (; x + 8 <= n; x += 8) {
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x * 4));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_shuffle_epi8(a, shuffle));
    }
    if (x < n) {
      __m256i a = _mm256_maskload_epi32(reinterpret_cast<const int*>(src + x * 4), tail);
      _mm256_maskstore_epi32(reinterpret_cast<int*>(dst + x), tail,
                             _mm256_shuffle_epi8(a, shuffle));
    }
  }
}
#endif

using RectCopy = void (*)(const uint8_t*, uint32_t*, size_t, size_t, size_t);

// The AVX2 version may run only on a processor that has those instructions, so the check has to
// come before its address is handed out.
RectCopy pick_rect_copy() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return rgba_to_xrgb_avx2;
#endif
  return rgba_to_xrgb_generic;
}

}  // namespace

DecodedImage new_decoded_image(PixelFormat format, uint16_t width, uint16_t height) {
  DecodedImage image;
  image.format = format;
  image.width = width;
  image.height = height;
  // Widened to size_t first, because the product of two 16-bit sizes and 4 can exceed an int.
  image.data.assign(size_t{width} * height * 4, 0);
  return image;
}

ImageView::ImageView(DecodedImage& image)
    : format(image.format), width(image.width), height(image.height), stride(image.stride()) {
  // On a size mismatch data stays null, and bitmap_target then gives an empty target.
  if (image.data.size() == size_t{image.width} * image.height * 4) data = image.data.data();
}

Rect BitmapTarget::covered() const {
  if (empty()) return {};
  // In a bottom-up bitmap the last visible stream row is the highest in the image. With height 10
  // and rows [4, 10) the cover runs from top to top + 5.
  uint32_t y0 = bottom_up ? top + (height - row_end) : top + row_begin;
  uint32_t y1 = y0 + (row_end - row_begin) - 1;
  return Rect{static_cast<uint16_t>(left), static_cast<uint16_t>(y0),
              static_cast<uint16_t>(left + cols - 1), static_cast<uint16_t>(y1)};
}

BitmapTarget bitmap_target(ImageView image, Rect dest, uint32_t width, uint32_t height,
                           bool bottom_up) {
  BitmapTarget t;
  t.format = image.format;
  t.data = image.data;
  t.stride = image.stride;
  t.left = dest.left;
  t.top = dest.top;
  t.height = height;
  t.bottom_up = bottom_up;
  // These exits leave cols at 0, which is what empty() tests.
  if (width == 0 || height == 0 || dest.left >= image.width || dest.top >= image.height ||
      dest.right < dest.left || dest.bottom < dest.top || image.data == nullptr ||
      image.stride < size_t{image.width} * 4) {
    return t;
  }
  // The edges are inclusive, hence the - 1 on each size. With dest 10 to 19, a bitmap 16 wide and
  // an image 1000 wide, right is min(19, 999, 25) = 19 and cols is 10.
  uint32_t right = std::min<uint32_t>({dest.right, image.width - 1u, dest.left + width - 1});
  uint32_t bottom = std::min<uint32_t>({dest.bottom, image.height - 1u, dest.top + height - 1});
  t.cols = right - dest.left + 1;
  uint32_t rows = bottom - dest.top + 1;
  // What is cut off lies at the bottom, and a bottom-up stream starts there, so the first stream
  // rows are skipped. With 6 of 8 rows visible the range is [2, 8), against [0, 6) for top-down.
  if (bottom_up) {
    t.row_begin = height - rows;
    t.row_end = height;
  } else {
    t.row_begin = 0;
    t.row_end = rows;
  }
  return t;
}

void copy_rect_into_frame(const DecodedImage& image, Rect rect, std::span<uint32_t> pixels) {
  const size_t width = image.width;
  const size_t height = image.height;
  if (width == 0 || height == 0 || pixels.size() != width * height ||
      image.data.size() < width * height * 4) {
    return;
  }
  // Both sizes are nonzero here, so the subtractions cannot wrap. A rectangle that starts beyond
  // the image, or is inverted, is dropped by the next test.
  const size_t right = std::min<size_t>(rect.right, width - 1);
  const size_t bottom = std::min<size_t>(rect.bottom, height - 1);
  if (rect.top > bottom || rect.left > right) return;
  const size_t n = right - rect.left + 1;
  const size_t rows = bottom - rect.top + 1;
  if (image.format == PixelFormat::Xrgb32) {
    const uint8_t* src = image.data.data() + (rect.top * width + rect.left) * 4;
    uint32_t* dst = pixels.data() + rect.top * width + rect.left;
    // Whole rows are one block of memory: one copy, however many rows.
    if (n == width) {
      // n can equal width only when rect.left is 0, so this copy starts at the first pixel of a
      // row.
      std::memcpy(dst, src, n * rows * 4);
      return;
    }
    for (size_t y = 0; y < rows; ++y, src += width * 4, dst += width) std::memcpy(dst, src, n * 4);
    return;
  }
  static const RectCopy rgba_to_xrgb = pick_rect_copy();
  rgba_to_xrgb(image.data.data() + (rect.top * width + rect.left) * 4,
               pixels.data() + rect.top * width + rect.left, width, n, rows);
}

}  // namespace tarnhollow::rdp
