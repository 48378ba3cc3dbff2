#include "catalog-ffi/runtime/icon.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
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

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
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

  std::vector<uint8_t> png;
  if (cairo_surface_write_to_png_stream(surface.get(), append_png, &png) != CAIRO_STATUS_SUCCESS)
    return std::nullopt;
  return Icon{std::move(png), "image/png"};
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
