// The parts of the session window that need no window: the remote size asked for, the quiet
// period of a resize, when the keyboard is captured, the timed notice and the title, where a
// pointer lands on the remote desktop, the input state and the copy of the remote frame into
// the window's pixels. They run on the main thread only, with time passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rdp/input.hpp"
#include "session-rdp/messages.hpp"

namespace tarnhollow::session_rdp {

struct DesktopSize2 {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DesktopSize2&) const = default;
};

// Width rounded down to an even number, then each side clamped to 200..8192.
DesktopSize2 normalize_desktop_size(uint32_t width, uint32_t height);

// The window's scale factor as a percentage, rounded, clamped to the u32 range.
uint32_t scale_percent(double factor);

// A dragged window border gives a resize per mouse move; the remote side is asked only once
// the window has been still for the quiet period. Driven by the instants it is given.
class ResizeDebounce {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds QUIET{400};

  // A resize to this physical size at `now`; replaces a pending one and pushes the deadline on.
  void resized(Clock::time_point now, uint32_t width, uint32_t height);
  // Forgets the pending size (the first size of a window is not debounced).
  void cancel() { pending_.reset(); }
  // The size to send when the deadline has passed and it differs from the last one requested,
  // which it then becomes. The pending size is cleared once due, sent or not.
  std::optional<DesktopSize2> due(Clock::time_point now);
  std::optional<Clock::time_point> deadline() const;

  void set_last_requested(DesktopSize2 size) { last_ = size; }
  DesktopSize2 last_requested() const { return last_; }

 private:
  struct Pending {
    Clock::time_point deadline;
    DesktopSize2 size;
  };
  std::optional<Pending> pending_;
  DesktopSize2 last_;
};

// The keyboard is captured exactly while the window is full screen and focused, unless one of
// our own dialogs (printing) needs it.
bool keyboard_capture_wanted(bool full_screen, bool focused, bool suspended);

// A notice shown in the title for a few seconds, after which the window closes. Showing
// another replaces it and starts its time again.
struct TimedNotice {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds DURATION{3};

  std::optional<std::string> text;
  Clock::time_point ends{};

  // Returns the instant the notice ends.
  Clock::time_point show(std::string notice, Clock::time_point now);
  bool expired(Clock::time_point now) const { return text.has_value() && now >= ends; }
};

// A pointer position in window pixels on the remote desktop. The picture is drawn scaled
// whenever the window and the remote size differ, so the position takes the picture's ratios;
// it is clamped to the remote desktop (0, 0 before its size is known).
struct RemotePoint {
  uint16_t x = 0;
  uint16_t y = 0;
  bool operator==(const RemotePoint&) const = default;
};
RemotePoint remote_position(double x, double y, uint32_t window_width, uint32_t window_height,
                            uint16_t remote_width, uint16_t remote_height);

enum class Button : uint8_t { Left, Right, Middle, X1, X2 };

// What is pressed at the remote side, as the window's input said, and the fast-path events of
// each input.
class InputState {
 public:
  std::vector<rdp::input::Event> key(uint8_t code, bool extended, bool pressed);
  std::vector<rdp::input::Event> button(Button button, bool pressed);
  std::vector<rdp::input::Event> move(RemotePoint to);
  // Wheel deltas already in rotation units (lines × 100, or pixels); the horizontal one first.
  // A component under 1 in magnitude is dropped.
  std::vector<rdp::input::Event> wheel(double horizontal, double vertical);
  // Releases every key and button held.
  std::vector<rdp::input::Event> release_all();
  // The local lock keys' state, for the remote side to take over (rdp::input::SYNC_* bits).
  std::vector<rdp::input::Event> sync(uint8_t toggles);

 private:
  // Records what `events` press and release, and hands them on.
  std::vector<rdp::input::Event> emit(std::vector<rdp::input::Event> events);
  rdp::input::PressedState pressed_;
  RemotePoint at_;
};

// The window's pixels: 0x00RRGGBB, `width` per row.
struct Surface {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
  bool presented = false;  // the buffer has been shown at least once
};

struct Damage {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Damage&) const = default;
};

// Pixels owned elsewhere (the window system's buffer): 0x00RRGGBB, `stride` values per row.
struct PixelTarget {
  uint32_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
};

// Copies what changed of the frame into the target and clears the frame's dirty list and full
// flag. The whole target is drawn, scaled nearest-neighbour, when the sizes differ,
// `full_redraw` is set or the frame asks for it; a frame with a zero side draws black. Returns
// the rectangles to present.
// When the frame's picture lives in the target itself, only the rectangles are worked out.
std::vector<Damage> draw_frame(RemoteFrame& frame, const PixelTarget& target, bool full_redraw);
// The same with the frame's lock already held.
std::vector<Damage> draw_frame_locked(RemoteFrame& frame, const PixelTarget& target,
                                      bool full_redraw);

// The same into the surface's own pixels, which are also drawn whole while never shown.
std::vector<Damage> draw_frame(RemoteFrame& frame, Surface& surface, bool full_redraw);

// The window title: the access's title, then " — " and the status when there is one.
std::string window_title(const std::string& title, const std::optional<std::string>& status);

}  // namespace tarnhollow::session_rdp
