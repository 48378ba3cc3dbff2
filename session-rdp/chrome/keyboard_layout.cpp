#include "session-rdp/chrome/keyboard_layout.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tarnhollow::session_rdp::chrome {

namespace {

struct LayoutEntry {
  std::string_view layout;
  std::string_view variant;  // empty: the layout's default
  uint32_t id;
};

// XKB layouts offered by the system keyboard configuration for the languages of our texts
// (English, Portuguese) and their neighbours, with the ids of the matching Windows layouts.
constexpr LayoutEntry LAYOUTS[] = {
    {"us", "", 0x00000409},         {"us", "intl", 0x00020409},    {"us", "alt-intl", 0x00020409},
    {"us", "dvorak", 0x00010409},   {"us", "colemak", 0x00000409}, {"us", "euro", 0x00000409},
    {"gb", "", 0x00000809},         {"gb", "extd", 0x00000452},    {"gb", "intl", 0x00000809},
    {"gb", "dvorak", 0x00010409},   {"ie", "", 0x00001809},        {"ca", "", 0x00001009},
    {"ca", "eng", 0x00000409},      {"ca", "multix", 0x00011009},  {"au", "", 0x00000409},
    {"nz", "", 0x00000409},         {"za", "", 0x00000409},        {"in", "eng", 0x00004009},
    {"br", "", 0x00000416},         {"br", "abnt2", 0x00000416},   {"br", "nodeadkeys", 0x00000416},
    {"br", "thinkpad", 0x00000416}, {"br", "nativo", 0x00000416},  {"br", "nativo-us", 0x00000416},
    {"br", "dvorak", 0x00000416},   {"pt", "", 0x00000816},        {"pt", "nodeadkeys", 0x00000816},
    {"pt", "mac", 0x00000816},      {"pt", "nativo", 0x00000816},  {"pt", "nativo-us", 0x00000816},
    {"es", "", 0x0000040A},         {"latam", "", 0x0000080A},     {"fr", "", 0x0000040C},
    {"de", "", 0x00000407},         {"it", "", 0x00000410},
};

std::string_view nth(std::string_view list, int index) {
  for (int i = 0; i < index; ++i) {
    auto comma = list.find(',');
    if (comma == std::string_view::npos) return {};
    list.remove_prefix(comma + 1);
  }
  return list.substr(0, list.find(','));
}

}  // namespace

uint32_t keyboard_layout_id(std::string_view layouts, std::string_view variants, int group) {
  if (group < 0 || group > 3) group = 0;
  const std::string_view layout = nth(layouts, group);
  const std::string_view variant = nth(variants, group);
  const LayoutEntry* plain = nullptr;
  for (const auto& e : LAYOUTS) {
    if (e.layout != layout) continue;
    if (e.variant == variant) return e.id;
    if (e.variant.empty()) plain = &e;
  }
  return plain ? plain->id : DEFAULT_KEYBOARD_LAYOUT;
}

uint32_t sync_keyboard_layout() {
  uint32_t id = DEFAULT_KEYBOARD_LAYOUT;
  bool lost = false;
  if (Display* dpy = XOpenDisplay(nullptr)) {
    // A display that goes away while it is read must not end the process (Xlib's own end
    // exits without a word to the launcher): the calls after the loss fail, the layout stays
    // the default, and the window's own opening of the display reports the loss.
    // Runs before the window opens the display, while no other thread calls Xlib: the
    // process-wide handler is this read's own until the connection is closed.
    const XIOErrorHandler previous = XSetIOErrorHandler([](Display*) { return 0; });
    XSetIOErrorExitHandler(
        dpy, [](Display*, void* flag) { *static_cast<bool*>(flag) = true; }, &lost);
    // _XKB_RULES_NAMES: rules, model, layouts, variants, options, each NUL-terminated.
    Atom names = XInternAtom(dpy, "_XKB_RULES_NAMES", True);
    std::vector<std::string> fields;
    if (names != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), names, 0, 1024, False, XA_STRING, &type,
                             &format, &count, &after, &data) == Success &&
          data) {
        if (format == 8) {
          std::string_view all(reinterpret_cast<const char*>(data), count);
          size_t start = 0;
          while (start <= all.size() && fields.size() < 5) {
            size_t end = all.find('\0', start);
            if (end == std::string_view::npos) end = all.size();
            fields.emplace_back(all.substr(start, end - start));
            start = end + 1;
          }
        }
        XFree(data);
      }
    }
    int group = 0;
    XkbStateRec state{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) group = state.group;
    if (!lost && fields.size() >= 3)
      id = keyboard_layout_id(fields[2], fields.size() >= 4 ? fields[3] : "", group);
    XCloseDisplay(dpy);
    XSetIOErrorHandler(previous);
  }
  if (lost)
    log::warn("tarnhollow_session_rdp::keyboard",
              "a conexão com o display X caiu ao ler o layout de teclado; vale o padrão");
  char text[9];
  std::snprintf(text, sizeof text, "%08X", id);
  log::info("tarnhollow_session_rdp::keyboard", std::string("layout de teclado local: ") + text);
  return id;
}

}  // namespace tarnhollow::session_rdp::chrome
