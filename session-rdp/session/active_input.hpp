// The window's input events in the form of the stack's fast-path input encoder.
#pragma once

#include <span>
#include <vector>

#include "rdp/input.hpp"
#include "session-rdp/messages.hpp"

namespace tarnhollow::session_rdp {

// Keyboard event flags of a fast-path input event, as the window sets them in `flags`.
inline constexpr uint16_t FASTPATH_KBDFLAGS_RELEASE = 0x01;
inline constexpr uint16_t FASTPATH_KBDFLAGS_EXTENDED = 0x02;
inline constexpr uint16_t FASTPATH_KBDFLAGS_EXTENDED1 = 0x04;

// Scancodes and Unicode units take `code` and the keyboard flags; mouse events take `flags`
// (pointer flags) and the position; a sync takes its toggle bits from `code`. Horizontal wheel
// turns and the X1/X2 buttons go only to a server whose input capabilities announced them
// (`server_input_flags`, INPUT_FLAG_*): the window does not know the server.
std::vector<rdp::input::Event> to_fast_path(std::span<const InputEvent> events,
                                            uint16_t server_input_flags);

}  // namespace tarnhollow::session_rdp
