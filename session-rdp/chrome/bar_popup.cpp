/*
 * Creates and destroys the toolbar's X11 popup and turns the steps from place_bar into Xlib
 * requests. The popup starts unmapped and appears only when a step asks for it. Each function ends
 * in a flush, since Xlib otherwise holds requests back in its buffer.
 */
#include "session-rdp/chrome/bar_popup.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>

#include "session-rdp/chrome/bar_host.hpp"

namespace tarnhollow::session_rdp::chrome {

unsigned long create_bar_popup(void* display, unsigned long owner) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy) return 0;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // placed by us, never decorated or focused by the manager
  attrs.background_pixmap = None;  // the library paints it all
  Window popup =
      XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attrs);
  if (!popup) return 0;
  XSetTransientForHint(dpy, popup, owner);
  // The bar never takes the keyboard focus from the session window.
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(dpy, popup, &hints);
  XFlush(dpy);
  return popup;
}

// Does nothing for a null display or a zero id, so the result of a failed create_bar_popup can be
// passed in.
void destroy_bar_popup(void* display, unsigned long popup) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !popup) return;
  XDestroyWindow(dpy, popup);
  XFlush(dpy);
}

// Position, size and clip go out before the map, so the popup does not appear first at its old
// place or unclipped.
void apply_bar_steps(void* display, unsigned long popup, Toolbar& bar, const BarPlaceSteps& steps) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !popup) return;
  if (steps.move) {
    // X refuses a window with a zero side, hence the minimum of 1.
    XMoveResizeWindow(dpy, popup, steps.move->x, steps.move->y,
                      static_cast<unsigned>(std::max(steps.move->width, 1)),
                      static_cast<unsigned>(std::max(steps.move->height, 1)));
  }
  if (steps.resize) bar.resize(steps.resize->first, steps.resize->second);
  if (steps.set_region && steps.move) {
    if (steps.region_clip_top <= 0) {
      // A mask of None removes the clip and the whole popup shows again.
      XShapeCombineMask(dpy, popup, ShapeBounding, 0, 0, None, ShapeSet);
    } else {
      // In the popup's own coordinates: height 48 with clip top 20 gives a rectangle at y 20, 28
      // high.
      XRectangle r{
          0, static_cast<short>(steps.region_clip_top),
          static_cast<unsigned short>(std::max(steps.move->width, 0)),
          static_cast<unsigned short>(std::max(steps.move->height - steps.region_clip_top, 0))};
      XShapeCombineRectangles(dpy, popup, ShapeBounding, 0, 0, &r, 1, ShapeSet, Unsorted);
    }
  }
  if (steps.show) XMapRaised(dpy, popup);
  if (steps.hide) XUnmapWindow(dpy, popup);
  XFlush(dpy);
}

}  // namespace tarnhollow::session_rdp::chrome
