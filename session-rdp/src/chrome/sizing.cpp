#include "session-rdp/src/chrome/sizing.hpp"

#include <algorithm>
#include <limits>

namespace tarnhollow::session::chrome {

std::pair<uint32_t, uint32_t> normalize_desktop_size(uint32_t width, uint32_t height) {
  auto clamp_side = [](uint32_t v) -> uint32_t {
    if (v < 201) return 200;
    if (v >= 8192) return 8192;
    return v;
  };
  return {clamp_side(width & ~uint32_t{1}), clamp_side(height)};
}

std::optional<std::pair<int32_t, int32_t>> handle_resize(SizingState& state, uint32_t w, uint32_t h,
                                                         bool minimised, Instant now) {
  std::optional<std::pair<int32_t, int32_t>> resize;
  constexpr auto kMax = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  if (w != 0 && h != 0 && state.surface_exists && w <= kMax && h <= kMax) {
    std::pair<int32_t, int32_t> size{static_cast<int32_t>(w), static_cast<int32_t>(h)};
    if (state.surface_size != size) {
      state.surface_size = size;
      resize = size;
    }
  }
  state.full_redraw = true;
  if (minimised) return resize;  // minimising never changes the remote desktop size
  auto [nw, nh] = normalize_desktop_size(std::max(w, 1u), std::max(h, 1u));
  state.pending = PendingDesktopSize{nw, nh, now + kDesktopSizeDelay};
  return resize;
}

std::optional<std::pair<uint32_t, uint32_t>> take_due_desktop_size(SizingState& state,
                                                                   Instant now) {
  if (!state.pending || now < state.pending->due) return std::nullopt;
  std::pair<uint32_t, uint32_t> size{state.pending->width, state.pending->height};
  state.pending.reset();
  return size;
}

Instant show_timed_notice(NoticeState& state, std::string text, Instant now) {
  state.reconnecting = false;
  state.text = std::move(text);
  state.ends = now + kNoticeDuration;
  state.redraw_requested = true;
  return state.ends;
}

bool notice_expired(const NoticeState& state, Instant now) {
  return state.text.has_value() && now >= state.ends;
}

std::string window_title(const std::string& base_title, const NoticeState& state) {
  if (!state.text) return base_title;
  return base_title + " \u2014 " + *state.text;
}

bool keyboard_capture_wanted(bool full_screen, bool focused) {
  return full_screen && focused;
}

FullscreenStep toggle_fullscreen(bool has_window, bool full_screen, bool focused) {
  if (!has_window) return {};
  if (full_screen) return {FullscreenStep::Change::Leave, false};
  return {FullscreenStep::Change::Enter, keyboard_capture_wanted(true, focused)};
}

}  // namespace tarnhollow::session::chrome
