// A plain toolbar library for the demo and the tests on a display: the access's name and status
// on a dark strip, and one button per action, in the desktop's font (fontconfig's default sans
// face, at the desktop's Xft resolution) and in the texts the program hands over. A click on a
// button calls the program back with the button's action; the pointer entering and leaving the
// strip is reported too, so the bar stays while the pointer is on it.
//
// Everything that talks to the X server runs on the library's own thread, on a connection of
// its own: the program's calls only store what to show and ask for a redraw.
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session-rdp/chrome/bar_abi.h"

namespace {

struct Button {
  uint32_t code;
  std::string label;
};

struct Shown {
  std::string title, status;
  std::vector<Button> buttons;
  int32_t width = 1, height = 1;
};

std::mutex g_mutex;
Shown g_shown;         // under g_mutex
bool g_dirty = false;  // under g_mutex: the strip is to be drawn again
std::atomic<bool> g_stop{false};
std::atomic<thbar_callback_fn> g_callback{nullptr};
std::thread g_thread;
Display* g_dpy = nullptr;  // the library's own connection; used on its thread only

// The program's UTF-16 text as UTF-8, for the font; an unpaired surrogate shows as U+FFFD.
std::string utf8(const uint16_t* s) {
  std::string out;
  if (!s) return out;
  auto put = [&](uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (; *s; ++s) {
    const uint32_t u = *s;
    if (u >= 0xD800 && u < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
      put(0x10000 + ((u - 0xD800) << 10) + (s[1] - 0xDC00));
      ++s;
    } else {
      put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
  }
  return out;
}

unsigned long color(Display* dpy, const char* name, unsigned long fallback) {
  XColor c{};
  Colormap map = DefaultColormap(dpy, DefaultScreen(dpy));
  if (XParseColor(dpy, map, name, &c) && XAllocColor(dpy, map, &c)) return c.pixel;
  return fallback;
}

struct Painter {
  Display* dpy;
  Window window;
  GC gc;
  XftFont* font;
  XftDraw* draw_to;
  unsigned long back, face, edge;
  XftColor text, dim;

  int text_width(const std::string& s) const {
    if (!font) return static_cast<int>(s.size()) * 7;
    XGlyphInfo extents{};
    XftTextExtentsUtf8(dpy, font, reinterpret_cast<const FcChar8*>(s.data()),
                       static_cast<int>(s.size()), &extents);
    return extents.xOff;
  }
  void text_at(const XftColor& color, int x, int y, const std::string& s) const {
    if (!font || !draw_to) return;
    XftDrawStringUtf8(draw_to, &color, font, x, y, reinterpret_cast<const FcChar8*>(s.data()),
                      static_cast<int>(s.size()));
  }

  // Where each button lies, from the right edge leftwards, in the order given.
  std::vector<XRectangle> layout(const Shown& s) const {
    std::vector<XRectangle> out(s.buttons.size());
    int right = s.width - 8;
    const int h = std::max(s.height - 12, 1);
    for (size_t i = s.buttons.size(); i-- > 0;) {
      const int w = text_width(s.buttons[i].label) + 24;
      right -= w;
      out[i] = XRectangle{static_cast<short>(right), 6, static_cast<unsigned short>(w),
                          static_cast<unsigned short>(h)};
      right -= 8;
    }
    return out;
  }

  void draw(const Shown& s) const {
    XSetForeground(dpy, gc, back);
    XFillRectangle(dpy, window, gc, 0, 0, static_cast<unsigned>(std::max(s.width, 1)),
                   static_cast<unsigned>(std::max(s.height, 1)));
    const int ascent = font ? font->ascent : 10;
    const int descent = font ? font->descent : 3;
    const int baseline = (s.height + ascent - descent) / 2;
    text_at(text, 12, baseline, s.title);
    if (!s.status.empty()) text_at(dim, 12 + text_width(s.title) + 16, baseline, s.status);
    const auto rects = layout(s);
    for (size_t i = 0; i < rects.size(); ++i) {
      const XRectangle& r = rects[i];
      XSetForeground(dpy, gc, face);
      XFillRectangle(dpy, window, gc, r.x, r.y, r.width, r.height);
      XSetForeground(dpy, gc, edge);
      XDrawRectangle(dpy, window, gc, r.x, r.y, r.width - 1, r.height - 1);
      text_at(text, r.x + 12, baseline, s.buttons[i].label);
    }
    XFlush(dpy);
  }

  // The action of the button at (x, y), 0 for none.
  uint32_t hit(const Shown& s, int x, int y) const {
    const auto rects = layout(s);
    for (size_t i = 0; i < rects.size(); ++i) {
      const XRectangle& r = rects[i];
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return s.buttons[i].code;
    }
    return 0;
  }
};

void call_back(uint32_t code) {
  if (auto cb = g_callback.load()) cb(code);
}

void run(Display* dpy, Window window) {
  const int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  const Colormap map = DefaultColormap(dpy, screen);
  // The desktop's font: fontconfig's default sans face; Xft applies the desktop's resolution.
  Painter p{dpy,
            window,
            XCreateGC(dpy, window, 0, nullptr),
            XftFontOpenName(dpy, screen, "sans-serif:size=10"),
            XftDrawCreate(dpy, window, visual, map),
            0,
            0,
            0,
            {},
            {}};
  const unsigned long black = BlackPixel(dpy, screen);
  const unsigned long white = WhitePixel(dpy, screen);
  p.back = color(dpy, "#202428", black);
  p.face = color(dpy, "#3a4048", black);
  p.edge = color(dpy, "#6a7480", white);
  const bool text_ok = XftColorAllocName(dpy, visual, map, "#f0f0f0", &p.text);
  const bool dim_ok = XftColorAllocName(dpy, visual, map, "#a8b0b8", &p.dim);
  bool exposed = false;
  while (!g_stop.load()) {
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == Expose && e.xexpose.count == 0) {
        exposed = true;
        std::lock_guard lock(g_mutex);
        g_dirty = true;
      } else if (e.type == ButtonRelease && e.xbutton.button == Button1) {
        uint32_t code;
        {
          std::lock_guard lock(g_mutex);
          code = p.hit(g_shown, e.xbutton.x, e.xbutton.y);
        }
        if (code >= 1 && code <= 3) call_back(code);
      } else if (e.type == EnterNotify) {
        call_back(10);
      } else if (e.type == LeaveNotify) {
        call_back(11);
      }
    }
    Shown shown;
    bool draw = false;
    {
      std::lock_guard lock(g_mutex);
      if (g_dirty && exposed) {
        shown = g_shown;
        draw = true;
        g_dirty = false;
      }
    }
    if (draw) p.draw(shown);
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    (void)poll(&fd, 1, 30);
  }
  if (text_ok) XftColorFree(dpy, visual, map, &p.text);
  if (dim_ok) XftColorFree(dpy, visual, map, &p.dim);
  if (p.draw_to) XftDrawDestroy(p.draw_to);
  if (p.font) XftFontClose(dpy, p.font);
  XFreeGC(dpy, p.gc);
}

void mark_dirty() {
  std::lock_guard lock(g_mutex);
  g_dirty = true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t thbar_attach(unsigned long window, int32_t width,
                                                            int32_t height, uint32_t,
                                                            thbar_callback_fn callback) {
  if (g_dpy) return 2;  // one bar per process
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  XSelectInput(
      dpy, window,
      ExposureMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask);
  XSync(dpy, False);
  {
    std::lock_guard lock(g_mutex);
    g_shown.width = width;
    g_shown.height = height;
    g_dirty = true;
  }
  g_callback = callback;
  g_dpy = dpy;
  g_stop = false;
  g_thread = std::thread(run, dpy, window);
  return 0;
}

__attribute__((visibility("default"))) void thbar_resize(int32_t width, int32_t height) {
  std::lock_guard lock(g_mutex);
  g_shown.width = width;
  g_shown.height = height;
  g_dirty = true;
}

__attribute__((visibility("default"))) void thbar_detach(void) {
  if (!g_dpy) return;
  g_stop = true;
  if (g_thread.joinable()) g_thread.join();
  XCloseDisplay(g_dpy);
  g_dpy = nullptr;
  g_callback = nullptr;
}

__attribute__((visibility("default"))) void thbar_icon(const uint8_t*, uint32_t) {}

__attribute__((visibility("default"))) void thbar_view(const uint16_t* title,
                                                       const uint16_t* status, uint32_t,
                                                       const uint32_t* codes, uint32_t count,
                                                       const uint16_t* labels) {
  std::vector<Button> buttons;
  const std::string joined = utf8(labels);
  size_t start = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t end = std::min(joined.find('\n', start), joined.size());
    buttons.push_back(Button{codes[i], joined.substr(std::min(start, joined.size()),
                                                     end - std::min(start, joined.size()))});
    start = end + 1;
  }
  {
    std::lock_guard lock(g_mutex);
    g_shown.title = utf8(title);
    g_shown.status = utf8(status);
    g_shown.buttons = std::move(buttons);
  }
  mark_dirty();
}
}
