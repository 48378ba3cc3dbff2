/*
 * Runs the keyboard grab and the toolbar popup against a live X server, and skips both tests when
 * no test display is set. Each test opens its own connections, drives the chrome code and then
 * asks the server what really happened: grab results, window attributes, shape rectangles. Because
 * mapping is asynchronous, two polling helpers wait up to ten seconds before a test goes on.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "session-rdp/chrome/bar_host.hpp"
#include "session-rdp/chrome/bar_popup.hpp"
#include "session-rdp/chrome/keyboard_capture.hpp"
#include "tests/support/display_lock.hpp"

// Last: Xlib defines macros that clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace tarnhollow::session_rdp::chrome {
namespace {

// Maps a window and waits (with a deadline) until the server reports it mapped.
bool map_and_wait(Display* dpy, Window w) {
  // Selected before mapping, since the server reports MapNotify only to clients that have already
  // asked for it.
  XSelectInput(dpy, w, StructureNotifyMask);
  XMapWindow(dpy, w);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    XEvent ev;
    if (XCheckTypedWindowEvent(dpy, w, MapNotify, &ev)) return true;
    // False keeps the queued events; True would throw away the MapNotify being waited for.
    XSync(dpy, False);
  }
  return false;
}

// Polls the attributes instead of events, so it needs no event mask and can wait for either state.
// A mapped window under an unmapped parent counts as not viewable.
bool wait_viewable(Display* dpy, Window w, bool viewable) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, w, &a);
    if ((a.map_state == IsViewable) == viewable) return true;
  }
  return false;
}

TEST(ChromeX11, KeyboardCaptureGrabsAndReleases) {
  const char* display = testing::test_display();
  if (!display) GTEST_SKIP() << "no test display (TARNHOLLOW_TEST_DISPLAY)";
  // A grab takes the whole keyboard of the display from every other test.
  testing::DisplayLock lock(testing::kDisplayKeyboard, display);
  Display* dpy = XOpenDisplay(display);
  // A second connection is needed because a client may grab again over its own grab;
  // AlreadyGrabbed comes only when another client holds the keyboard.
  Display* other = XOpenDisplay(display);
  ASSERT_TRUE(dpy && other);
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 200, 0, 0, 0);
  Window ow = XCreateSimpleWindow(other, DefaultRootWindow(other), 300, 0, 50, 50, 0, 0, 0);
  // Both windows must be viewable, or XGrabKeyboard answers GrabNotViewable.
  ASSERT_TRUE(map_and_wait(dpy, w));
  ASSERT_TRUE(map_and_wait(other, ow));
  {
    KeyboardCapture capture(dpy, w);
    capture.set(true);
    EXPECT_TRUE(capture.active());
    XSync(dpy, False);
    // While captured, nobody else (a window manager's Alt+Tab included) gets the keyboard.
    EXPECT_EQ(XGrabKeyboard(other, ow, True, GrabModeAsync, GrabModeAsync, CurrentTime),
              AlreadyGrabbed);
    capture.set(false);
    EXPECT_FALSE(capture.active());
    // The server keeps no order between two connections. Without this sync the release could still
    // be buffered in dpy when the other client tries its grab.
    XSync(dpy, False);
    EXPECT_EQ(XGrabKeyboard(other, ow, True, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    // Now the other client holds it: our grab is refused and capture stays off.
    capture.set(true);
    EXPECT_FALSE(capture.active());
    XUngrabKeyboard(other, CurrentTime);
    XSync(other, False);
    capture.set(true);
    EXPECT_TRUE(capture.active());
  }  // released on destruction
  XSync(dpy, False);
  EXPECT_EQ(XGrabKeyboard(other, ow, True, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XCloseDisplay(other);
  XCloseDisplay(dpy);
}

TEST(ChromeX11, PopupFollowsThePlacementWithTheLibrary) {
  const char* display = testing::test_display();
  if (!display) GTEST_SKIP() << "no test display (TARNHOLLOW_TEST_DISPLAY)";
  Display* dpy = XOpenDisplay(display);
  ASSERT_NE(dpy, nullptr);
  // The test leaves the owner unmapped, yet the popup must become viewable, so the popup cannot be
  // its child.
  Window owner = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 480, 0, 0, 0);
  unsigned long popup = create_bar_popup(dpy, owner);
  ASSERT_NE(popup, 0u);
  BarView view{"Lab", std::nullopt, std::nullopt, true, BarMode::FullScreenMode};
  auto bar = Toolbar::mount(TARNHOLLOW_BAR_RECORDER_DIR, popup, 1, 1, Language::En, view);
  ASSERT_TRUE(bar) << bar.error().message();
  BarWindow win{true, false, 10, 20, 640, 1.0};
  auto steps = place_bar((*bar)->slide(), (*bar)->placement(), (*bar)->shown(), win, 0);
  apply_bar_steps(dpy, popup, **bar, steps);
  ASSERT_TRUE(wait_viewable(dpy, popup, true));
  XWindowAttributes a{};
  XGetWindowAttributes(dpy, popup, &a);
  EXPECT_EQ(a.x, 10);
  EXPECT_EQ(a.y, 20);
  EXPECT_EQ(a.width, 640);
  EXPECT_EQ(a.height, 48);
  EXPECT_TRUE(a.override_redirect);
  // Half-way up a slide the top slice is cut away.
  (*bar)->slide().revealed = false;
  // The steps are dropped; the call gives the slide its start at 100, so the next one, at 225,
  // finds it 125 further on.
  place_bar((*bar)->slide(), (*bar)->placement(), (*bar)->shown(), win, 100);
  steps = place_bar((*bar)->slide(), (*bar)->placement(), (*bar)->shown(), win, 225);
  ASSERT_TRUE(steps.move);
  apply_bar_steps(dpy, popup, **bar, steps);
  XSync(dpy, False);
  int count = 0, order = 0;
  XRectangle* rects = XShapeGetRectangles(dpy, popup, ShapeBounding, &count, &order);
  ASSERT_EQ(count, 1);
  // An unshaped window also reports one rectangle, so the count alone proves little. With clip_top
  // 20 the rectangle would start at 20 and be 28 high, still ending at the bar's bottom edge, 48.
  EXPECT_EQ(rects[0].y, steps.move->clip_top);
  EXPECT_EQ(rects[0].height, 48 - steps.move->clip_top);
  XFree(rects);
  // Leaving full screen hides it at once.
  win.full_screen = false;
  apply_bar_steps(dpy, popup, **bar,
                  place_bar((*bar)->slide(), (*bar)->placement(), (*bar)->shown(), win, 300));
  EXPECT_TRUE(wait_viewable(dpy, popup, false));
  // The bar is mounted on the popup, so it goes first, while window and connection still exist.
  bar->reset();
  destroy_bar_popup(dpy, popup);
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace tarnhollow::session_rdp::chrome
