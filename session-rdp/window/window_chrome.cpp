#include "session-rdp/window/window_chrome.hpp"

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include "session-rdp/chrome/auto_hide.hpp"
#include "session-rdp/chrome/bar_host.hpp"
#include "session-rdp/chrome/bar_popup.hpp"
#include "session-rdp/chrome/identity.hpp"
#include "session-rdp/chrome/keyboard_capture.hpp"
#include "session-rdp/window/view.hpp"

// Last: the X11 headers it pulls in define macros that clash with other headers.
#include <SDL_syswm.h>
#include <X11/Xatom.h>

namespace tarnhollow::session_rdp {

using namespace std::chrono_literals;

namespace {

// The descriptor that wakes the window's loop (an eventfd); the toolbar's callback may run on
// any thread and only writes to it.
std::atomic<int> g_wake_fd{-1};

void wake_window_loop() {
  const int fd = g_wake_fd.load();
  if (fd < 0) return;
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

struct WindowChrome::State {
  std::string title;
  std::optional<std::vector<uint8_t>> icon;
  std::optional<api::AccessKind> kind;
  Language language;
  // The _NET_WM_ICON values, drawn by a renderer process while the window starts. The window
  // is mapped without waiting for them (the renderer's start is the slowest step of a
  // session's start); the loop sets them once drawn, woken by the drawing's end.
  std::future<std::vector<uint32_t>> wm_icon;
  bool icon_pending = false;

  SDL_Window* window = nullptr;
  Display* dpy = nullptr;
  Window xid = 0;

  chrome::BarView view;
  chrome::BarAutoHide auto_hide;
  std::unique_ptr<chrome::Toolbar> bar;
  unsigned long popup = 0;
  Clock::time_point bar_created{};
  std::optional<Clock::time_point> animation_at;
  std::unique_ptr<chrome::KeyboardCapture> capture;
  bool capture_suspended = false;  // a dialog of ours (printing) needs the keyboard
  double pointer_x = -1, pointer_y = -1;
  bool notice = false, reconnecting = false;  // as the last pass of the loop saw them
  // Full screen as the window manager last published it in _NET_WM_STATE; unknown until it
  // changes the property (without a window manager nobody does, and SDL's flag holds).
  std::optional<bool> wm_full_screen;

  bool attach(SDL_Window* w) {
    window = w;
    if (dpy) return true;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    dpy = info.info.x11.display;
    xid = info.info.x11.window;
    capture = std::make_unique<chrome::KeyboardCapture>(dpy, xid);
    return true;
  }

  uint32_t flags() const { return window ? SDL_GetWindowFlags(window) : 0; }
  // SDL keeps its flag when the window manager takes the window out of full screen on its own
  // (a key binding, a move to another desktop): the manager's word wins once it has spoken.
  bool full_screen() const {
    return (flags() & SDL_WINDOW_FULLSCREEN) != 0 && wm_full_screen.value_or(true);
  }
  bool focused() const { return (flags() & SDL_WINDOW_INPUT_FOCUS) != 0; }

  double scale() const {
    int w = 0, h = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(window, &w, &h);
    SDL_GetWindowSizeInPixels(window, &pw, &ph);
    return w > 0 ? double(pw) / double(w) : 1.0;
  }

  // The client area as the toolbar's placement needs it: its top left on screen (asked of the
  // X server, so a frame or a full-screen move is accounted for), width in pixels, scale.
  chrome::BarWindow bar_window() const {
    chrome::BarWindow b;
    const uint32_t f = flags();
    b.full_screen = (f & SDL_WINDOW_FULLSCREEN) != 0;
    b.minimised = (f & SDL_WINDOW_MINIMIZED) != 0;
    int x = 0, y = 0;
    Window child = 0;
    if (dpy) XTranslateCoordinates(dpy, xid, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    b.origin_x = x;
    b.origin_y = y;
    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(window, &pw, &ph);
    b.client_width = pw;
    b.scale_factor = scale();
    return b;
  }

  void update_capture() {
    if (!capture) return;
    const bool wanted = keyboard_capture_wanted(full_screen(), focused(), capture_suspended);
    // SDL re-applies its own idea of the keyboard grab on every focus and full-screen change
    // (ungrabbing when it thinks none is wanted), so it is told too; our grab on the same
    // window then only confirms it and notices a refusal.
    SDL_SetWindowKeyboardGrab(window, wanted ? SDL_TRUE : SDL_FALSE);
    capture->set(wanted);
  }

  void place(Clock::time_point now) {
    animation_at.reset();
    if (!bar) return;
    const double t = std::chrono::duration<double, std::milli>(now - bar_created).count();
    auto steps = chrome::place_bar(bar->slide(), bar->placement(), bar->shown(), bar_window(), t);
    chrome::apply_bar_steps(dpy, popup, *bar, steps);
    if (steps.animating) animation_at = now + 16ms;
  }

  chrome::PointerZone zone() const {
    std::optional<chrome::BarRect> rect;
    if (bar && bar->shown()) {
      const auto& p = bar->placement();
      rect = chrome::BarRect{p.x, p.y, p.width, p.height, p.clip_top};
    }
    const chrome::BarWindow b = bar_window();
    int32_t sx = b.origin_x - 1, sy = b.origin_y - 1, cx = -1, cy = -1;
    // Where the pointer is now, asked of the X server: an event's coordinates may predate a
    // move of the window (entering full screen), and over the bar's popup the pointer is
    // outside the window. Once it has left the window it counts as (-1, -1) there.
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (dpy && XQueryPointer(dpy, xid, &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      sx = rx;
      sy = ry;
      if (pointer_x >= 0) {
        cx = wx;
        cy = wy;
      }
    }
    return chrome::pointer_zone(rect, sx, sy, cx, cy, b.client_width, b.scale_factor);
  }

  bool feed_pointer(Clock::time_point now) {
    if (!chrome::update_bar_visibility(auto_hide, now, chrome::AutoHideEvent::Pointer, false,
                                       zone()))
      return false;
    sync_view();
    return true;
  }

  bool sync_view() {
    return chrome::sync_bar_view(view, notice, reconnecting, full_screen(), auto_hide, bar.get());
  }

  Result<std::unique_ptr<chrome::Toolbar>> mount() {
    auto dir = chrome::program_directory();
    if (!dir) return fail(dir.error());
    const unsigned long p = chrome::create_bar_popup(dpy, xid);
    if (p == 0) return fail("a janela da barra não foi criada");
    // The popup starts where the bar would be at once, so the library learns its size.
    chrome::BarPlacement at{0, 0, 1, 1, false, 0};
    if (auto a = chrome::bar_anchor(chrome::BarSlide{}, bar_window(), 0)) at = *a;
    XMoveResizeWindow(dpy, p, at.x, at.y, unsigned(std::max(at.width, 1)),
                      unsigned(std::max(at.height, 1)));
    auto mounted = chrome::Toolbar::mount(*dir, p, at.width, at.height, language, view);
    if (!mounted) {
      chrome::destroy_bar_popup(dpy, p);
      return mounted;
    }
    popup = p;
    return mounted;
  }
};

WindowChrome::WindowChrome(std::string title, const WindowIdentity& identity, Language language)
    : s_(std::make_unique<State>()) {
  // While captured, Alt+Tab is the remote session's: SDL would otherwise minimise a grabbed
  // full-screen window on it.
  SDL_SetHint(SDL_HINT_ALLOW_ALT_TAB_WHILE_GRABBED, "0");
  s_->title = std::move(title);
  s_->icon = chrome::decode_identity_icon(identity.icon);
  s_->kind = identity.kind;
  s_->language = language;
  s_->view.title = s_->title;
  s_->view.icon = s_->icon;
  s_->view.kind = s_->kind;
  try {
    s_->wm_icon = std::async(std::launch::async, [icon = s_->icon, kind = s_->kind] {
      auto values = chrome::net_wm_icon(icon ? &*icon : nullptr, kind);
      wake_window_loop();
      return values;
    });
  } catch (const std::system_error&) {
    // No thread to spare: drawn when the window takes its identity.
  }
}

WindowChrome::~WindowChrome() {
  teardown();
}

void WindowChrome::set_identity(SDL_Window* window) {
  if (!s_->attach(window)) return;
  const std::vector<uint8_t>* icon = s_->icon ? &*s_->icon : nullptr;
  const bool app = s_->kind == api::AccessKind::App;
  std::vector<uint32_t> values;
  if (!s_->wm_icon.valid())
    values = chrome::net_wm_icon(icon, s_->kind);  // the drawing has its own time limits
  else if (s_->wm_icon.wait_for(0s) == std::future_status::ready)
    values = s_->wm_icon.get();
  else
    s_->icon_pending = true;
  chrome::set_window_identity(s_->dpy, s_->xid, s_->title, values,
                              chrome::wm_class_name(app, uint32_t(::getpid())));
}

void WindowChrome::mount_toolbar(SDL_Window* window, int wake_fd) {
  if (s_->bar || !s_->attach(window)) return;
  g_wake_fd.store(wake_fd);
  chrome::Toolbar::set_waker(wake_window_loop);
  Result<std::unique_ptr<chrome::Toolbar>> mounted = s_->mount();
  chrome::log_bar_mount(mounted);
  if (!mounted) return;
  s_->bar = std::move(*mounted);
  s_->bar_created = Clock::now();
  s_->place(s_->bar_created);
}

void WindowChrome::teardown() {
  if (s_->capture) s_->capture->set(false);
  if (!s_->bar) return;
  // The library may still call back from its threads; the loop it would wake is ending.
  chrome::Toolbar::set_waker(nullptr);
  g_wake_fd.store(-1);
  s_->bar.reset();  // thbar_detach
  chrome::destroy_bar_popup(s_->dpy, s_->popup);
  s_->popup = 0;
}

void WindowChrome::resized() {
  const auto now = Clock::now();
  if (s_->bar) {
    s_->bar->slide().force = true;
    s_->place(now);
  }
  // The window moved under a pointer that may not move: its zone is worked out again.
  (void)s_->feed_pointer(now);
  s_->update_capture();
}

void WindowChrome::focus_changed() {
  s_->update_capture();
}

void WindowChrome::fullscreen_changed() {
  s_->update_capture();
}

bool WindowChrome::window_state_changed(unsigned long window, unsigned long property) {
  if (!s_->dpy || window != s_->xid) return false;
  const Atom state = XInternAtom(s_->dpy, "_NET_WM_STATE", False);
  if (property != state) return false;
  const Atom full = XInternAtom(s_->dpy, "_NET_WM_STATE_FULLSCREEN", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool is_full = false;
  if (XGetWindowProperty(s_->dpy, s_->xid, state, 0, 64, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    if (type == XA_ATOM && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      is_full = std::find(atoms, atoms + count, full) != atoms + count;
    }
    XFree(data);
  }
  // Only a change from full screen counts as the manager taking it away: on the way in, the
  // property may change (a maximised state dropped) before the manager adds full screen.
  const bool was_full = s_->wm_full_screen.value_or(false);
  s_->wm_full_screen = is_full;
  s_->update_capture();
  return was_full && !is_full && (s_->flags() & SDL_WINDOW_FULLSCREEN) != 0;
}

void WindowChrome::suspend_capture(bool suspended) {
  s_->capture_suspended = suspended;
  s_->update_capture();
}

bool WindowChrome::pointer(double x, double y) {
  s_->pointer_x = x;
  s_->pointer_y = y;
  return s_->feed_pointer(Clock::now());
}

bool WindowChrome::pointer_left() {
  s_->pointer_x = s_->pointer_y = -1;
  return s_->feed_pointer(Clock::now());
}

bool WindowChrome::reveal() {
  if (!chrome::update_bar_visibility(s_->auto_hide, Clock::now(), chrome::AutoHideEvent::Reveal))
    return false;
  s_->sync_view();
  return true;
}

WindowChrome::Actions WindowChrome::about_to_wait(bool notice, bool reconnecting,
                                                  const std::optional<std::string>& status,
                                                  bool& redraw) {
  using chrome::AutoHideEvent;
  if (s_->icon_pending && s_->wm_icon.wait_for(0s) == std::future_status::ready) {
    s_->icon_pending = false;
    chrome::set_window_icon(s_->dpy, s_->xid, s_->wm_icon.get());
  }
  const auto now = Clock::now();
  auto& ah = s_->auto_hide;
  s_->notice = notice;
  s_->reconnecting = reconnecting;
  bool changed =
      chrome::update_bar_visibility(ah, now, AutoHideEvent::FullScreen, s_->full_screen());
  changed |= chrome::update_bar_visibility(ah, now, AutoHideEvent::Pinned, notice || reconnecting);
  changed |= chrome::update_bar_visibility(ah, now, AutoHideEvent::Tick);
  if (s_->bar) s_->bar->set_status(status.value_or(""));
  changed |=
      chrome::sync_bar_view(s_->view, notice, reconnecting, s_->full_screen(), ah, s_->bar.get());
  if (changed) redraw = true;
  Actions actions;
  if (!s_->bar) return actions;
  // A status change alone is handed over here; unchanged views cost nothing.
  s_->bar->push_view(s_->view);
  const uint32_t bits = chrome::Toolbar::take_pending_actions();
  actions.toggle_fullscreen = bits & (1u << uint32_t(chrome::BarAction::ToggleFullscreen));
  actions.minimise = bits & (1u << uint32_t(chrome::BarAction::Minimize));
  actions.close = bits & (1u << uint32_t(chrome::BarAction::Close));
  const bool over = chrome::Toolbar::pointer_over_bar();
  if (over != s_->bar->pointer_over()) {
    s_->bar->set_pointer_over(over);
    if (s_->feed_pointer(now)) redraw = true;
  }
  s_->place(now);
  return actions;
}

std::optional<WindowChrome::Clock::time_point> WindowChrome::deadline() const {
  std::optional<Clock::time_point> next = s_->auto_hide.next_deadline();
  if (s_->animation_at && (!next || *s_->animation_at < *next)) next = s_->animation_at;
  return next;
}

bool WindowChrome::capture_active() const {
  return s_->capture && s_->capture->active();
}

}  // namespace tarnhollow::session_rdp
