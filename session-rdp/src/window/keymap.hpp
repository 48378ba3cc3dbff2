// The physical keys of the window as the remote side knows them: scan code set 1.
#pragma once

#include <cstdint>

namespace tarnhollow::session_rdp {

// The set-1 scancode of an SDL scancode: the low byte is the code, 0xE0xx marks an extended
// key. 0 for a key that has none (the remote side then never sees it).
uint16_t set1_scancode(int sdl_scancode);

}  // namespace tarnhollow::session_rdp
