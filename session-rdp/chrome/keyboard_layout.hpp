// The local keyboard layout as the Windows keyboard layout id the remote side expects: the X
// keyboard's layout and variant of the active group, looked up in our own table.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnhollow::session_rdp::chrome {

inline constexpr uint32_t DEFAULT_KEYBOARD_LAYOUT = 0x409;  // English (United States)

// `layouts` and `variants` are the comma-separated XKB rules names; `group` picks the entry.
// An unknown layout gives 0x409; an unknown variant gives the layout's plain id.
uint32_t keyboard_layout_id(std::string_view layouts, std::string_view variants, int group);

// Reads the rules names and the active group of the X display named by DISPLAY (0x409 without
// X, or when the display goes away meanwhile) and logs the id found.
uint32_t sync_keyboard_layout();

}  // namespace tarnhollow::session_rdp::chrome
