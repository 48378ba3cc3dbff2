// The window's side of a received print job: GTK brought up on first use, the keyboard capture
// of full screen let go while the print dialog is up, and the job printed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tarnhollow::session_rdp::printing {

// What the window does around the dialog: `before` releases the full-screen keyboard capture
// so the dialog gets the keys; `after` turns it on again when the window is still full screen.
// `closing` is asked while the dialog is up: true once the person or a signal asked the window
// to close, which takes the dialog away. Any may be empty.
struct DialogHooks {
  std::function<void()> before;
  std::function<void()> after;
  std::function<bool()> closing;
};

// Prints one PrintJob event on the window thread and returns when printing has finished or
// failed (failures are logged, never shown). `window` is the session window's X11 id.
void print_received_job(unsigned long window, std::vector<uint8_t> bytes, const DialogHooks& hooks);

}  // namespace tarnhollow::session_rdp::printing
