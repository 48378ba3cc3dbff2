/*
 * Works out the toolbar's mode, labels and popup placement without calling X11 itself. A placement
 * starts in place_bar, which brings the caller's slide up to date, has bar_anchor turn the eased
 * offset into a rectangle, and returns only the steps that differ from what was last placed. The
 * slide, the stored placement and the shown flag belong to the caller and carry the state between
 * calls, so each call must get the same ones.
 */
#include "session-rdp/chrome/bar_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/i18n.hpp"

namespace tarnhollow::session_rdp::chrome {

namespace {
constexpr double SLIDE_MS = 250;

// Converting an out-of-range double to an integer is undefined, so the value is clamped first. NaN
// passes through a clamp, hence its own test.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(v, double{std::numeric_limits<int32_t>::min()},
                                         double{std::numeric_limits<int32_t>::max()}));
}
}  // namespace

// The order is the priority: a notice while reconnecting in full screen gives NoticeMode.
BarMode bar_mode(bool notice, bool reconnecting, bool full_screen) {
  if (notice) return BarMode::NoticeMode;
  if (reconnecting) return BarMode::ReconnectingMode;
  if (full_screen) return BarMode::FullScreenMode;
  return BarMode::WindowedMode;
}

// Codes and labels stay parallel, one label per code. Windowed and notice modes give both empty.
BarActions bar_action_labels(BarMode mode, Language language) {
  std::vector<BarAction> actions;
  if (mode == BarMode::FullScreenMode)
    actions = {BarAction::Minimize, BarAction::ToggleFullscreen, BarAction::Close};
  else if (mode == BarMode::ReconnectingMode)
    actions = {BarAction::Close};
  BarActions out;
  for (BarAction a : actions) {
    std::string_view key;
    switch (a) {
      case BarAction::ToggleFullscreen:
        key = mode == BarMode::FullScreenMode ? "session.actions.exitFullscreen"
                                              : "session.actions.fullscreen";
        break;
      case BarAction::Minimize:
        key = "session.actions.minimize";
        break;
      case BarAction::Close:
        key = "session.actions.close";
        break;
    }
    if (!out.codes.empty()) out.labels += '\n';
    out.codes.push_back(static_cast<uint32_t>(a));
    out.labels += i18n::t(language, key);
  }
  return out;
}

int32_t bar_height(double scale_factor) {
  return saturate_i32(std::round(scale_factor * 48));
}

// Cubic ease-out: from -48 to 0, at 125 ms p is 0.5, the factor 0.875 and the offset -6.
double BarSlide::eased_offset(double t) const {
  double p = std::isinf(start) ? 1.0 : std::clamp((t - start) / SLIDE_MS, 0.0, 1.0);
  return from + (to - from) * (1 - std::pow(1 - p, 3));
}

std::optional<BarPlacement> bar_anchor(const BarSlide& slide, const BarWindow& window, double t) {
  const int32_t h = bar_height(window.scale_factor);
  if (window.minimised) return std::nullopt;
  const int32_t o = saturate_i32(std::round(slide.eased_offset(t)));
  BarPlacement p;
  p.x = window.origin_x;
  p.y = saturate_i32(static_cast<double>(window.origin_y) + o);
  p.width = window.client_width;
  p.height = h;
  p.visible = window.full_screen && o > -h;
  // The rows above the window's top edge: with h 48 and o -20 the top 20 are cut and 28 show.
  p.clip_top = std::clamp(-o, 0, std::max(h, 0));
  return p;
}

BarPlaceSteps place_bar(BarSlide& slide, BarPlacement& placed, bool& shown, const BarWindow& window,
                        double t) {
  BarPlaceSteps steps;
  const int8_t fs = window.full_screen ? 1 : 0;
  // Rounded as in bar_height, so a fully hidden bar has o equal to -h and bar_anchor reports it
  // invisible.
  const double target = slide.revealed ? 0.0 : -std::round(window.scale_factor * 48);
  if (slide.last_full_screen != fs) {
    // Entering or leaving full screen jumps without a slide.
    slide.last_full_screen = fs;
    slide.from = slide.to = target;
    slide.start = -std::numeric_limits<double>::infinity();
    slide.force = true;
  } else if (target != slide.to) {
    // Taken before `to` and `start` change, so a slide reversed midway goes on from where the bar
    // is.
    slide.from = slide.eased_offset(t);
    slide.to = target;
    slide.start = t;
    slide.ended = false;
  }
  const bool animating = window.full_screen && t - slide.start < SLIDE_MS;
  // A pass after the slide's end that did not place its last frame yet (the loop woke late)
  // places it now: otherwise the bar would stay short of its end, shown when it should hide.
  const bool ending = !animating && !slide.ended;
  if (!slide.force && !animating && !ending) return steps;
  slide.force = false;
  if (!animating) slide.ended = true;
  auto anchor = bar_anchor(slide, window, t);
  if (!anchor) return steps;  // minimised: the popup stays where it is
  steps.animating = animating;
  const bool same = anchor->visible == shown && anchor->x == placed.x && anchor->y == placed.y &&
                    anchor->width == placed.width && anchor->height == placed.height &&
                    anchor->clip_top == placed.clip_top;
  if (same) return steps;
  if (anchor->visible) {
    const bool size_changed = anchor->width != placed.width || anchor->height != placed.height;
    const bool clip_changed = anchor->clip_top != placed.clip_top;
    steps.move = *anchor;
    if (size_changed) steps.resize = std::pair{anchor->width, anchor->height};
    if (size_changed || clip_changed) {
      steps.set_region = true;
      steps.region_clip_top = anchor->clip_top;
    }
    steps.show = !shown;
    placed = *anchor;
    shown = true;
  } else {
    // `placed` keeps the rectangle last shown, so the next show asks for a resize only if the size
    // differs from it.
    steps.hide = shown;
    shown = false;
  }
  return steps;
}

}  // namespace tarnhollow::session_rdp::chrome
