// The physical keys of the window as the remote side knows them: scan code set 1.
#pragma once

#include <cstdint>

namespace tarnhollow::session_rdp {

// Pause has no scan code of its own: the keyboard sends E1 1D 45 (Control and Num Lock behind
// the E1 prefix) on the press and nothing on the release. The map gives it the extended 0x45,
// which no key sends, and the input state turns that into the E1 sequence.
inline constexpr uint16_t SET1_PAUSE = 0xE045;

// The set-1 scancode of an SDL scancode: the low byte is the code, 0xE0xx marks an extended
// key. 0 for a key that has none (the remote side then never sees it).
uint16_t set1_scancode(int sdl_scancode);

}  // namespace tarnhollow::session_rdp
