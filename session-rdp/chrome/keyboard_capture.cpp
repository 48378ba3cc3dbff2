/*
 * Switches an X11 keyboard grab on and off, with grabbed_ recording whether this object holds it,
 * so repeated calls with the same wish send nothing more once it is met.
 */
#include "session-rdp/chrome/keyboard_capture.hpp"

#include <X11/Xlib.h>

#include <string>

#include "base/log.hpp"

namespace tarnhollow::session_rdp::chrome {

namespace {
constexpr std::string_view LOG_TARGET = "tarnhollow_session_rdp::winhook::imp";
}

void KeyboardCapture::set(bool wanted) {
  auto* dpy = static_cast<Display*>(display_);
  if (!dpy) return;
  if (!wanted) {
    if (!grabbed_) return;
    XUngrabKeyboard(dpy, CurrentTime);
    // Ungrabbing has no reply to wait for, so without the flush the request could sit in Xlib's
    // buffer while the keyboard stays captured.
    XFlush(dpy);
    grabbed_ = false;
    log::info(LOG_TARGET, "hook de teclado removido");
    return;
  }
  if (grabbed_) return;
  // Events keep going to the window as usual (owner_events), none is frozen.
  const int rc = XGrabKeyboard(dpy, window_, True, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (rc != GrabSuccess) {
    log::warn(LOG_TARGET,
              "captura de teclado recusada; Super e Alt+Tab ficam com o sistema local: " +
                  std::to_string(rc));
    return;
  }
  grabbed_ = true;
  log::info(LOG_TARGET, "hook de teclado instalado (tela cheia)");
}

}  // namespace tarnhollow::session_rdp::chrome
