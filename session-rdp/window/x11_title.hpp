// The window title as UTF-8 for the X11 window manager.
#pragma once

#include <string>

struct SDL_Window;

namespace tarnhollow::session_rdp {

// SDL converts a title through the process's locale and leaves the window's name unchanged
// when that fails, which in the C locale happens for any character beyond Latin-1 (the em dash
// and ellipsis of the reconnection status). The UTF-8 name is set here as it is, and sent at
// once.
void set_utf8_window_name(SDL_Window* window, const std::string& title);

}  // namespace tarnhollow::session_rdp
