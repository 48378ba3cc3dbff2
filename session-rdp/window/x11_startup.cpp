/*
 * Carries a launch token from the environment to properties on an X11 window. take_startup_note
 * parses the variable once and keeps the result; apply_startup_note writes the id and a user time,
 * obtaining a server timestamp through a probe property when the note has none. Only that path
 * waits, polling for up to about two seconds.
 */
#include "session-rdp/window/x11_startup.hpp"

#include <X11/Xatom.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace tarnhollow::session_rdp {
namespace {

// The server's current time: a change of a property of our own, whose notice carries it. The
// wait has a bound; a server that does not answer in time gives no time.
std::optional<uint32_t> server_time(Display* dpy, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(dpy, window, &attributes)) return std::nullopt;
  // XSelectInput replaces this client's whole mask for the window, so the current one is read
  // first and extended.
  XSelectInput(dpy, window, attributes.your_event_mask | PropertyChangeMask);
  const Atom probe = XInternAtom(dpy, "_TARNHOLLOW_TIME_PROBE", False);
  unsigned char nothing = 0;
  // Appending zero bytes leaves the value as it was, yet the server still sends a PropertyNotify
  // with its timestamp.
  XChangeProperty(dpy, window, probe, XA_STRING, 8, PropModeAppend, &nothing, 0);
  XSync(dpy, False);
  struct Match {
    Window window;
    Atom atom;
  } match{window, probe};
  auto is_probe = [](Display*, XEvent* e, XPointer arg) -> Bool {
    auto* m = reinterpret_cast<Match*>(arg);
    return e->type == PropertyNotify && e->xproperty.window == m->window &&
           e->xproperty.atom == m->atom;
  };
  std::optional<uint32_t> time;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  XEvent event;
  for (;;) {
    // Takes only the probe's notice off the queue; other events stay there for the window's loop.
    if (XCheckIfEvent(dpy, &event, is_probe, reinterpret_cast<XPointer>(&match))) {
      time = uint32_t(event.xproperty.time);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    XSync(dpy, False);
  }
  XDeleteProperty(dpy, window, probe);
  return time;
}

}  // namespace

std::optional<StartupNote> parse_startup_note(std::string_view value) {
  if (value.empty()) return std::nullopt;
  StartupNote note{std::string(value), std::nullopt};
  const auto at = value.rfind("_TIME");
  if (at != std::string_view::npos) {
    const std::string_view digits = value.substr(at + 5);
    uint32_t time = 0;
    // "a_TIME12_TIME345" gives 345; "a_TIME12x", a bare "a_TIME" or a number above 4294967295
    // keeps the id without a time.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    // Time 0 tells a window manager not to focus the window at all: it counts as no time.
    if (ec == std::errc() && end == digits.data() + digits.size() && time != 0) note.time = time;
  }
  return note;
}

const std::optional<StartupNote>& take_startup_note() {
  static const std::optional<StartupNote> note = [] {
    const char* value = std::getenv("DESKTOP_STARTUP_ID");
    auto parsed = parse_startup_note(value ? value : "");
    ::unsetenv("DESKTOP_STARTUP_ID");
    return parsed;
  }();
  return note;
}

void apply_startup_note(Display* dpy, Window window, const StartupNote& note) {
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_STARTUP_ID", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(note.id.data()), int(note.id.size()));
  std::optional<uint32_t> time = note.time;
  if (!time) time = server_time(dpy, window);
  if (time) {
    // Xlib reads format 32 data as an array of long, 8 bytes each on 64-bit Linux, so a pointer to
    // the uint32_t would be read past its end.
    long value = long(*time);
    XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  }
  XFlush(dpy);
}

}  // namespace tarnhollow::session_rdp
