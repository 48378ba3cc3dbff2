// The local keyboard layout as the Windows keyboard layout id the remote side expects: the X
// keyboard's layout and variant of the active group, looked up in our own table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace tarnhollow::session_rdp::chrome {

inline constexpr uint32_t DEFAULT_KEYBOARD_LAYOUT = 0x409;  // English (United States)

// How long the start waits for the X display to answer the layout read.
inline constexpr std::chrono::seconds DISPLAY_ANSWER{5};

// The id of the XKB `layout` with `variant` (empty: the layout's default): the variant's own
// entry, else the layout's plain one; none for a layout the table does not know.
std::optional<uint32_t> layout_entry(std::string_view layout, std::string_view variant);

// `layouts` and `variants` are the comma-separated XKB rules names; `group` picks the entry.
// An unknown layout gives 0x409; an unknown variant gives the layout's plain id.
uint32_t keyboard_layout_id(std::string_view layouts, std::string_view variants, int group);

// Reads the rules names and the active group of the X display named by DISPLAY (0x409 without
// X, or when the display goes away meanwhile) and logs the id found. A display that does not
// answer within `bound` fails the read with "sem janela: o display X ... não respondeu em N s".
Result<uint32_t> sync_keyboard_layout(std::chrono::milliseconds bound = DISPLAY_ANSWER);

// Begins the display read of the next sync_keyboard_layout now, on a thread of its own, so
// that the sync finds the answer there (its bound then counts from the sync). For a start
// that talks to the service first: no other thread may call Xlib until the sync returns.
void begin_keyboard_layout_read();

}  // namespace tarnhollow::session_rdp::chrome
