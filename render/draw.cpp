/*
 * Turns SVG, PNG and PDF bytes into pixels or PNG files in memory. Outside images pass the icon
 * limits before a parser sees them, are then measured, scaled to fit and drawn by cairo onto a
 * canvas, which leaves as a PNG or as raw RGBA. Print jobs take a separate path: opening one keeps
 * its bytes alive beside the poppler document, and each page is painted straight into memory the
 * caller owns. Failures travel as values, a default Drawing (NotDrawn), false or a failed Result.
 * The warm-up functions run these same paths once on fixed input, so that what the libraries load
 * lazily is already loaded.
 */
#include "render/draw.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <poppler.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/icon_guard.hpp"
#include "render/pdf_file.hpp"

namespace tarnhollow::render {

namespace {

// Deleters for the smart pointers below; each drops one reference. A unique_ptr skips its deleter
// when it holds null, so none of them has to test for it. Taking void* lets this one serve both
// librsvg handles and poppler pages.
struct GObjectFree {
  void operator()(void* p) const { g_object_unref(p); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Cairo = std::unique_ptr<cairo_t, ContextFree>;
using Svg = std::unique_ptr<RsvgHandle, GObjectFree>;

// The reason travels as plain bytes in the image's place, without a terminating zero; the status
// tells the receiver which of the two it got.
Drawing refused(const std::string& reason) {
  return Drawing{ReplyStatus::Refused, std::vector<uint8_t>(reason.begin(), reason.end())};
}

// Reads SVG bytes with no base location, so the document can reference nothing outside its own
// bytes. Bytes of outside origin pass the icon limits first, here where the reader reads them.
Svg parse_svg(std::span<const uint8_t> bytes) {
  // The parser's message is dropped: callers learn of a failure from the null handle alone, so
  // each must test it before use.
  GError* error = nullptr;
  Svg svg(rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error));
  if (error != nullptr) g_error_free(error);
  return svg;
}

// The drawing's size in pixels, or its view box's when its sizes are relative or absent.
bool svg_size(RsvgHandle* h, double& width, double& height) {
  // Both outputs are filled only when this call succeeds; otherwise the view box supplies them,
  // for example 24 x 24 for a drawing that declares only viewBox="0 0 24 24".
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &width, &height)) {
    gboolean has_viewbox = FALSE;
    RsvgRectangle viewbox{};
    rsvg_handle_get_intrinsic_dimensions(h, nullptr, nullptr, nullptr, nullptr, &has_viewbox,
                                         &viewbox);
    if (!has_viewbox) return false;
    width = viewbox.width;
    height = viewbox.height;
  }
  // Callers divide by the larger side, so zero, negative and infinite sizes stop here. NaN fails
  // too, because it compares false with 0.
  return width > 0 && height > 0 && std::isfinite(width) && std::isfinite(height);
}

// The document is fitted into the viewport, which is in the context's current user units: a
// transform set on the context beforehand applies on top of it.
bool render_svg(cairo_t* cr, RsvgHandle* h, const RsvgRectangle& viewport) {
  GError* error = nullptr;
  const bool ok = rsvg_handle_render_document(h, cr, &viewport, &error);
  if (error != nullptr) g_error_free(error);
  return ok;
}

// ---- catalog icons ----

// The PNG is written here with zlib at its fastest level and without row filters: a sixth of
// the time of the usual encoder with its defaults, and a third of the time to decode in the
// window, for a file of about the same size (at 128 pixels, a few kilobytes). The compressor
// is made once and reset for each image: making it anew costs as much as using it.
constexpr int kPngLevel = 1;

// Holds one compressor and two work buffers that every write reuses, so an instance must not be
// used by two threads at once.
class PngWriter {
 public:
  // The zeroed stream selects zlib's default allocator. If the compressor cannot be made, the
  // writer still exists, but each write returns nothing.
  PngWriter() { ready_ = deflateInit(&stream_, kPngLevel) == Z_OK; }
  ~PngWriter() {
    if (ready_) deflateEnd(&stream_);
  }
  // A copy would share the compressor's internal state, and both destructors would then release
  // it.
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Builds the whole file in memory: raw rows, one deflate pass, then the signature and three
  // chunks. The surface must be a flushed ARGB32 image, since its pixels are read directly as four
  // bytes each.
  std::optional<std::vector<uint8_t>> write(cairo_surface_t* surface) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if (!ready_ || data == nullptr || width <= 0 || height <= 0) return std::nullopt;

    // Each row: filter type 0 (none), then the pixels.
    const size_t row_bytes = 1 + static_cast<size_t>(width) * 4;
    // The buffer keeps its capacity between images. At 128 x 128 a row takes 1 + 512 = 513 bytes
    // and the whole image 65664.
    raw_.resize(row_bytes * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      uint8_t* row = raw_.data() + row_bytes * static_cast<size_t>(y);
      row[0] = 0;
      // Source rows lie a stride apart, while output rows are packed with one filter byte before
      // each.
      straight_rgba(data + static_cast<ptrdiff_t>(y) * stride, width, row + 1);
    }

    // The reset also clears total_out, which is read below as this image's compressed size.
    if (deflateReset(&stream_) != Z_OK) return std::nullopt;
    // With room for the worst case, a single deflate call with Z_FINISH can reach the end of the
    // stream, so any other result counts as a failure.
    packed_.resize(deflateBound(&stream_, static_cast<uLong>(raw_.size())));
    // The pointers are set only after both resizes, because a resize may move its buffer.
    stream_.next_in = raw_.data();
    stream_.avail_in = static_cast<uInt>(raw_.size());
    stream_.next_out = packed_.data();
    stream_.avail_out = static_cast<uInt>(packed_.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    const size_t packed_size = stream_.total_out;

    std::vector<uint8_t> png;
    // The signature (8), the header chunk (25) and the framing of the other two (12 each) add up
    // to 57 bytes, so 64 spare bytes avoid a second allocation.
    png.reserve(packed_size + 64);
    static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    png.insert(png.end(), std::begin(kSignature), std::end(kSignature));
    uint8_t header[13] = {};
    put_u32(header, static_cast<uint32_t>(width));
    put_u32(header + 4, static_cast<uint32_t>(height));
    header[8] = 8;  // bits per channel
    header[9] = 6;  // RGBA; compression, filter method and interlacing all 0
    put_chunk(png, "IHDR", header, sizeof header);
    put_chunk(png, "IDAT", packed_.data(), packed_size);
    put_chunk(png, "IEND", nullptr, 0);
    return png;
  }

 private:
  // PNG stores its integers with the most significant byte first, whatever the machine: 128
  // becomes 00 00 00 80.
  static void put_u32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
  }

  // A chunk is its length, a four-letter kind, the data and a checksum. The array parameter admits
  // only literals of four letters plus the closing zero, which is not written.
  static void put_chunk(std::vector<uint8_t>& png, const char (&kind)[5], const uint8_t* data,
                        size_t size) {
    uint8_t word[4];
    put_u32(word, static_cast<uint32_t>(size));
    png.insert(png.end(), word, word + 4);
    // The checksum covers the kind and the data but not the length, so its start is marked after
    // the length has been appended.
    const size_t start = png.size();
    png.insert(png.end(), kind, kind + 4);
    if (size > 0) png.insert(png.end(), data, data + size);
    put_u32(word, static_cast<uint32_t>(
                      crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
    png.insert(png.end(), word, word + 4);
  }

  // Cairo's pixels (native-endian ARGB, colour premultiplied by alpha) as straight RGBA.
  static void straight_rgba(const unsigned char* row, int width, uint8_t* out) {
    for (int x = 0; x < width; ++x) {
      uint32_t v;
      std::memcpy(&v, row + 4 * x, 4);
      const uint32_t a = v >> 24;
      uint32_t r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
      // Zero alpha would divide by zero, and full alpha needs no change. Otherwise half the
      // divisor is added to round to nearest: red 64 at alpha 128 gives (64 * 255 + 64) / 128 =
      // 128.
      if (a != 0 && a != 0xff) {
        r = (r * 0xff + a / 2) / a;
        g = (g * 0xff + a / 2) / a;
        b = (b * 0xff + a / 2) / a;
      }
      out[4 * x] = static_cast<uint8_t>(r);
      out[4 * x + 1] = static_cast<uint8_t>(g);
      out[4 * x + 2] = static_cast<uint8_t>(b);
      out[4 * x + 3] = static_cast<uint8_t>(a);
    }
  }

  z_stream stream_{};
  bool ready_ = false;
  std::vector<uint8_t> raw_;     // the filtered rows
  std::vector<uint8_t> packed_;  // their compressed form
};

// ---- the window identity's icon ----

constexpr const char* PURPLE =
    R"~(<linearGradient id="p" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#a98fff"/>)~"
    R"~(<stop offset="0.5" stop-color="#8b5cf6"/><stop offset="1" stop-color="#5b2eaf"/></linearGradient>)~";

// The built-in icons share a 1024-unit square, so drawing them at s / 1024 fills an s-pixel
// canvas. The tile spans 40 to 984, which leaves a transparent margin of 40 units around it.
const std::string TILE_SVG =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">)~"
    R"~(<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffffff"/>)~"
    R"~(<stop offset="1" stop-color="#ece9f5"/></linearGradient></defs>)~"
    R"~(<rect x="40" y="40" width="944" height="944" rx="208" fill="url(#g)"/></svg>)~";

// The pair of translations makes the 0.92 shrink work about the centre (512, 512): the screen's
// left edge at 252 lands at 512 - 260 * 0.92 = 272.8.
const std::string DESKTOP_SVG =
    std::string(
        R"~(<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024"><defs>)~") +
    PURPLE +
    R"~(</defs><rect x="40" y="40" width="944" height="944" rx="208" fill="url(#p)"/>)~"
    R"~(<g transform="translate(512 512) scale(0.92) translate(-512 -512)">)~"
    R"~(<rect x="252" y="286" width="520" height="364" rx="64" fill="#fff" fill-opacity="0.28" stroke="#fff" stroke-width="72"/>)~"
    R"~(<path d="M512 650 L512 730 M392 738 L632 738" stroke="#fff" stroke-width="72" stroke-linecap="round" fill="none"/>)~"
    R"~(</g></svg>)~";

const std::string APP_SVG =
    std::string(
        R"~(<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024"><defs>)~") +
    PURPLE +
    R"~(</defs><rect x="40" y="40" width="944" height="944" rx="208" fill="url(#p)"/>)~"
    R"~(<g transform="translate(512 512) scale(0.92) translate(-512 -512)">)~"
    R"~(<rect x="232" y="272" width="560" height="480" rx="72" fill="#fff" fill-opacity="0.28" stroke="#fff" stroke-width="72"/>)~"
    R"~(<path d="M232 412 V344 A72 72 0 0 1 304 272 H720 A72 72 0 0 1 792 344 V412 Z" fill="#fff"/>)~"
    R"~(<g fill="#fff" fill-opacity="0.6"><rect x="312" y="492" width="176" height="176" rx="32"/>)~"
    R"~(<rect x="536" y="492" width="176" height="64" rx="32"/><rect x="536" y="604" width="120" height="64" rx="32"/></g>)~"
    R"~(</g></svg>)~";

// A superellipse-like square drawn with four cubic curves.
std::string squircle(double x, double y, double l) {
  // The path starts at the middle of the top edge and runs clockwise, each curve ending at the
  // middle of the next edge. For (14, 14, 300) the first goes from (164, 14) to (314, 164), pulled
  // by (290, 14) and (314, 38).
  auto f = [&](double v) { return std::to_string(v); };
  return "M" + f(x + l / 2) + " " + f(y) + " C" + f(x + l * 0.92) + " " + f(y) + " " + f(x + l) +
         " " + f(y + l * 0.08) + " " + f(x + l) + " " + f(y + l / 2) + " C" + f(x + l) + " " +
         f(y + l * 0.92) + " " + f(x + l * 0.92) + " " + f(y + l) + " " + f(x + l / 2) + " " +
         f(y + l) + " C" + f(x + l * 0.08) + " " + f(y + l) + " " + f(x) + " " + f(y + l * 0.92) +
         " " + f(x) + " " + f(y + l / 2) + " C" + f(x) + " " + f(y + l * 0.08) + " " +
         f(x + l * 0.08) + " " + f(y) + " " + f(x + l / 2) + " " + f(y) + " Z";
}

// Two nested shapes, 328 and 300 units wide, leave a white rim of 14 units around the purple one.
const std::string BADGE_SVG =
    std::string(
        R"~(<svg xmlns="http://www.w3.org/2000/svg" width="328" height="328" viewBox="0 0 328 328"><defs>)~") +
    PURPLE + "</defs><path fill=\"#fff\" d=\"" + squircle(0, 0, 328) +
    "\"/><path fill=\"url(#p)\" d=\"" + squircle(14, 14, 300) +
    "\"/><path fill=\"#fff\" d=\"M92 88 H236 V128 H184 V240 H144 V128 H92 Z\"/></svg>";

// The built-in images are fixed texts, parsed each time they are drawn.
void render_embedded(cairo_t* cr, const std::string& text, double scale, double dx = 0,
                     double dy = 0) {
  Svg svg = parse_svg({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  double w = 0, h = 0;
  // On failure nothing is drawn and the caller is not told; the canvas keeps what it had.
  if (!svg || !svg_size(svg.get(), w, h)) return;
  // The saved state confines the transform to this image, because identity_surface goes on drawing
  // on the same context in plain pixels. Translating before scaling keeps dx and dy in the
  // caller's units.
  cairo_save(cr);
  cairo_translate(cr, dx, dy);
  cairo_scale(cr, scale, scale);
  render_svg(cr, svg.get(), RsvgRectangle{0, 0, w, h});
  cairo_restore(cr);
}

// A cursor over borrowed bytes; pos never passes the end, so the subtraction in read_png cannot
// wrap.
struct Reader {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

// Cairo asks for exact lengths, so a request beyond the remaining bytes is an error rather than a
// short read; it shows up as the status of the surface being created.
cairo_status_t read_png(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<Reader*>(closure);
  if (r->data.size() - r->pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data.data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// Draws the access's image into an n x n canvas; false when it is refused or does not decode.
bool draw_access_image(cairo_surface_t* inner, int n, std::span<const uint8_t> bytes) {
  Cairo cr(cairo_create(inner));
  static constexpr uint8_t PNG_SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47};
  // The leading bytes alone choose the reader: whatever lacks this signature, including input
  // shorter than four bytes, is treated as SVG. Each branch applies its own limits before
  // decoding.
  if (bytes.size() >= 4 && std::equal(PNG_SIGNATURE, PNG_SIGNATURE + 4, bytes.begin())) {
    if (icon_guard::refusal(bytes)) return false;
    Reader reader{bytes};
    Surface png(cairo_image_surface_create_from_png_stream(read_png, &reader));
    if (cairo_surface_status(png.get()) != CAIRO_STATUS_SUCCESS) return false;
    const double w = cairo_image_surface_get_width(png.get());
    const double h = cairo_image_surface_get_height(png.get());
    if (w <= 0 || h <= 0) return false;
    // The longer side fills the canvas and the shorter is centred: with n = 72, a 100 x 50 image
    // is scaled by 0.72 to 72 x 36 and moved down by 18.
    const double t = n / std::max(w, h);
    cairo_translate(cr.get(), (n - w * t) / 2, (n - h * t) / 2);
    cairo_scale(cr.get(), t, t);
    cairo_set_source_surface(cr.get(), png.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BEST);
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    cairo_paint(cr.get());
    // An error sticks to a cairo context, so this one check covers all the calls above.
    return cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS;
  }
  if (icon_guard::svg_refusal(bytes)) return false;
  Svg svg = parse_svg(bytes);
  double w = 0, h = 0;
  if (!svg || !svg_size(svg.get(), w, h)) return false;
  const double o = n / std::max(w, h);
  cairo_translate(cr.get(), (n - w * o) / 2, (n - h * o) / 2);
  cairo_scale(cr.get(), o, o);
  return render_svg(cr.get(), svg.get(), RsvgRectangle{0, 0, w, h});
}

Surface identity_surface(std::span<const uint8_t> image, bool is_app, int s) {
  const double scale = s / 1024.0;
  if (!image.empty()) {
    // The image takes 576 of the tile's 1024 units: 18 pixels for an icon of 32, 72 for one of
    // 128.
    const int n =
        std::max(1, static_cast<int>(std::lround(static_cast<float>(s) * 576.0F / 1024.0F)));
    Surface inner(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, n, n));
    // The image has a canvas of its own, so one that fails halfway leaves no trace: the canvas is
    // discarded and the built-in icon below is drawn instead.
    if (draw_access_image(inner.get(), n, image)) {
      Surface out(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, s, s));
      Cairo cr(cairo_create(out.get()));
      render_embedded(cr.get(), TILE_SVG, scale);
      cairo_surface_flush(inner.get());
      // The integer division keeps the offset on whole pixels (32 and 18 give 7; 30 and 17 give
      // 6). With no scaling in force, the nearest filter then copies the already resampled pixels
      // unchanged.
      cairo_set_source_surface(cr.get(), inner.get(), (s - n) / 2, (s - n) / 2);
      cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
      cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
      cairo_paint(cr.get());
      // Drawn last so that it lies over the image. It spans 626 to 954 of the 1024 units, inside
      // the tile's edge at 984.
      render_embedded(cr.get(), BADGE_SVG, scale, 626.0 * scale, 626.0 * scale);
      return out;
    }
  }
  Surface out(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, s, s));
  Cairo cr(cairo_create(out.get()));
  render_embedded(cr.get(), is_app ? APP_SVG : DESKTOP_SVG, scale);
  return out;
}

// Only the channel order changes; colours stay multiplied by alpha. Shifting a native integer
// works in either byte order: 0x80402010 becomes 40 20 10 80.
std::vector<uint8_t> premultiplied_rgba(cairo_surface_t* surface, int s) {
  cairo_surface_flush(surface);
  std::vector<uint8_t> rgba(static_cast<size_t>(s) * s * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      uint8_t* o = &rgba[(static_cast<size_t>(y) * s + x) * 4];
      o[0] = (px >> 16) & 0xFF;
      o[1] = (px >> 8) & 0xFF;
      o[2] = px & 0xFF;
      o[3] = px >> 24;
    }
  }
  return rgba;
}

// Cairo delivers the file in several pieces, in order, so each is appended to the vector passed as
// closure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// The limits come before the parser, and their reason is returned as the reply. Later failures
// return the default Drawing, NotDrawn with no bytes.
Drawing draw_catalog_icon(std::span<const uint8_t> bytes) {
  if (auto reason = icon_guard::svg_refusal(bytes)) return refused(*reason);
  Svg svg = parse_svg(bytes);
  double width = 0, height = 0;
  // A drawing without a positive finite size has nothing to scale by.
  if (!svg || !svg_size(svg.get(), width, height)) return {};

  Surface surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kCatalogIconSize, kCatalogIconSize));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return {};
  Cairo cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return {};
  // Here the fit goes into the viewport instead of the context's transform: a 200 x 100 drawing
  // gets scale 0.64 and is placed at (0, 32) with size 128 x 64.
  const double scale = kCatalogIconSize / std::max(width, height);
  const RsvgRectangle viewport{(kCatalogIconSize - scale * width) / 2,
                               (kCatalogIconSize - scale * height) / 2, scale * width,
                               scale * height};
  if (!render_svg(cr.get(), svg.get(), viewport)) return {};
  // The context is released and the surface flushed before the writer reads the pixel memory
  // directly.
  cr.reset();
  cairo_surface_flush(surface.get());

  // One writer per thread keeps the compressor and buffers between icons without a lock.
  thread_local PngWriter writer;
  auto png = writer.write(surface.get());
  if (!png) return {};
  return Drawing{ReplyStatus::Done, std::move(*png)};
}

Drawing draw_identity_icon(std::span<const uint8_t> image, bool is_app, int size,
                           IdentityFormat format) {
  // A size below 1 is raised to 1, so the canvas and the scale are always positive.
  const int s = std::max(size, 1);
  Surface surface = identity_surface(image, is_app, s);
  // Cairo reports a canvas it cannot create through the surface's status, not a null pointer, and
  // drawing on such a surface does nothing; one check here is therefore enough.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return {};
  if (format == IdentityFormat::Rgba)
    return Drawing{ReplyStatus::Done, premultiplied_rgba(surface.get(), s)};
  std::vector<uint8_t> png;
  // The PNG writer stores straight alpha.
  if (cairo_surface_write_to_png_stream(surface.get(), append_png, &png) != CAIRO_STATUS_SUCCESS)
    return {};
  return Drawing{ReplyStatus::Done, std::move(png)};
}

// The drawings are thrown away; only what they cause to be loaded matters. The sample goes through
// the same limits as any catalog icon, so an edit that made them refuse it would end that part of
// the warm-up before anything is drawn.
void warm_up_icons() {
  // Text (the font configuration, and the default face kept open), a blur (the filters'
  // threads), an embedded bitmap (its loader); the built-in icons.
  const std::string svg =
      R"~(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><defs>)~"
      R"~(<filter id="b"><feGaussianBlur stdDeviation="2"/></filter></defs>)~"
      R"~(<rect width="32" height="32" fill="#336" filter="url(#b)"/>)~"
      R"~(<text x="2" y="20" font-family="sans-serif" font-size="12" fill="#fff">Aa</text>)~"
      R"~(<image width="4" height="4" href="data:image/png;base64,)~"
      R"~(iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=="/>)~"
      R"~(</svg>)~";
  (void)draw_catalog_icon({reinterpret_cast<const uint8_t*>(svg.data()), svg.size()});
  (void)draw_identity_icon({}, false, 32, IdentityFormat::Rgba);
  (void)draw_identity_icon({}, true, 32, IdentityFormat::Png);
}

// ---- print jobs ----

struct PdfDocument::Impl {
  // The view points into this buffer without copying it, so the vector must not be changed once
  // the view exists. Moving a PdfDocument moves only the pointer to Impl and leaves these
  // addresses valid.
  std::vector<uint8_t> bytes;
  GBytes* view = nullptr;
  PopplerDocument* doc = nullptr;
  // Released from user to used: the document, then the view; the bytes go last, when the members
  // are destroyed after this body.
  ~Impl() {
    if (doc) g_object_unref(doc);
    if (view) g_bytes_unref(view);
  }
};

// The special members are defined here because Impl is incomplete in the header. A moved-from
// object holds no Impl and must not be asked for pages.
PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

Result<PdfDocument> PdfDocument::open(std::vector<uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  // The document reads straight from the job's buffer, which outlives it.
  impl->view = g_bytes_new_static(impl->bytes.data(), impl->bytes.size());
  GError* error = nullptr;
  // The null argument is the password, so a document that needs one to be opened fails here.
  impl->doc = poppler_document_new_from_bytes(impl->view, nullptr, &error);
  if (!impl->doc) {
    // The message is copied before the error that owns it is freed; the fixed text stands in when
    // poppler gives none.
    std::string text = error ? error->message : "documento ilegível";
    if (error) g_error_free(error);
    return fail(std::move(text));
  }
  if (error) g_error_free(error);
  return PdfDocument(std::move(impl));
}

int PdfDocument::page_count() const {
  return poppler_document_get_n_pages(impl_->doc);
}

// Draws directly into `out`, which must hold stride * height bytes. A false return may leave it
// partly painted.
bool PdfDocument::render_page(int index, int width, int height, int stride, uint8_t* out) const {
  std::unique_ptr<PopplerPage, GObjectFree> page(poppler_document_get_page(impl_->doc, index));
  if (!page) return false;
  double pw = 0, ph = 0;
  poppler_page_get_size(page.get(), &pw, &ph);
  // Written as negations so that NaN is rejected along with zero and negative sizes, before the
  // divisions below.
  if (!(pw > 0) || !(ph > 0)) return false;
  // The surface borrows the caller's memory. A stride that cairo does not accept for this width
  // appears as an error status on the next line.
  Surface surface(
      cairo_image_surface_create_for_data(out, CAIRO_FORMAT_RGB24, width, height, stride));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
  Cairo cr(cairo_create(surface.get()));
  // The page brings no background of its own, so white is laid down first, before the scale is
  // set.
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  // Each axis has its own factor, so the page fills the raster exactly and is stretched if the
  // proportions differ: a 595 x 842 page at 1190 x 842 gets factors 2 and 1.
  cairo_scale(cr.get(), width / pw, height / ph);
  poppler_page_render_for_printing(page.get(), cr.get());
  const bool ok = cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS;
  // Ending the context and flushing ensures that the pixels are in `out` before the caller reads
  // them.
  cr.reset();
  cairo_surface_flush(surface.get());
  return ok;
}

void warm_up_pdf() {
  // A one-page document with text in a standard face: the font configuration and poppler's
  // own settings are read now.
  const std::string pdf = pdf_file({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 40 40] /Contents 4 0 R "
      "/Resources << /Font << /F 5 0 R >> >> >>",
      pdf_stream("", "BT /F 12 Tf 10 10 Td (Aa) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });
  // Goes through the same open and render calls as a real job. A failure is ignored, as the
  // warm-up has no result to report.
  auto doc = PdfDocument::open({pdf.begin(), pdf.end()});
  if (!doc) return;
  // Cairo computes the row size so that the buffer matches what render_page needs: 40 pixels of 4
  // bytes make 160, and 40 rows make 6400.
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, 40);
  std::vector<uint8_t> raster(static_cast<size_t>(stride) * 40);
  (void)doc->render_page(0, 40, 40, stride, raster.data());
}

}  // namespace tarnhollow::render
