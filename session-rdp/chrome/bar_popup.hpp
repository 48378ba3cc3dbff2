// The toolbar's host popup on X11: an override-redirect child-less window above the session
// window, clipped with the Shape extension so the bar slides out from under the top edge.
#pragma once

#include "session-rdp/chrome/bar_model.hpp"

namespace tarnhollow::session_rdp::chrome {

class Toolbar;

// Creates the popup (1 x 1 at 0, 0, unmapped) for `owner`; 0 on failure. `display` is an
// Xlib Display*.
unsigned long create_bar_popup(void* display, unsigned long owner);
void destroy_bar_popup(void* display, unsigned long popup);

// Carries out one placement on the popup and the library (thbar_resize on size changes).
void apply_bar_steps(void* display, unsigned long popup, Toolbar& bar, const BarPlaceSteps& steps);

}  // namespace tarnhollow::session_rdp::chrome
