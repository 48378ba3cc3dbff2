#include "session-rdp/chrome/identity.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/base64.hpp"
#include "base/icon_guard.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace tarnhollow::session_rdp::chrome {

namespace {

constexpr const char* PURPLE =
    R"~(<linearGradient id="p" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#a98fff"/>)~"
    R"~(<stop offset="0.5" stop-color="#8b5cf6"/><stop offset="1" stop-color="#5b2eaf"/></linearGradient>)~";

const std::string TILE_SVG =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">)~"
    R"~(<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffffff"/>)~"
    R"~(<stop offset="1" stop-color="#ece9f5"/></linearGradient></defs>)~"
    R"~(<rect x="40" y="40" width="944" height="944" rx="208" fill="url(#g)"/></svg>)~";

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
  auto f = [&](double v) { return std::to_string(v); };
  return "M" + f(x + l / 2) + " " + f(y) + " C" + f(x + l * 0.92) + " " + f(y) + " " + f(x + l) +
         " " + f(y + l * 0.08) + " " + f(x + l) + " " + f(y + l / 2) + " C" + f(x + l) + " " +
         f(y + l * 0.92) + " " + f(x + l * 0.92) + " " + f(y + l) + " " + f(x + l / 2) + " " +
         f(y + l) + " C" + f(x + l * 0.08) + " " + f(y + l) + " " + f(x) + " " + f(y + l * 0.92) +
         " " + f(x) + " " + f(y + l / 2) + " C" + f(x) + " " + f(y + l * 0.08) + " " +
         f(x + l * 0.08) + " " + f(y) + " " + f(x + l / 2) + " " + f(y) + " Z";
}

const std::string BADGE_SVG =
    std::string(
        R"~(<svg xmlns="http://www.w3.org/2000/svg" width="328" height="328" viewBox="0 0 328 328"><defs>)~") +
    PURPLE + "</defs><path fill=\"#fff\" d=\"" + squircle(0, 0, 328) +
    "\"/><path fill=\"url(#p)\" d=\"" + squircle(14, 14, 300) +
    "\"/><path fill=\"#fff\" d=\"M92 88 H236 V128 H184 V240 H144 V128 H92 Z\"/></svg>";

struct SurfaceDel {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDel {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDel>;
using Cairo = std::unique_ptr<cairo_t, CairoDel>;

struct Svg {
  RsvgHandle* handle = nullptr;
  ~Svg() {
    if (handle) g_object_unref(handle);
  }
};

// Parses SVG bytes with no base URI, so the document cannot pull in other files.
bool parse_svg(Svg& svg, const uint8_t* data, size_t size) {
  GError* error = nullptr;
  svg.handle = rsvg_handle_new_from_data(data, size, &error);
  if (error) g_error_free(error);
  return svg.handle != nullptr;
}

bool svg_size(RsvgHandle* h, double& w, double& ht) {
  if (rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &ht)) return w > 0 && ht > 0;
  gboolean has_vb = FALSE;
  RsvgRectangle vb{};
  rsvg_handle_get_intrinsic_dimensions(h, nullptr, nullptr, nullptr, nullptr, &has_vb, &vb);
  if (!has_vb || vb.width <= 0 || vb.height <= 0) return false;
  w = vb.width;
  ht = vb.height;
  return true;
}

bool render_svg(cairo_t* cr, RsvgHandle* h, double w, double ht) {
  RsvgRectangle viewport{0, 0, w, ht};
  GError* error = nullptr;
  bool ok = rsvg_handle_render_document(h, cr, &viewport, &error);
  if (error) g_error_free(error);
  return ok;
}

// The built-in images are fixed texts, parsed each time they are drawn.
void render_embedded(cairo_t* cr, const std::string& text, double scale, double dx = 0,
                     double dy = 0) {
  Svg svg;
  if (!parse_svg(svg, reinterpret_cast<const uint8_t*>(text.data()), text.size())) return;
  double w = 0, h = 0;
  if (!svg_size(svg.handle, w, h)) return;
  cairo_save(cr);
  cairo_translate(cr, dx, dy);
  cairo_scale(cr, scale, scale);
  render_svg(cr, svg.handle, w, h);
  cairo_restore(cr);
}

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

cairo_status_t read_png(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<Reader*>(closure);
  if (r->size - r->pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// Draws the access's image into an n x n canvas; false when it cannot be decoded.
bool draw_access_image(cairo_surface_t* inner, int n, const std::vector<uint8_t>& bytes) {
  Cairo cr(cairo_create(inner));
  static constexpr uint8_t PNG_SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47};
  if (bytes.size() >= 4 && std::equal(PNG_SIGNATURE, PNG_SIGNATURE + 4, bytes.begin())) {
    Reader reader{bytes.data(), bytes.size()};
    Surface png(cairo_image_surface_create_from_png_stream(read_png, &reader));
    if (cairo_surface_status(png.get()) != CAIRO_STATUS_SUCCESS) return false;
    const double w = cairo_image_surface_get_width(png.get());
    const double h = cairo_image_surface_get_height(png.get());
    if (w <= 0 || h <= 0) return false;
    const double t = n / std::max(w, h);
    cairo_translate(cr.get(), (n - w * t) / 2, (n - h * t) / 2);
    cairo_scale(cr.get(), t, t);
    cairo_set_source_surface(cr.get(), png.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BEST);
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    cairo_paint(cr.get());
    return cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS;
  }
  Svg svg;
  if (!parse_svg(svg, bytes.data(), bytes.size())) return false;
  double w = 0, h = 0;
  if (!svg_size(svg.handle, w, h)) return false;
  const double o = n / std::max(w, h);
  cairo_translate(cr.get(), (n - w * o) / 2, (n - h * o) / 2);
  cairo_scale(cr.get(), o, o);
  return render_svg(cr.get(), svg.handle, w, h);
}

constexpr std::string_view LOG_TARGET = "tarnhollow_session_rdp::identity";

// The access image comes from the launch request: bytes the icon limits refuse never reach a
// decoder, and a drawing that runs past the time limit is abandoned on its own thread, which
// keeps its own copy of the bytes and its own reference to the canvas. Either gives the
// built-in icon and one WARN line.
bool draw_access_image_within_limits(cairo_surface_t* inner, int n,
                                     const std::vector<uint8_t>& bytes) {
  if (auto reason = icon_guard::refusal(bytes)) {
    log::warn(LOG_TARGET, "ícone recusado: " + *reason);
    return false;
  }
  struct Drawing {
    std::vector<uint8_t> bytes;
    cairo_surface_t* canvas;
    std::atomic<bool> ok{false};
    ~Drawing() { cairo_surface_destroy(canvas); }
  };
  auto drawing = std::make_shared<Drawing>();
  drawing->bytes = bytes;
  drawing->canvas = cairo_surface_reference(inner);
  const bool finished = icon_guard::run_within(icon_guard::kTimeLimit, [drawing, n] {
    drawing->ok = draw_access_image(drawing->canvas, n, drawing->bytes);
  });
  if (!finished) {
    log::warn(LOG_TARGET, "ícone recusado: desenho passou do limite de tempo",
              {{"limite_ms", std::to_string(icon_guard::kTimeLimit.count())}});
    return false;
  }
  return drawing->ok;
}

Surface render_surface(const std::vector<uint8_t>* icon, std::optional<api::AccessKind> kind,
                       int s) {
  const double scale = s / 1024.0;
  if (icon && !icon->empty()) {
    const int n =
        std::max(1, static_cast<int>(std::lround(static_cast<float>(s) * 576.0F / 1024.0F)));
    Surface inner(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, n, n));
    if (draw_access_image_within_limits(inner.get(), n, *icon)) {
      Surface out(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, s, s));
      Cairo cr(cairo_create(out.get()));
      render_embedded(cr.get(), TILE_SVG, scale);
      cairo_surface_flush(inner.get());
      cairo_set_source_surface(cr.get(), inner.get(), (s - n) / 2, (s - n) / 2);
      cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
      cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
      cairo_paint(cr.get());
      render_embedded(cr.get(), BADGE_SVG, scale, 626.0 * scale, 626.0 * scale);
      return out;
    }
  }
  Surface out(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, s, s));
  Cairo cr(cairo_create(out.get()));
  render_embedded(cr.get(), kind == api::AccessKind::App ? APP_SVG : DESKTOP_SVG, scale);
  return out;
}

IconImage to_rgba(cairo_surface_t* surface, int s) {
  cairo_surface_flush(surface);
  IconImage img{s, std::vector<uint8_t>(static_cast<size_t>(s) * s * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      uint8_t* o = &img.rgba[(static_cast<size_t>(y) * s + x) * 4];
      o[0] = (px >> 16) & 0xFF;
      o[1] = (px >> 8) & 0xFF;
      o[2] = px & 0xFF;
      o[3] = px >> 24;
    }
  }
  return img;
}

cairo_status_t write_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string base_title(const std::optional<std::string>& name) {
  if (!name) return std::string(DEFAULT_TITLE);
  auto trimmed = text::trim_space(*name);
  return trimmed.empty() ? std::string(DEFAULT_TITLE) : std::string(trimmed);
}

std::optional<std::vector<uint8_t>> decode_identity_icon(const std::optional<std::string>& icon) {
  if (!icon) return std::nullopt;
  return base64::decode(*icon);
}

IconImage render_icon(const std::vector<uint8_t>* icon, std::optional<api::AccessKind> kind,
                      int size) {
  const int s = std::max(size, 1);
  Surface surface = render_surface(icon, kind, s);
  return to_rgba(surface.get(), s);
}

IconImage window_icon(const std::vector<uint8_t>* icon, std::optional<api::AccessKind> kind,
                      int size) {
  IconImage img = render_icon(icon, kind, size);
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    const unsigned a = img.rgba[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // A fully transparent pixel has no colour to recover.
      unsigned v = a == 0 ? 0 : static_cast<unsigned>(img.rgba[i + c] * 255.0 / a + 0.5);
      img.rgba[i + c] = static_cast<uint8_t>(std::min(v, 255u));
    }
  }
  return img;
}

std::vector<uint8_t> icon_png(const std::vector<uint8_t>* icon, std::optional<api::AccessKind> kind,
                              int size) {
  const int s = std::max(size, 1);
  Surface surface = render_surface(icon, kind, s);
  std::vector<uint8_t> out;
  // The PNG writer stores straight alpha.
  if (cairo_surface_write_to_png_stream(surface.get(), write_png, &out) != CAIRO_STATUS_SUCCESS)
    return {};
  return out;
}

std::vector<uint32_t> net_wm_icon(const std::vector<uint8_t>* icon,
                                  std::optional<api::AccessKind> kind) {
  std::vector<uint32_t> out;
  for (int s : {32, 64}) {
    IconImage img = window_icon(icon, kind, s);
    out.push_back(static_cast<uint32_t>(s));
    out.push_back(static_cast<uint32_t>(s));
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
      out.push_back(uint32_t{img.rgba[i + 3]} << 24 | uint32_t{img.rgba[i]} << 16 |
                    uint32_t{img.rgba[i + 1]} << 8 | img.rgba[i + 2]);
    }
  }
  return out;
}

std::string wm_class_name(bool is_application, uint32_t pid) {
  std::string id(APPLICATION_ID);
  if (is_application) return id + ".session.app." + std::to_string(pid);
  return id + ".session.desktop";
}

void set_window_identity(void* display, unsigned long window, const std::string& title,
                         const std::vector<uint32_t>& icon, const std::string& wm_class) {
  auto* dpy = static_cast<Display*>(display);
  std::string instance(WM_INSTANCE_NAME);
  std::string klass = wm_class;
  XClassHint hint{instance.data(), klass.data()};
  Xutf8SetWMProperties(dpy, window, title.c_str(), title.c_str(), nullptr, 0, nullptr, nullptr,
                       &hint);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  // Format 32 properties travel as longs in Xlib.
  std::vector<long> longs(icon.begin(), icon.end());
  XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(longs.data()),
                  static_cast<int>(longs.size()));
  XFlush(dpy);
}

}  // namespace tarnhollow::session_rdp::chrome
