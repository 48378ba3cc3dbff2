// The window's keyboard, pointer and wheel events as input for the remote desktop: keys become
// set-1 scan codes, pointer positions land on the remote desktop's pixels, and what is held is
// tracked so that all of it can be let go when the window loses the focus. The window's own
// shortcuts (Ctrl+Alt with Enter or Home) are told apart and never forwarded.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <vector>

#include "session-rdp/messages.hpp"
#include "session-rdp/window/view.hpp"

namespace tarnhollow::session_rdp {

class InputTranslator {
 public:
  // What a key does besides (or instead of) reaching the remote desktop.
  enum class Shortcut : uint8_t { NoShortcut, ToggleFullscreen, RevealToolbar };
  struct KeyInput {
    std::vector<rdp::input::Event> events;
    Shortcut shortcut = Shortcut::NoShortcut;
  };

  // Ctrl+Alt+Enter toggles full screen (on its first press, not its repeats), Ctrl+Alt+Home
  // reveals the toolbar, and Ctrl+Alt+End sends Ctrl+Alt+Delete; any other key goes to the
  // remote desktop when it has a scan code.
  KeyInput key(const SDL_KeyboardEvent& key);
  // A key that the full-screen keyboard capture took: a set-1 scan code, 0xE0xx extended.
  std::vector<rdp::input::Event> captured_key(uint16_t scancode, bool pressed);
  // The pointer at (x, y) of a window of `window_width` by `window_height` in the same units.
  std::vector<rdp::input::Event> pointer_moved(double x, double y, int window_width,
                                               int window_height);
  std::vector<rdp::input::Event> button(const SDL_MouseButtonEvent& button);
  std::vector<rdp::input::Event> wheel(const SDL_MouseWheelEvent& wheel);
  // Lets go of every key and button held.
  std::vector<rdp::input::Event> release_all() { return input_.release_all(); }
  // Caps Lock, Num Lock and Scroll Lock as they are on the local keyboard.
  std::vector<rdp::input::Event> lock_keys(bool caps, bool num, bool scroll) {
    return input_.sync(uint8_t((caps ? rdp::input::SYNC_CAPS_LOCK : 0) |
                               (num ? rdp::input::SYNC_NUM_LOCK : 0) |
                               (scroll ? rdp::input::SYNC_SCROLL_LOCK : 0)));
  }

  // The remote desktop's size, which pointer positions are scaled to.
  void set_remote_size(uint16_t width, uint16_t height) {
    remote_width_ = width;
    remote_height_ = height;
  }

 private:
  InputState input_;
  uint16_t remote_width_ = 0, remote_height_ = 0;
};

}  // namespace tarnhollow::session_rdp
