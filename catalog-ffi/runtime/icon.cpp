#include "catalog-ffi/runtime/icon.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/icon_guard.hpp"
#include "base/log.hpp"

namespace tarnhollow::catalog::runtime {

namespace {

constexpr std::string_view kIconLogTarget = "tarnhollow_catalog_ffi::runtime";

struct GObjectFree {
  void operator()(void* p) const { g_object_unref(p); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// The PNG is written here with zlib at its fastest level and without row filters: a sixth of
// the time of the usual encoder with its defaults, and a third of the time to decode in the
// window, for a file of about the same size (at 128 pixels, a few kilobytes). The compressor
// is made once per drawing thread and reset for each image: making it anew costs as much as
// using it.
constexpr int kPngLevel = 1;

class PngWriter {
 public:
  PngWriter() { ready_ = deflateInit(&stream_, kPngLevel) == Z_OK; }
  ~PngWriter() {
    if (ready_) deflateEnd(&stream_);
  }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  std::optional<std::vector<uint8_t>> write(cairo_surface_t* surface) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if (!ready_ || data == nullptr || width <= 0 || height <= 0) return std::nullopt;

    // Each row: filter type 0 (none), then the pixels.
    const size_t row_bytes = 1 + static_cast<size_t>(width) * 4;
    raw_.resize(row_bytes * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      uint8_t* row = raw_.data() + row_bytes * static_cast<size_t>(y);
      row[0] = 0;
      straight_rgba(data + static_cast<ptrdiff_t>(y) * stride, width, row + 1);
    }

    if (deflateReset(&stream_) != Z_OK) return std::nullopt;
    packed_.resize(deflateBound(&stream_, static_cast<uLong>(raw_.size())));
    stream_.next_in = raw_.data();
    stream_.avail_in = static_cast<uInt>(raw_.size());
    stream_.next_out = packed_.data();
    stream_.avail_out = static_cast<uInt>(packed_.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    const size_t packed_size = stream_.total_out;

    std::vector<uint8_t> png;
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
  static void put_u32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
  }

  static void put_chunk(std::vector<uint8_t>& png, const char (&kind)[5], const uint8_t* data,
                        size_t size) {
    uint8_t word[4];
    put_u32(word, static_cast<uint32_t>(size));
    png.insert(png.end(), word, word + 4);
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

std::optional<std::vector<uint8_t>> encode_png(cairo_surface_t* surface) {
  thread_local PngWriter writer;
  return writer.write(surface);
}

}  // namespace

namespace {

std::optional<Icon> draw_svg(const Icon& icon) {
  // No base file: the document can reference nothing outside its own bytes.
  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectFree> svg(
      rsvg_handle_new_from_data(icon.data.data(), icon.data.size(), &error));
  if (error != nullptr) g_error_free(error);
  if (!svg) return std::nullopt;

  gdouble width = 0, height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(svg.get(), &width, &height)) {
    // Sizes in percent or none at all: the view box gives the proportions.
    gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
    RsvgLength w{}, h{};
    RsvgRectangle viewbox{};
    rsvg_handle_get_intrinsic_dimensions(svg.get(), &has_width, &w, &has_height, &h, &has_viewbox,
                                         &viewbox);
    if (!has_viewbox) return std::nullopt;
    width = viewbox.width;
    height = viewbox.height;
  }
  // A drawing without a positive finite size has nothing to scale by.
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height))
    return std::nullopt;

  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;

  const double scale = kIconSize / std::max(width, height);
  const RsvgRectangle viewport{(kIconSize - scale * width) / 2, (kIconSize - scale * height) / 2,
                               scale * width, scale * height};
  if (!rsvg_handle_render_document(svg.get(), cr.get(), &viewport, &error)) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  cr.reset();
  cairo_surface_flush(surface.get());

  auto png = encode_png(surface.get());
  if (!png) return std::nullopt;
  return Icon{std::move(*png), "image/png"};
}

}  // namespace

std::optional<Icon> rasterize_icon(Icon icon) {
  // Checked before anything reads the bytes, whatever they claim to be: the window decodes
  // what passes through.
  if (auto reason = icon_guard::refusal(icon.data)) {
    log::warn(kIconLogTarget, "ícone recusado: " + *reason);
    return std::nullopt;
  }
  if (icon.mime.find("svg") == std::string::npos) return icon;
  // The drawing runs on a thread of its own with its own copy of the icon, so that one that
  // takes too long can be abandoned.
  struct Drawing {
    Icon icon;
    std::optional<Icon> result;
  };
  auto drawing = std::make_shared<Drawing>();
  drawing->icon = std::move(icon);
  if (!icon_guard::run_within(icon_guard::kTimeLimit,
                              [drawing] { drawing->result = draw_svg(drawing->icon); })) {
    log::warn(kIconLogTarget, "ícone recusado: desenho passou do limite de tempo",
              {{"limite_ms", std::to_string(icon_guard::kTimeLimit.count())}});
    return std::nullopt;
  }
  return std::move(drawing->result);
}

}  // namespace tarnhollow::catalog::runtime
