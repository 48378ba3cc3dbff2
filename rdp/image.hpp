// The decoded desktop image that bitmap updates are drawn into, and the copy of its rectangles
// into the window's 0x00RRGGBB frame. Bitmaps can also be drawn straight into pixels held
// elsewhere (the window's own buffer), in the window's pixel layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnhollow::rdp {

enum class PixelFormat : uint8_t {
  // Four bytes per pixel: red, green, blue, alpha in memory order.
  Rgba32,
  // One little-endian 0x00RRGGBB per pixel (blue, green, red, zero in memory order): what the
  // window presents, so pixels decoded in it need no conversion.
  Xrgb32,
};

// Width × height pixels of 4 bytes each, row-major, no padding between rows.
struct DecodedImage {
  PixelFormat format = PixelFormat::Rgba32;
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint8_t> data;

  size_t stride() const { return size_t{width} * 4; }
};

DecodedImage new_decoded_image(PixelFormat format, uint16_t width, uint16_t height);

// Where bitmaps are drawn: width × height pixels of 4 bytes, `stride` bytes from one row to the
// next, owned by someone else. No pixels (nothing is drawn) when `data` is null.
struct ImageView {
  PixelFormat format = PixelFormat::Rgba32;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t* data = nullptr;
  size_t stride = 0;

  ImageView() = default;
  ImageView(PixelFormat f, uint16_t w, uint16_t h, uint8_t* pixels, size_t row_bytes)
      : format(f), width(w), height(h), data(pixels), stride(row_bytes) {}
  // The image's own pixels; none when its buffer does not hold width × height of them.
  ImageView(DecodedImage& image);  // NOLINT(google-explicit-constructor): an image is a view
};

// Inclusive rectangle.
struct Rect {
  uint16_t left = 0;
  uint16_t top = 0;
  uint16_t right = 0;
  uint16_t bottom = 0;
};

// Where the rows of a decoded bitmap land in an image. A bitmap of `width` × `height` pixels
// is placed at (left, top); its rows arrive in stream order, bottom-up for bitmap updates. Only
// columns [0, cols) and stream rows [row_begin, row_end) are visible: the rest falls outside
// the destination rectangle or the image and is dropped.
struct BitmapTarget {
  PixelFormat format = PixelFormat::Rgba32;
  uint8_t* data = nullptr;
  size_t stride = 0;
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t height = 0;
  bool bottom_up = true;
  uint32_t cols = 0;
  uint32_t row_begin = 0;
  uint32_t row_end = 0;

  bool empty() const { return cols == 0 || row_begin >= row_end; }
  // The first visible pixel of stream row `r` (row_begin <= r < row_end).
  uint8_t* row(uint32_t r) const {
    uint32_t y = bottom_up ? top + (height - 1 - r) : top + r;
    return data + size_t{y} * stride + size_t{left} * 4;
  }
  // The part of the image that the visible pixels cover.
  Rect covered() const;
};

// Places a width × height bitmap at dest.left/top, showing at most the destination rectangle
// `dest` (inclusive), clipped to the image.
BitmapTarget bitmap_target(ImageView image, Rect dest, uint32_t width, uint32_t height,
                           bool bottom_up = true);

// Copies one rectangle of the image into `pixels` (width × height values 0x00RRGGBB). Does
// nothing when the pixel count does not match the image or the image is empty; the rectangle
// is cut at the image's right and bottom edges. An Xrgb32 image is already in the frame's
// layout: its rows are copied as they are.
void copy_rect_into_frame(const DecodedImage& image, Rect rect, std::span<uint32_t> pixels);

}  // namespace tarnhollow::rdp
