#include "rdp/image.hpp"

#include <algorithm>
#include <cstring>

namespace tarnhollow::rdp {

DecodedImage new_decoded_image(PixelFormat format, uint16_t width, uint16_t height) {
  DecodedImage image;
  image.format = format;
  image.width = width;
  image.height = height;
  image.data.assign(size_t{width} * height * 4, 0);
  return image;
}

Rect BitmapTarget::covered() const {
  if (empty()) return {};
  uint32_t y0 = bottom_up ? top + (height - row_end) : top + row_begin;
  uint32_t y1 = y0 + (row_end - row_begin) - 1;
  return Rect{static_cast<uint16_t>(left), static_cast<uint16_t>(y0),
              static_cast<uint16_t>(left + cols - 1), static_cast<uint16_t>(y1)};
}

BitmapTarget bitmap_target(DecodedImage& image, Rect dest, uint32_t width, uint32_t height,
                           bool bottom_up) {
  BitmapTarget t;
  t.data = image.data.data();
  t.stride = image.stride();
  t.left = dest.left;
  t.top = dest.top;
  t.height = height;
  t.bottom_up = bottom_up;
  if (width == 0 || height == 0 || dest.left >= image.width || dest.top >= image.height ||
      dest.right < dest.left || dest.bottom < dest.top ||
      image.data.size() != size_t{image.width} * image.height * 4) {
    return t;
  }
  uint32_t right = std::min<uint32_t>({dest.right, image.width - 1u, dest.left + width - 1});
  uint32_t bottom = std::min<uint32_t>({dest.bottom, image.height - 1u, dest.top + height - 1});
  t.cols = right - dest.left + 1;
  uint32_t rows = bottom - dest.top + 1;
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
  const size_t right = std::min<size_t>(rect.right, width - 1);
  const size_t bottom = std::min<size_t>(rect.bottom, height - 1);
  if (rect.top > bottom || rect.left > right) return;
  const size_t n = right - rect.left + 1;
  for (size_t y = rect.top; y <= bottom; ++y) {
    const uint8_t* src = image.data.data() + (y * width + rect.left) * 4;
    uint32_t* dst = pixels.data() + y * width + rect.left;
    // Little-endian load of R,G,B,A gives 0xAABBGGRR; swapping R and B and dropping A is one
    // shuffle per pixel that the compiler vectorises.
    for (size_t x = 0; x < n; ++x) {
      uint32_t v;
      std::memcpy(&v, src + x * 4, 4);
      dst[x] = ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
    }
  }
}

}  // namespace tarnhollow::rdp
