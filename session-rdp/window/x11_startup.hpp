// The launch token a launcher hands the session window, so that the window manager lets the
// window take the focus although another window had it when the launch began.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnhollow::session_rdp {

struct StartupNote {
  std::string id;
  std::optional<uint32_t> time;  // the user's action that started us, in X server time
};

// Reads the note from a DESKTOP_STARTUP_ID value; the time is the number after its last
// "_TIME". An empty value gives none.
std::optional<StartupNote> parse_startup_note(std::string_view value);

// The note of this process: DESKTOP_STARTUP_ID is read once and taken out of the environment,
// so that nothing started later (a toolkit's first window, a program we run) presents it
// again; later calls return the same note.
const std::optional<StartupNote>& take_startup_note();

// Sets _NET_STARTUP_ID and _NET_WM_USER_TIME on the unmapped window. A note without a time
// takes the X server's current time: the launch itself was the user's latest action.
void apply_startup_note(Display* dpy, Window window, const StartupNote& note);

}  // namespace tarnhollow::session_rdp
