/*
 * Decides when the full-screen toolbar slides in and out, from events and the instants given with
 * them. Events set or clear two deadlines in the shared state, and nothing happens when one passes
 * until a Tick arrives, so the caller has to wake at next_deadline() and send one. pointer_zone()
 * turns cursor coordinates into the zone that a Pointer event carries.
 */
#include "session-rdp/chrome/auto_hide.hpp"

namespace tarnhollow::session_rdp::chrome {

namespace {
constexpr std::chrono::milliseconds HIDE_AFTER_FULL_SCREEN{1600};
constexpr std::chrono::milliseconds HIDE_AFTER_LEAVE{700};
constexpr std::chrono::milliseconds SHOW_AFTER_EDGE{120};
}  // namespace

std::optional<Instant> BarAutoHide::next_deadline() const {
  if (show_at && hide_at) return std::min(*show_at, *hide_at);
  return show_at ? show_at : hide_at;
}

bool update_bar_visibility(BarAutoHide& s, Instant now, AutoHideEvent event, bool value,
                           PointerZone zone) {
  // Compares what is seen, not the shown flag: entering full screen returns false, since the bar
  // was visible in the window and still is.
  const bool before = s.visible();
  switch (event) {
    case AutoHideEvent::FullScreen:
      // A repeated value must not restart the countdown.
      if (s.full_screen == value) break;
      s.full_screen = value;
      s.shown = value;
      s.show_at.reset();
      s.hide_at.reset();
      if (value && !s.pinned && s.pointer == PointerZone::Elsewhere)
        s.hide_at = now + HIDE_AFTER_FULL_SCREEN;
      break;
    case AutoHideEvent::Pinned:
      if (s.pinned == value) break;
      s.pinned = value;
      s.show_at.reset();
      s.hide_at.reset();
      s.shown = s.shown || value;
      if (!value && s.shown && s.full_screen && s.pointer == PointerZone::Elsewhere)
        s.hide_at = now + HIDE_AFTER_LEAVE;
      break;
    case AutoHideEvent::Pointer: {
      const PointerZone previous = s.pointer;
      s.pointer = zone;
      if (zone == PointerZone::TopEdge) {
        if (s.full_screen && !s.shown) {
          s.show_at = now + SHOW_AFTER_EDGE;
        } else {
          s.show_at.reset();
          s.hide_at.reset();
        }
      } else if (zone == PointerZone::OverBar) {
        s.show_at.reset();
        s.hide_at.reset();
      } else {
        s.show_at.reset();
        // Only the step out of a zone starts the countdown. Leaving at 1000 ms hides at 1700 ms,
        // however much the pointer moves elsewhere meanwhile.
        if (previous != PointerZone::Elsewhere && s.full_screen && !s.pinned && s.shown)
          s.hide_at = now + HIDE_AFTER_LEAVE;
      }
      break;
    }
    case AutoHideEvent::Reveal:
      if (!s.full_screen) break;
      s.shown = true;
      s.show_at.reset();
      s.hide_at.reset();
      if (!s.pinned && s.pointer == PointerZone::Elsewhere)
        s.hide_at = now + HIDE_AFTER_FULL_SCREEN;
      break;
    case AutoHideEvent::Tick:
      if (s.show_at && now >= *s.show_at) {
        s.show_at.reset();
        s.shown = true;
      }
      if (s.hide_at && now >= *s.hide_at) {
        s.hide_at.reset();
        s.shown = s.pinned;
      }
      break;
  }
  return s.visible() != before;
}

PointerZone pointer_zone(std::optional<BarRect> bar, int32_t screen_x, int32_t screen_y,
                         int32_t client_x, int32_t client_y, int32_t client_width,
                         double scale_factor) {
  if (bar) {
    // Widened so that position plus size cannot overflow 32 bits.
    const int64_t x = screen_x, y = screen_y;
    // Rows above clip_top do not count: with y 0, clip_top 10 and height 40, rows 10 to 39 are
    // over the bar.
    if (x >= bar->x && x < int64_t{bar->x} + bar->width && y >= int64_t{bar->y} + bar->clip_top &&
        y < int64_t{bar->y} + bar->height)
      return PointerZone::OverBar;
  }
  // At scale 1.5 the strip is 9 pixels high, rows 0 to 8.
  if (client_x >= 0 && client_x < client_width && client_y >= 0 && client_y < 6.0 * scale_factor)
    return PointerZone::TopEdge;
  return PointerZone::Elsewhere;
}

}  // namespace tarnhollow::session_rdp::chrome
