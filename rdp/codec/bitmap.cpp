/*
 * Splits bitmap and palette updates into their parts and draws single bitmaps into an image.
 * parse_bitmap_update() yields rectangles whose data still points into the update's bytes, so
 * those bytes must stay alive until draw() has used them. draw() picks a decoder or a plain row
 * conversion by flags and colour depth, and returns the area it covered.
 */
#include "rdp/codec/bitmap.hpp"

#include <algorithm>
#include <string>

namespace tarnhollow::rdp::codec {

namespace {

constexpr uint16_t kUpdateTypeBitmap = 0x0001;
constexpr uint16_t kUpdateTypePalette = 0x0002;
constexpr size_t kRectangleHeader = 18;

Unexpected<Error> malformed(const char* what) {
  return fail(std::string("bitmap update: ") + what);
}

// Little-endian cursor without bounds checks of its own: callers ask has() first for what they
// then read. That also keeps pos_ within the span, so the subtraction in has() cannot wrap.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool has(size_t n) const { return b_.size() - pos_ >= n; }
  size_t remaining() const { return b_.size() - pos_; }
  uint16_t u16() {
    uint16_t v = static_cast<uint16_t>(b_[pos_] | (b_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    // Read in its own statement because the operands of | have no fixed order of evaluation, and
    // the low half comes first.
    uint32_t lo = u16();
    return lo | (uint32_t{u16()} << 16);
  }
  std::span<const uint8_t> take(size_t n) {
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::vector<BitmapData>> parse_bitmap_update(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  if (!r.has(4)) return malformed("truncated header");
  if (r.u16() != kUpdateTypeBitmap) return malformed("not a bitmap update");
  const uint16_t count = r.u16();
  std::vector<BitmapData> out;
  // The count is the server's word: room only for the rectangles whose headers are there.
  out.reserve(std::min<size_t>(count, r.remaining() / kRectangleHeader));
  for (uint16_t i = 0; i < count; ++i) {
    if (!r.has(kRectangleHeader)) return malformed("truncated rectangle");
    BitmapData b;
    b.dest.left = r.u16();
    b.dest.top = r.u16();
    b.dest.right = r.u16();
    b.dest.bottom = r.u16();
    b.width = r.u16();
    b.height = r.u16();
    b.bpp = r.u16();
    b.flags = r.u16();
    const uint16_t length = r.u16();
    // One short rectangle fails the whole update; those already parsed are discarded with it.
    if (!r.has(length)) return malformed("truncated bitmap data");
    b.data = r.take(length);
    out.push_back(b);
  }
  return out;
}

Result<Palette> parse_palette_update(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  if (!r.has(8)) return malformed("truncated palette");
  if (r.u16() != kUpdateTypePalette) return malformed("not a palette update");
  r.u16();
  const uint32_t count = r.u32();
  // Checked before count sizes the read below or indexes the entries.
  if (count > 256) return malformed("too many palette colours");
  if (!r.has(size_t{count} * 3)) return malformed("truncated palette");
  // Entries the update does not send keep their default colours.
  Palette p = default_palette();
  auto colours = r.take(size_t{count} * 3);
  for (uint32_t i = 0; i < count; ++i) {
    // First byte lowest, top byte full: 10 20 30 in hex becomes 0xFF302010.
    p.entries[i] = colours[3 * i] | (uint32_t{colours[3 * i + 1]} << 8) |
                   (uint32_t{colours[3 * i + 2]} << 16) | 0xFF000000u;
  }
  return p;
}

Result<std::optional<Rect>> BitmapDecoder::draw(ImageView image, const BitmapData& bitmap) {
  const uint32_t w = bitmap.width;
  const uint32_t h = bitmap.height;
  // A zero width would also make the stride zero and the division by it undefined.
  if (w == 0 || h == 0) return malformed("empty bitmap");
  const BitmapTarget target = bitmap_target(image, bitmap.dest, w, h, true);
  std::span<const uint8_t> data = bitmap.data;

  if (bitmap.flags & kBitmapCompression) {
    if (!(bitmap.flags & kNoBitmapCompressionHeader)) {
      // Compressed data header: first row size (zero), main body size, scan width,
      // uncompressed size.
      if (data.size() < 8) return malformed("truncated compressed data header");
      const size_t body = data[2] | (data[3] << 8);
      // The check for 8 bytes keeps this subtraction from wrapping. Size bytes F4 01 give a body
      // of 500; whatever follows the body is cut off.
      if (data.size() - 8 < body) return malformed("truncated compressed data");
      data = data.subspan(8, body);
    }
    if (bitmap.bpp == 32) {
      TH_TRY_VOID(planar_.decode(data, w, h, target));
    } else {
      TH_TRY_VOID(interleaved_.decode(data, w, h, bitmap.bpp, palette_, target));
    }
  } else {
    SourceLayout layout;
    size_t bytes_pp;
    switch (bitmap.bpp) {
      case 8:
        layout = SourceLayout::Palette8;
        bytes_pp = 1;
        break;
      case 15:
        layout = SourceLayout::Rgb555;
        bytes_pp = 2;
        break;
      case 16:
        layout = SourceLayout::Rgb565;
        bytes_pp = 2;
        break;
      case 24:
        layout = SourceLayout::Bgr24;
        bytes_pp = 3;
        break;
      case 32:
        layout = SourceLayout::Bgrx32;
        bytes_pp = 4;
        break;
      default:
        return malformed("unsupported colour depth");
    }
    // Rows are padded to a multiple of four bytes.
    const size_t stride = (size_t{w} * bytes_pp + 3) & ~size_t{3};
    // At that stride 100 bytes hold 6 whole rows, so a height of 7 is refused. The last row needs
    // its padding too.
    if (data.size() / stride < h) return malformed("truncated uncompressed bitmap");
    convert_rows(data.data(), stride, layout, palette_, target);
  }
  // Tested only after the data is handled, so the length and depth checks above also apply to a
  // bitmap that covers none of the image; the caller then gets success without a rectangle.
  if (target.empty()) return std::optional<Rect>{};
  return std::optional<Rect>{target.covered()};
}

}  // namespace tarnhollow::rdp::codec
