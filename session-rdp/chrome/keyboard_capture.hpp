// Full-screen keyboard capture: while the session window is full screen and focused, the whole
// keyboard is grabbed so Alt+Tab, Super and the like reach the remote session instead of the
// local window manager. The window calls set() whenever focus or full screen may have changed.
#pragma once

namespace tarnhollow::session_rdp::chrome {

class KeyboardCapture {
 public:
  // `display` is the window's Xlib Display*; `window` its X11 id.
  KeyboardCapture(void* display, unsigned long window) : display_(display), window_(window) {}
  ~KeyboardCapture() { set(false); }
  KeyboardCapture(const KeyboardCapture&) = delete;
  KeyboardCapture& operator=(const KeyboardCapture&) = delete;

  // Grabs or releases the keyboard. A refused grab leaves capture off (logged) and is tried
  // again on the next call that wants it.
  void set(bool wanted);
  bool active() const { return grabbed_; }

 private:
  void* display_;
  unsigned long window_;
  bool grabbed_ = false;
};

}  // namespace tarnhollow::session_rdp::chrome
