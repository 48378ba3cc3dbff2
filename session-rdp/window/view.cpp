/*
 * Turns window input into remote events and remote pixels into window pixels. Input goes through
 * InputState, whose methods build events and pass them through `emit`, which records them so that
 * `release_all` can undo what is still held. Buttons and wheel turns carry the position of the
 * last `move`, so that has to come first. Drawing runs the other way: both `draw_frame` overloads
 * end in `draw_frame_locked`, which uses up the frame's list of changes and returns the rectangles
 * to present.
 */
#include "session-rdp/window/view.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "session-rdp/window/keymap.hpp"

namespace tarnhollow::session_rdp {

namespace in = rdp::input;

DesktopSize2 normalize_desktop_size(uint32_t width, uint32_t height) {
  // Rounding before clamping keeps the width even, as both bounds are even: 1367 gives 1366, and
  // 201 gives 200.
  width &= ~uint32_t{1};
  return {std::clamp<uint32_t>(width, 200, 8192), std::clamp<uint32_t>(height, 200, 8192)};
}

uint32_t scale_percent(double factor) {
  double v = std::round(factor * 100.0);
  // The negated test catches NaN as well as negative factors. Both range checks must precede the
  // cast, which is undefined for values that do not fit. A factor of 1.25 gives 125.
  if (!(v >= 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return uint32_t(v);
}

void ResizeDebounce::resized(Clock::time_point now, uint32_t width, uint32_t height) {
  pending_ = Pending{now + QUIET, normalize_desktop_size(width, height)};
}

std::optional<DesktopSize2> ResizeDebounce::due(Clock::time_point now) {
  if (!pending_ || now < pending_->deadline) return std::nullopt;
  DesktopSize2 size = pending_->size;
  // Cleared before the comparison, so that `deadline` stops reporting an instant that has passed
  // even when nothing is sent, as after a border dragged out and back.
  pending_.reset();
  if (size == last_) return std::nullopt;
  last_ = size;
  return size;
}

std::optional<ResizeDebounce::Clock::time_point> ResizeDebounce::deadline() const {
  if (!pending_) return std::nullopt;
  return pending_->deadline;
}

bool keyboard_capture_wanted(bool full_screen, bool focused, bool suspended) {
  return full_screen && focused && !suspended;
}

TimedNotice::Clock::time_point TimedNotice::show(std::string notice, Clock::time_point now) {
  text = std::move(notice);
  ends = now + DURATION;
  return ends;
}

RemotePoint remote_position(double x, double y, uint32_t window_width, uint32_t window_height,
                            uint16_t remote_width, uint16_t remote_height) {
  auto axis = [](double v, uint32_t window, uint16_t remote) -> uint16_t {
    if (remote == 0 || window == 0) return 0;
    // At x = 960 in a window 1920 wide, a remote width of 1280 gives 640. At x = 1920 the result
    // would be 1280, which the last line limits to 1279. The cap at 65535 keeps the cast in range.
    double scaled = v * double(remote) / double(window);
    if (!(scaled >= 0)) scaled = 0;
    scaled = std::min(scaled, 65535.0);
    return std::min<uint16_t>(uint16_t(scaled), uint16_t(remote - 1));
  };
  return {axis(x, window_width, remote_width), axis(y, window_height, remote_height)};
}

std::vector<in::Event> InputState::emit(std::vector<in::Event> events) {
  for (const auto& e : events) pressed_.record(e);
  return events;
}

std::vector<in::Event> InputState::key(uint8_t code, bool extended, bool pressed) {
  // Pause goes as the keyboard sends it: Control behind the E1 prefix, then Num Lock. The
  // release, which the keyboard never sends, releases both, so nothing stays held.
  if (extended && code == (SET1_PAUSE & 0xFF))
    return emit(
        {in::Scancode{0x1D, false, true, !pressed}, in::Scancode{0x45, false, false, !pressed}});
  return emit({in::Scancode{code, extended, false, !pressed}});
}

std::vector<in::Event> InputState::button(Button button, bool pressed) {
  switch (button) {
    case Button::Left:
    case Button::Right:
    case Button::Middle: {
      uint16_t b = button == Button::Left    ? in::PTRFLAGS_BUTTON1
                   : button == Button::Right ? in::PTRFLAGS_BUTTON2
                                             : in::PTRFLAGS_BUTTON3;
      return emit({in::Mouse{uint16_t(b | (pressed ? in::PTRFLAGS_DOWN : 0)), at_.x, at_.y}});
    }
    case Button::X1:
    case Button::X2: {
      uint16_t b = button == Button::X1 ? in::PTRXFLAGS_BUTTON1 : in::PTRXFLAGS_BUTTON2;
      return emit({in::MouseX{uint16_t(b | (pressed ? in::PTRXFLAGS_DOWN : 0)), at_.x, at_.y}});
    }
  }
  return {};
}

std::vector<in::Event> InputState::move(RemotePoint to) {
  at_ = to;
  return emit({in::Mouse{in::PTRFLAGS_MOVE, to.x, to.y}});
}

std::vector<in::Event> InputState::wheel(double horizontal, double vertical) {
  std::vector<in::Event> events;
  auto rotation = [&](double v, uint16_t direction) {
    // Also drops NaN, which would otherwise reach the integer conversion below.
    if (!(std::fabs(v) >= 1.0)) return;
    // The wire carries nine bits of two's complement per event: larger turns take several.
    long units = long(std::clamp(v, -32768.0, 32767.0));
    while (units != 0) {
      // Steps stay within ±255 so that value and sign fit the nine bits: 600 goes out as 255, 255
      // and 90, and -120 is masked to 0x188.
      long step = std::clamp(units, -255L, 255L);
      uint16_t flags = uint16_t(direction | (uint16_t(step) & 0x1FF));
      events.push_back(in::Mouse{flags, at_.x, at_.y});
      units -= step;
    }
  };
  rotation(horizontal, in::PTRFLAGS_HWHEEL);
  rotation(vertical, in::PTRFLAGS_WHEEL);
  return emit(std::move(events));
}

std::vector<in::Event> InputState::sync(uint8_t toggles) {
  return emit({in::Sync{toggles}});
}

std::vector<in::Event> InputState::release_all() {
  // The releases are recorded like other input, so the record follows what is sent.
  return emit(pressed_.release_all());
}

std::vector<Damage> draw_frame(RemoteFrame& frame, const PixelTarget& target, bool full_redraw) {
  std::lock_guard guard(frame.lock);
  return draw_frame_locked(frame, target, full_redraw);
}

std::vector<Damage> draw_frame_locked(RemoteFrame& frame, const PixelTarget& target,
                                      bool full_redraw) {
  std::vector<Damage> damage;
  const uint32_t tw = target.width, th = target.height;
  // Returning here leaves the dirty list and the full flag alone, so the changes are still waiting
  // for the next usable target.
  if (tw == 0 || th == 0 || !target.pixels || target.stride < tw) return damage;
  auto row = [&](uint32_t y) { return target.pixels + size_t{y} * target.stride; };
  const uint32_t fw = frame.width, fh = frame.height;
  // Dirty rectangles are in remote pixels and fit the target only at equal size, so a difference
  // in either side forces a whole redraw.
  const bool full = fw != tw || fh != th || full_redraw || frame.full;
  // The session decoded into the target itself: what changed is there already.
  const bool in_place = frame.pixels == target.pixels && frame.stride == target.stride;
  if (full) {
    if (in_place && fw == tw && fh == th) {
      // Nothing to copy: the whole picture is presented again.
    } else if (fw == 0 || fh == 0 || frame.pixels == nullptr) {
      for (uint32_t y = 0; y < th; ++y) std::fill_n(row(y), tw, 0);
    } else if (fw == tw) {
      for (uint32_t y = 0; y < th; ++y) {
        // The product is taken in 64 bits so it cannot overflow. With 1080 remote rows on 720
        // target rows, y = 100 reads row 150.
        uint32_t sy = std::min(fh - 1, uint32_t(uint64_t{y} * fh / th));
        std::copy_n(frame.row(sy), fw, row(y));
      }
    } else {
      // The source column of each target column is worked out once and reused for every row.
      std::vector<uint32_t> columns(tw);
      for (uint32_t x = 0; x < tw; ++x)
        columns[x] = std::min(fw - 1, uint32_t(uint64_t{x} * fw / tw));
      for (uint32_t y = 0; y < th; ++y) {
        uint32_t sy = std::min(fh - 1, uint32_t(uint64_t{y} * fh / th));
        const uint32_t* src = frame.row(sy);
        uint32_t* dst = row(y);
        for (uint32_t x = 0; x < tw; ++x) dst[x] = src[columns[x]];
      }
    }
    damage.push_back({0, 0, tw, th});
  } else {
    for (const auto& r : frame.dirty) {
      // The frame's right and bottom edges are inclusive, so one is added: left 10 and right 19
      // give a width of 10. Clipping to the target may leave nothing, and such a rectangle is
      // skipped.
      uint32_t right = std::min<uint32_t>(tw, uint32_t(r.right) + 1);
      uint32_t bottom = std::min<uint32_t>(th, uint32_t(r.bottom) + 1);
      if (r.left >= right || r.top >= bottom) continue;
      if (!in_place)
        for (uint32_t y = r.top; y < bottom; ++y)
          std::copy_n(frame.row(y) + r.left, right - r.left, row(y) + r.left);
      damage.push_back({r.left, r.top, right - r.left, bottom - r.top});
    }
  }
  // Cleared while the lock is still held, so a change added afterwards by the session is kept for
  // the next draw.
  frame.dirty.clear();
  frame.full = false;
  return damage;
}

std::vector<Damage> draw_frame(RemoteFrame& frame, Surface& surface, bool full_redraw) {
  // An empty surface returns before the frame is touched, which keeps its changes pending.
  if (surface.width == 0 || surface.height == 0) return {};
  surface.pixels.resize(size_t{surface.width} * surface.height);
  return draw_frame(
      frame, PixelTarget{surface.pixels.data(), surface.width, surface.height, surface.width},
      full_redraw || !surface.presented);
}

std::string window_title(const std::string& title, const std::optional<std::string>& status) {
  // A status that is present but empty still adds the dash.
  if (!status) return title;
  return title + " \u2014 " + *status;
}

}  // namespace tarnhollow::session_rdp
