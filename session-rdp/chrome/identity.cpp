#include "session-rdp/chrome/identity.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "base/base64.hpp"
#include "base/icon_guard.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "render/client.hpp"

namespace tarnhollow::session_rdp::chrome {

namespace {

constexpr std::string_view LOG_TARGET = "tarnhollow_session_rdp::identity";

void refuse(const std::string& reason, std::initializer_list<log::Field> fields = {}) {
  log::warn(LOG_TARGET, "ícone recusado: " + reason, fields);
}

// The access image as far as a renderer may be given it: none when the icon limits refuse it or
// it was refused before by its content (each with one WARN line).
std::span<const uint8_t> checked_image(const std::vector<uint8_t>* icon) {
  if (!icon || icon->empty()) return {};
  const std::span<const uint8_t> image(*icon);
  static constexpr uint8_t PNG_SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47};
  const bool png = image.size() >= 4 && std::equal(PNG_SIGNATURE, PNG_SIGNATURE + 4, image.begin());
  auto reason = png ? icon_guard::refusal(image) : icon_guard::svg_refusal(image);
  if (!reason) reason = render::remembered_refusal(image);
  if (reason) {
    refuse(*reason);
    return {};
  }
  return image;
}

// The identity icon drawn by a renderer process: SVG, PNG and the built-in images are all read
// there, so that this program holds no SVG reader and a drawing that runs past the time limit
// ends with its process. An access image that was too slow, or ended its renderer, is refused
// by its content from then on, and the built-in icon drawn instead. Empty when no renderer
// could draw at all.
std::vector<uint8_t> draw(const std::vector<uint8_t>* icon, std::optional<api::AccessKind> kind,
                          int s, render::IdentityFormat format) {
  std::span<const uint8_t> image = checked_image(icon);
  const render::IdentityHeader header{static_cast<uint32_t>(s),
                                      kind == api::AccessKind::App ? 1u : 0u,
                                      static_cast<uint32_t>(format)};
  const size_t exact = static_cast<size_t>(s) * s * 4;
  const size_t most = format == render::IdentityFormat::Rgba ? exact : render::kMaxIconReply;
  for (;;) {
    render::Answer answer = render::draw_icon(
        render::Request::IdentityIcon, {reinterpret_cast<const uint8_t*>(&header), sizeof header},
        image, icon_guard::kTimeLimit, most);
    if (answer.outcome == render::Outcome::Done &&
        (format != render::IdentityFormat::Rgba || answer.bytes.size() == exact))
      return std::move(answer.bytes);
    const bool gave_up =
        answer.outcome == render::Outcome::TimedOut || answer.outcome == render::Outcome::Ended;
    if (gave_up && !image.empty()) {
      render::remember_refusal(image, answer.text);
      if (answer.outcome == render::Outcome::TimedOut)
        refuse(answer.text, {{"limite_ms", std::to_string(icon_guard::kTimeLimit.count())}});
      else
        refuse(answer.text);
      image = {};
      continue;
    }
    log::warn(LOG_TARGET,
              "ícone não desenhado: " +
                  (answer.text.empty() ? std::string("resposta inválida") : answer.text));
    return {};
  }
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
  return IconImage{s, draw(icon, kind, s, render::IdentityFormat::Rgba)};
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
  return draw(icon, kind, std::max(size, 1), render::IdentityFormat::Png);
}

std::vector<uint32_t> net_wm_icon(const std::vector<uint8_t>* icon,
                                  std::optional<api::AccessKind> kind) {
  std::vector<uint32_t> out;
  for (int s : {32, 64}) {
    IconImage img = window_icon(icon, kind, s);
    if (img.rgba.empty()) continue;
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
  set_window_icon(display, window, icon);
}

void set_window_icon(void* display, unsigned long window, const std::vector<uint32_t>& icon) {
  auto* dpy = static_cast<Display*>(display);
  // Format 32 properties travel as longs in Xlib. Without an icon the window shell's own shows.
  std::vector<long> longs(icon.begin(), icon.end());
  if (!longs.empty())
    XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(longs.data()),
                    static_cast<int>(longs.size()));
  XFlush(dpy);
}

}  // namespace tarnhollow::session_rdp::chrome
