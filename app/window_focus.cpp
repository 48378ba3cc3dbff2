/*
 * Asks the X server which window has the input focus and looks for its id among the program's
 * top-level widgets. Without an X11 connection or a reply, Qt's own view of `window` decides.
 */
#include "app/window_focus.hpp"

#include <xcb/xcb.h>

#include <QApplication>
#include <QWidget>
#include <cstdlib>

namespace tarnhollow::app {

bool holds_display_focus(const QWidget& window) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return window.isActiveWindow();
  xcb_connection_t* connection = x11->connection();
  // Waits for the server's answer. The reply is allocated with malloc, hence std::free below.
  xcb_get_input_focus_reply_t* reply =
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  if (reply == nullptr) return window.isActiveWindow();
  const xcb_window_t focus = reply->focus;
  std::free(reply);
  if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT) return false;
  // internalWinId reads the id without creating a native window, as winId could.
  for (const QWidget* w : QApplication::topLevelWidgets())
    if (w->testAttribute(Qt::WA_WState_Created) && w->internalWinId() == focus) return true;
  return false;
}

}  // namespace tarnhollow::app
