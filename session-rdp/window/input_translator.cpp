/*
 * Turns SDL events into remote input through one InputState, which tracks what is held, so keys
 * from SDL and from the keyboard capture must both pass through it. Shortcuts are picked out
 * before the scan code lookup, and pointer positions are scaled with the remote size last set.
 */
#include "session-rdp/window/input_translator.hpp"

#include <algorithm>
#include <optional>

#include "session-rdp/window/keymap.hpp"

namespace tarnhollow::session_rdp {

namespace {

// The set-1 scan code of Delete (extended).
constexpr uint8_t DELETE_SCANCODE = 0x53;

}  // namespace

InputTranslator::KeyInput InputTranslator::key(const SDL_KeyboardEvent& k) {
  const bool pressed = k.type == SDL_KEYDOWN;
  const bool repeat = k.repeat != 0;
  const SDL_Keymod mod = SDL_Keymod(k.keysym.mod);
  KeyInput result;
  // Releases of these three keys return here too, so the remote desktop gets no release without a
  // press.
  if ((mod & KMOD_CTRL) && (mod & KMOD_ALT)) {
    switch (k.keysym.scancode) {
      case SDL_SCANCODE_RETURN:
        if (pressed && !repeat) result.shortcut = Shortcut::ToggleFullscreen;
        return result;
      case SDL_SCANCODE_END:
        if (pressed) {
          // Only Delete is sent, since Ctrl and Alt went out as ordinary keys when pressed. Its
          // release follows at once because the release of End sends nothing.
          result.events = input_.key(DELETE_SCANCODE, true, true);
          auto up = input_.key(DELETE_SCANCODE, true, false);
          result.events.insert(result.events.end(), up.begin(), up.end());
        }
        return result;
      case SDL_SCANCODE_HOME:
        if (pressed) result.shortcut = Shortcut::RevealToolbar;
        return result;
      default:
        break;
    }
  }
  const uint16_t code = set1_scancode(k.keysym.scancode);
  if (code == 0) return result;
  // The low byte is the code and the 0xE0 prefix becomes the extended flag: 0xE053 gives 0x53,
  // extended.
  result.events = input_.key(uint8_t(code & 0xFF), code >= 0xE000, pressed);
  return result;
}

std::vector<rdp::input::Event> InputTranslator::captured_key(uint16_t scancode, bool pressed) {
  return input_.key(uint8_t(scancode & 0xFF), scancode >= 0xE000, pressed);
}

std::vector<rdp::input::Event> InputTranslator::pointer_moved(double x, double y, int window_width,
                                                              int window_height) {
  // A negative size is clamped to 0 first, as the cast would turn -1 into 4294967295.
  return input_.move(remote_position(x, y, uint32_t(std::max(window_width, 0)),
                                     uint32_t(std::max(window_height, 0)), remote_width_,
                                     remote_height_));
}

std::vector<rdp::input::Event> InputTranslator::button(const SDL_MouseButtonEvent& b) {
  std::optional<Button> button;
  switch (b.button) {
    case SDL_BUTTON_LEFT:
      button = Button::Left;
      break;
    case SDL_BUTTON_RIGHT:
      button = Button::Right;
      break;
    case SDL_BUTTON_MIDDLE:
      button = Button::Middle;
      break;
    case SDL_BUTTON_X1:
      button = Button::X1;
      break;
    case SDL_BUTTON_X2:
      button = Button::X2;
      break;
    default:
      return {};
  }
  return input_.button(*button, b.type == SDL_MOUSEBUTTONDOWN);
}

std::vector<rdp::input::Event> InputTranslator::wheel(const SDL_MouseWheelEvent& w) {
  double x = w.preciseX, y = w.preciseY;
  // Flipped events carry reversed signs, undone here: a preciseY of 0.5 becomes -0.5 and is sent
  // as -50.
  if (w.direction == SDL_MOUSEWHEEL_FLIPPED) {
    x = -x;
    y = -y;
  }
  // SDL reports the wheel in lines.
  return input_.wheel(x * 100.0, y * 100.0);
}

}  // namespace tarnhollow::session_rdp
