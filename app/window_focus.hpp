// Whether a window of this program holds the keyboard focus of the display right now.
#pragma once

class QWidget;

namespace tarnhollow::app {

// Asks the display itself rather than the toolkit's last-known state, which lags behind when
// the program was busy while the focus moved to another program's window. `window` or one of
// the program's own windows having the focus counts.
bool holds_display_focus(const QWidget& window);

}  // namespace tarnhollow::app
