// What the session window wears around the remote picture: its identity on X11 (title, icons,
// WM_CLASS), the optional toolbar with its auto-hide, and the keyboard capture of full screen.
// The window calls in at a few points of its life; everything here runs on the window thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/session_launch.hpp"
#include "core/state.hpp"

struct SDL_Window;

namespace tarnhollow::session_rdp {

class WindowChrome {
 public:
  using Clock = std::chrono::steady_clock;

  // The toolbar's buttons, as the window carries them out (in this order).
  struct Actions {
    bool toggle_fullscreen = false;
    bool minimise = false;
    bool close = false;
  };

  WindowChrome(std::string title, const WindowIdentity& identity, Language language);
  ~WindowChrome();
  WindowChrome(const WindowChrome&) = delete;
  WindowChrome& operator=(const WindowChrome&) = delete;

  // Title, _NET_WM_ICON (32 and 64 px) and WM_CLASS on the window, which must not be mapped
  // yet: the shell groups and labels a window by what it finds when the window appears. An
  // icon still being drawn is set by about_to_wait when done; its end wakes the loop once
  // mount_toolbar gave the loop's wake.
  void set_identity(SDL_Window* window);
  // Mounts the toolbar library beside the program, if there is one; the session goes on
  // without a toolbar otherwise (logged). `wake_fd` is the eventfd that wakes the window's
  // loop when a button is pressed on another thread.
  void mount_toolbar(SDL_Window* window, int wake_fd);
  // Before the window goes away: the library lets go of the popup, then the popup goes.
  void teardown();

  // The window's size, full screen or focus changed: the toolbar is placed again and the
  // keyboard capture follows (on exactly while full screen and focused).
  void resized();
  void focus_changed();
  void fullscreen_changed();
  // An X property of `window` changed. For the window's _NET_WM_STATE the capture follows the
  // window manager's idea of full screen; returns true when the manager took the window out of
  // full screen while SDL still counts it as full screen.
  bool window_state_changed(unsigned long window, unsigned long property);
  // While a dialog of ours is up (printing) the keyboard is let go, and taken again after
  // when the window is still full screen and focused.
  void suspend_capture(bool suspended);
  // The pointer in window coordinates; left = it left the window. Returns whether the
  // toolbar's visibility changed.
  bool pointer(double x, double y);
  bool pointer_left();
  // Ctrl+Alt+Home.
  bool reveal();

  // Once per pass of the loop, before it sleeps: sets the window icon once drawn, feeds the
  // auto-hide machine, hands the view and status to the toolbar and places it. `status` is the
  // notice or reconnecting text. Sets `redraw` when the window should be drawn again; returns the
  // buttons pressed.
  Actions about_to_wait(bool notice, bool reconnecting, const std::optional<std::string>& status,
                        bool& redraw);
  // The earliest instant at which about_to_wait wants to run again.
  std::optional<Clock::time_point> deadline() const;

  bool capture_active() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tarnhollow::session_rdp
