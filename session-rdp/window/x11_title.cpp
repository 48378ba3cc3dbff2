#include "session-rdp/window/x11_title.hpp"

// Kept apart: the X11 headers' macros (None, Status, Bool) clash with names elsewhere.
#include <SDL.h>
#include <SDL_syswm.h>

namespace tarnhollow::session_rdp {

void set_utf8_window_name(SDL_Window* window, const std::string& title) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, info.info.x11.window, name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
  XFlush(display);
}

}  // namespace tarnhollow::session_rdp
