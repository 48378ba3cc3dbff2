// What the toolbar shows and where its popup sits: the mode, the action labels, and the
// placement with its slide, computed from a slide clock in milliseconds so tests run in
// virtual time. The host turns the placement steps into X11 calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "session-rdp/chrome/auto_hide.hpp"

namespace tarnhollow::session_rdp::chrome {

enum class BarMode : uint8_t {
  WindowedMode = 0,
  FullScreenMode = 1,
  ReconnectingMode = 2,
  NoticeMode = 3
};
enum class BarAction : uint32_t { ToggleFullscreen = 1, Minimize = 2, Close = 3 };

BarMode bar_mode(bool notice, bool reconnecting, bool full_screen);

struct BarActions {
  std::vector<uint32_t> codes;
  std::string labels;  // one per code, joined by "\n"
};
BarActions bar_action_labels(BarMode mode, Language language);

// The session window as the placement needs it.
struct BarWindow {
  bool full_screen = false;
  bool minimised = false;
  int32_t origin_x = 0;  // the client area's top left on screen
  int32_t origin_y = 0;
  int32_t client_width = 0;
  double scale_factor = 1.0;
};

struct BarPlacement {
  int32_t x = 0, y = 0, width = 1, height = 1;
  bool visible = false;
  int32_t clip_top = 0;
};

int32_t bar_height(double scale_factor);

struct BarSlide {
  double from = 0;
  double to = 0;
  double start = -1.0 / 0.0;    // no slide
  int8_t last_full_screen = 2;  // 0 no, 1 yes, 2 unknown
  bool force = true;
  bool revealed = true;
  bool ended = true;  // the slide's last frame was placed

  double eased_offset(double t) const;
};

// Rectangle, visibility and clip at slide time t; none while the window is minimised.
std::optional<BarPlacement> bar_anchor(const BarSlide& slide, const BarWindow& window, double t);

// What one placement asks of the popup, in this order.
struct BarPlaceSteps {
  std::optional<BarPlacement> move;                   // set position and size
  std::optional<std::pair<int32_t, int32_t>> resize;  // thbar_resize
  bool set_region = false;  // clip region rebuilt (none when clip top <= 0)
  int32_t region_clip_top = 0;
  bool show = false;
  bool hide = false;
  bool animating = false;  // wake up again 16 ms later
};

// Placement: updates the slide for the revealed flag, then compares the anchor with the stored
// placement (`placed`, `shown`). t is milliseconds since the toolbar was mounted.
BarPlaceSteps place_bar(BarSlide& slide, BarPlacement& placed, bool& shown, const BarWindow& window,
                        double t);

}  // namespace tarnhollow::session_rdp::chrome
