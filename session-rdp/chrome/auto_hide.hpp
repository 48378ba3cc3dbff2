// The toolbar's show/hide machine: fed events with the current instant, it decides whether the
// bar should be visible; the two deadlines tell the event loop when to wake up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnhollow::session_rdp::chrome {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class PointerZone : uint8_t { Elsewhere = 0, TopEdge = 1, OverBar = 2 };
enum class AutoHideEvent : uint8_t {
  FullScreen = 0,
  Pinned = 1,
  Pointer = 2,
  Reveal = 3,
  Tick = 4
};

struct BarAutoHide {
  std::optional<Instant> show_at;
  std::optional<Instant> hide_at;
  bool full_screen = false;
  bool pinned = false;
  bool shown = false;
  PointerZone pointer = PointerZone::Elsewhere;

  bool visible() const { return full_screen && !pinned ? shown : true; }
  // The earlier deadline, for the event loop's wake-up.
  std::optional<Instant> next_deadline() const;
};

// `value` is the flag of FullScreen and Pinned; `zone` is the zone of Pointer. Returns whether
// visibility changed.
bool update_bar_visibility(BarAutoHide& state, Instant now, AutoHideEvent event, bool value = false,
                           PointerZone zone = PointerZone::Elsewhere);

// Where the cursor is, for the Pointer event. `bar` is the placed and shown toolbar, if any.
struct BarRect {
  int32_t x = 0, y = 0, width = 0, height = 0, clip_top = 0;
};
PointerZone pointer_zone(std::optional<BarRect> bar, int32_t screen_x, int32_t screen_y,
                         int32_t client_x, int32_t client_y, int32_t client_width,
                         double scale_factor);

}  // namespace tarnhollow::session_rdp::chrome
