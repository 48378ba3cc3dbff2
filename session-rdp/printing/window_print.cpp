#include "session-rdp/printing/window_print.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include "base/log.hpp"
#include "session-rdp/printing/print_job.hpp"

namespace tarnhollow::session_rdp::printing {

namespace {

// GTK lives on the window thread once started; a failed start is not tried again.
bool gtk_started() {
  static const bool started = [] {
    // The program's number and text formatting must not follow the desktop's locale.
    gtk_disable_setlocale();
    gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return started;
}

}  // namespace

void print_received_job(unsigned long window, std::vector<uint8_t> bytes,
                        const DialogHooks& hooks) {
  if (!gtk_started()) {
    log::warn(PRINT_LOG_TARGET, "impressão: GTK não iniciou (sem display X11)");
    return;
  }
  if (hooks.before) hooks.before();
  PrintOptions options;
  options.closing = hooks.closing;
  (void)print_pdf_job(window, std::move(bytes), options);
  // Let GTK finish what the dialog left behind (its windows' teardown) before SDL runs again.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (hooks.after) hooks.after();
}

}  // namespace tarnhollow::session_rdp::printing
