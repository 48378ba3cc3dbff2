// Window sizing, full screen and the timed notice: the decisions only, with time passed in, so
// the window thread performs them and tests run them on a virtual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarnhollow::session::chrome {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// A request for the remote desktop size is sent this long after the last resize, so a drag
// asks once.
inline constexpr std::chrono::milliseconds kDesktopSizeDelay{400};
inline constexpr std::chrono::seconds kNoticeDuration{3};

// Width even and both sides within [200, 8192].
std::pair<uint32_t, uint32_t> normalize_desktop_size(uint32_t width, uint32_t height);

struct PendingDesktopSize {
  uint32_t width = 0;
  uint32_t height = 0;
  Instant due{};
};

// The part of the window state that resizes own.
struct SizingState {
  bool surface_exists = false;
  std::optional<std::pair<int32_t, int32_t>> surface_size;  // absent until first sized
  bool full_redraw = false;
  std::optional<PendingDesktopSize> pending;
};

// Applies a resize of the client area to w x h physical pixels. Returns the size the
// presentation buffer must take now, when it has to change.
std::optional<std::pair<int32_t, int32_t>> handle_resize(SizingState& state, uint32_t w, uint32_t h,
                                                         bool minimised, Instant now);

// Takes the pending size once it is due; the caller sends it when it differs from the last
// size requested.
std::optional<std::pair<uint32_t, uint32_t>> take_due_desktop_size(SizingState& state, Instant now);

struct NoticeState {
  std::optional<std::string> text;
  Instant ends{};
  bool reconnecting = false;
  bool redraw_requested = false;
};

// Replaces any notice with `text` for 3 s from now and returns the end instant.
Instant show_timed_notice(NoticeState& state, std::string text, Instant now);
bool notice_expired(const NoticeState& state, Instant now);
// "<base> — <notice>" while a notice is shown, else the base title.
std::string window_title(const std::string& base_title, const NoticeState& state);

// Keyboard capture is wanted exactly while the window is full screen and has the focus.
bool keyboard_capture_wanted(bool full_screen, bool focused);

struct FullscreenStep {
  enum class Change : uint8_t { Keep, Enter, Leave } change = Change::Keep;
  bool capture = false;  // the keyboard capture state to apply after the change
};
FullscreenStep toggle_fullscreen(bool has_window, bool full_screen, bool focused);

}  // namespace tarnhollow::session::chrome
