/*
 * Converts pictures between PNG bytes and device-independent bitmaps, in memory and in both
 * directions. Each direction checks the sizes claimed by the input's header first, then fetches
 * the cairo function table, then goes through an RGB24 surface whose pixels are copied row by row.
 * The table is filled once per process and shared by both directions, and without it both return
 * nothing. Unacceptable input also gives an empty optional rather than an exception, and partial
 * output is dropped.
 */
#include "session-rdp/clipboard/image.hpp"

#include <cairo.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "base/shared_library.hpp"
#include "rdp/cliprdr.hpp"

namespace tarnhollow::session_rdp::clipboard {
namespace {

// cairo (with pixman, FreeType and fontconfig behind it) is only needed once an image crosses
// the clipboard: it is loaded then, and a session that copies no image never maps it.
struct Cairo {
  // The types are taken from cairo's own declarations, so a signature mismatch fails to compile.
  // decltype does not evaluate its operand, so naming the functions here creates no link-time
  // dependency on the library.
  decltype(&::cairo_image_surface_create_from_png_stream) create_from_png_stream = nullptr;
  decltype(&::cairo_image_surface_create) image_surface_create = nullptr;
  decltype(&::cairo_surface_destroy) surface_destroy = nullptr;
  decltype(&::cairo_surface_status) surface_status = nullptr;
  decltype(&::cairo_surface_flush) surface_flush = nullptr;
  decltype(&::cairo_surface_mark_dirty) surface_mark_dirty = nullptr;
  decltype(&::cairo_surface_write_to_png_stream) write_to_png_stream = nullptr;
  decltype(&::cairo_image_surface_get_width) get_width = nullptr;
  decltype(&::cairo_image_surface_get_height) get_height = nullptr;
  decltype(&::cairo_image_surface_get_data) get_data = nullptr;
  decltype(&::cairo_image_surface_get_stride) get_stride = nullptr;
  decltype(&::cairo_create) create = nullptr;
  decltype(&::cairo_destroy) destroy = nullptr;
  decltype(&::cairo_set_source_rgb) set_source_rgb = nullptr;
  decltype(&::cairo_set_source_surface) set_source_surface = nullptr;
  decltype(&::cairo_paint) paint = nullptr;
  bool usable = false;
};

Cairo load_cairo() {
  Cairo c;
  SharedLibrary library = SharedLibrary::open("libcairo.so.2");
  library.take("cairo_image_surface_create_from_png_stream", c.create_from_png_stream)
      .take("cairo_image_surface_create", c.image_surface_create)
      .take("cairo_surface_destroy", c.surface_destroy)
      .take("cairo_surface_status", c.surface_status)
      .take("cairo_surface_flush", c.surface_flush)
      .take("cairo_surface_mark_dirty", c.surface_mark_dirty)
      .take("cairo_surface_write_to_png_stream", c.write_to_png_stream)
      .take("cairo_image_surface_get_width", c.get_width)
      .take("cairo_image_surface_get_height", c.get_height)
      .take("cairo_image_surface_get_data", c.get_data)
      .take("cairo_image_surface_get_stride", c.get_stride)
      .take("cairo_create", c.create)
      .take("cairo_destroy", c.destroy)
      .take("cairo_set_source_rgb", c.set_source_rgb)
      .take("cairo_set_source_surface", c.set_source_surface)
      .take("cairo_paint", c.paint);
  c.usable = library.usable();
  if (!c.usable)
    log::warn("tarnhollow_session_rdp::clipboard",
              "imagens da área de transferência indisponíveis: " + library.failure());
  return c;
}

// Loaded on the first image, from whichever thread converts it; null when it cannot be.
const Cairo* cairo() {
  // A function-local static is initialised once even when threads race here. A failed load is
  // remembered too: later calls return null without trying or logging again.
  static const Cairo loaded = load_cairo();
  return loaded.usable ? &loaded : nullptr;
}

constexpr uint32_t BI_RGB = 0, BI_BITFIELDS = 3;

// These readers do no bounds check: the caller must already know that the bytes from `at` to the
// end of the field exist. Each byte is widened before shifting so that the top one cannot overflow
// a signed int.
uint32_t le32(std::span<const uint8_t> d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
         uint32_t(d[at + 3]) << 24;
}
uint16_t le16(std::span<const uint8_t> d, size_t at) {
  return uint16_t(d[at] | d[at + 1] << 8);
}
// PNG stores its integers most significant byte first, unlike the bitmap header.
uint32_t be32(std::span<const uint8_t> d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 |
         uint32_t(d[at + 3]);
}

// Lowest byte first whatever the host's order: 40 is written as 40, 0, 0, 0.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

struct SurfaceEnd {
  // The table is dereferenced without a check because a surface can only have been made after
  // cairo() returned non-null, and that result never changes.
  void operator()(cairo_surface_t* s) const { cairo()->surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceEnd>;

// Cursor over the caller's bytes, which it does not own. `at` never passes data.size(), so the
// subtraction in the read callback cannot wrap.
struct PngReader {
  std::span<const uint8_t> data;
  size_t at = 0;
};

}  // namespace

std::optional<std::vector<uint8_t>> dib_from_png(std::span<const uint8_t> png) {
  // The size is read from the header before cairo decodes anything: a small file may claim
  // a picture of gigabytes.
  static constexpr uint8_t PNG_SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 33 bytes cover the signature (8) and a whole IHDR chunk: length 4, type 4, data 13, checksum
  // 4. The width and height reads below rely on this check.
  if (png.size() < 33 || std::memcmp(png.data(), PNG_SIGNATURE, 8) != 0 ||
      std::memcmp(png.data() + 12, "IHDR", 4) != 0)
    return std::nullopt;
  const uint32_t w = be32(png, 16), h = be32(png, 20);
  if (w == 0 || h == 0 || w > uint32_t(MAX_IMAGE_SIDE) || h > uint32_t(MAX_IMAGE_SIDE))
    return std::nullopt;
  // The bitmap must fit in one Format Data Response.
  if (40 + ((size_t(w) * 3 + 3) & ~size_t{3}) * size_t(h) > rdp::cliprdr::MAX_FORMAT_DATA)
    return std::nullopt;
  // Asked for only after the size checks, so a refused picture does not cause the library to load.
  const Cairo* c = cairo();
  if (!c) return std::nullopt;
  PngReader reader{png};
  Surface decoded(c->create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) {
        auto* r = static_cast<PngReader*>(closure);
        // A truncated file asks for more than is left; the error makes cairo stop and shows up in
        // the surface status below.
        if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data.data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader));
  // cairo reports failure through the status of the surface it returns, not through a null
  // pointer.
  if (c->surface_status(decoded.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  const int width = c->get_width(decoded.get());
  const int height = c->get_height(decoded.get());
  // The limits above were applied to the header's numbers, so the decoded surface must have
  // exactly that size for them to hold.
  if (width != int(w) || height != int(h)) return std::nullopt;
  // Over white, so that transparent parts do not turn black where the alpha is dropped.
  Surface flat(c->image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  if (c->surface_status(flat.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  cairo_t* cr = c->create(flat.get());
  c->set_source_rgb(cr, 1, 1, 1);
  c->paint(cr);
  c->set_source_surface(cr, decoded.get(), 0, 0);
  c->paint(cr);
  c->destroy(cr);
  // Pending drawing must reach the memory before the pixels are read directly.
  c->surface_flush(flat.get());
  const unsigned char* px = c->get_data(flat.get());
  const int stride = c->get_stride(flat.get());
  // Rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes 16. cairo's
  // stride is separate, since its pixels take 4 bytes each.
  const size_t row = (size_t(width) * 3 + 3) & ~size_t{3};
  std::vector<uint8_t> out;
  out.reserve(40 + row * size_t(height));
  put32(out, 40);
  put32(out, uint32_t(width));
  put32(out, uint32_t(height));  // positive: rows bottom-up
  put16(out, 1);
  put16(out, 24);
  put32(out, BI_RGB);
  put32(out, uint32_t(row * size_t(height)));
  put32(out, 2835);  // 72 dpi
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  for (int y = height - 1; y >= 0; --y) {
    const auto* line = reinterpret_cast<const uint32_t*>(px + size_t(y) * size_t(stride));
    for (int x = 0; x < width; ++x) {
      const uint32_t p = line[x];
      // An RGB24 pixel is a native-endian word with blue in the low byte, so these shifts give the
      // bitmap's blue, green, red order on any host.
      out.push_back(uint8_t(p));
      out.push_back(uint8_t(p >> 8));
      out.push_back(uint8_t(p >> 16));
    }
    out.insert(out.end(), row - size_t(width) * 3, 0);
  }
  return out;
}

std::optional<size_t> dib_pixels_offset(std::span<const uint8_t> dib) {
  if (dib.size() < 40) return std::nullopt;
  const uint32_t header = le32(dib, 0);
  if (header < 40 || header > dib.size()) return std::nullopt;
  const uint16_t bits = le16(dib, 14);
  const uint32_t compression = le32(dib, 16);
  size_t pixels = header;
  if (compression == BI_BITFIELDS) {
    if (bits != 32) return std::nullopt;
    // The masks follow a plain header, or sit inside a V4/V5 one.
    constexpr size_t MASKS_AT = 40;
    if (dib.size() < MASKS_AT + 12) return std::nullopt;
    if (le32(dib, MASKS_AT) != 0x00FF0000 || le32(dib, MASKS_AT + 4) != 0x0000FF00 ||
        le32(dib, MASKS_AT + 8) != 0x000000FF)
      return std::nullopt;
    // With a 40-byte header the masks are extra data, so pixels start at 52 at the earliest. A
    // longer header already counts them in its own size.
    if (header == 40) pixels += 12;
  } else if (compression != BI_RGB) {
    return std::nullopt;
  }
  // A bitmap of 24 or 32 bits may still carry a colour table (biClrUsed entries of 4 bytes)
  // between the header and the pixels.
  const uint32_t colours = le32(dib, 32);
  // `pixels` is at most dib.size() here, so the subtraction cannot wrap, and dividing keeps a huge
  // count from overflowing a multiplication. With a plain header and 2 colours the result is 40 +
  // 8 = 48.
  if (colours > (dib.size() - pixels) / 4) return std::nullopt;
  return pixels + size_t(colours) * 4;
}

std::optional<std::vector<uint8_t>> png_from_dib(std::span<const uint8_t> dib) {
  if (dib.size() < 40) return std::nullopt;
  const int32_t width = int32_t(le32(dib, 4));
  const int32_t raw_height = int32_t(le32(dib, 8));
  const uint16_t bits = le16(dib, 14);
  // This value has no positive counterpart in 32 bits, so negating it below would overflow.
  if (raw_height == INT32_MIN) return std::nullopt;
  const bool top_down = raw_height < 0;
  const int32_t height = top_down ? -raw_height : raw_height;
  if (width <= 0 || height <= 0 || width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE)
    return std::nullopt;
  if (bits != 24 && bits != 32) return std::nullopt;
  const auto offset = dib_pixels_offset(dib);
  if (!offset) return std::nullopt;
  const size_t pixels = *offset;
  const size_t row = (size_t(width) * bits / 8 + 3) & ~size_t{3};
  // Dividing by the row size, which is non-zero because width is positive, avoids overflow. Every
  // row must be complete, including the last one's padding.
  if (pixels > dib.size() || (dib.size() - pixels) / row < size_t(height)) return std::nullopt;
  const Cairo* c = cairo();
  if (!c) return std::nullopt;
  Surface surface(c->image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  if (c->surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  c->surface_flush(surface.get());
  unsigned char* px = c->get_data(surface.get());
  const int stride = c->get_stride(surface.get());
  for (int32_t y = 0; y < height; ++y) {
    // Surface rows run top to bottom. For a bottom-up bitmap of height 3, y = 0 reads stored row
    // 2.
    const uint8_t* src = dib.data() + pixels + size_t(top_down ? y : height - 1 - y) * row;
    auto* dst = reinterpret_cast<uint32_t*>(px + size_t(y) * size_t(stride));
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t* p = src + size_t(x) * (bits / 8);
      // The fourth byte of a 32-bit pixel is ignored, so any alpha is lost and the PNG is opaque.
      dst[x] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
  }
  // Tells cairo that the pixels were changed behind its back; it pairs with the flush before the
  // direct writes.
  c->surface_mark_dirty(surface.get());
  std::vector<uint8_t> out;
  const auto status = c->write_to_png_stream(
      surface.get(),
      [](void* closure, const unsigned char* data, unsigned int length) {
        // cairo delivers the PNG in pieces, appended in order to `out`.
        auto* v = static_cast<std::vector<uint8_t>*>(closure);
        v->insert(v->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  if (status != CAIRO_STATUS_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace tarnhollow::session_rdp::clipboard
