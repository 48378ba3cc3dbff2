// Fast-path input: the events the client sends (keys by scan code or Unicode unit, mouse,
// extra mouse buttons, toggle-key sync), their encoding into fast-path input PDUs, and the
// pressed-state tracker that lets the session release every key and button still held (on
// focus loss or before a close).
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::rdp::input {

// Mouse pointer flags.
inline constexpr uint16_t PTRFLAGS_HWHEEL = 0x0400;
inline constexpr uint16_t PTRFLAGS_WHEEL = 0x0200;
inline constexpr uint16_t PTRFLAGS_WHEEL_NEGATIVE = 0x0100;
inline constexpr uint16_t PTRFLAGS_MOVE = 0x0800;
inline constexpr uint16_t PTRFLAGS_DOWN = 0x8000;
inline constexpr uint16_t PTRFLAGS_BUTTON1 = 0x1000;  // left
inline constexpr uint16_t PTRFLAGS_BUTTON2 = 0x2000;  // right
inline constexpr uint16_t PTRFLAGS_BUTTON3 = 0x4000;  // middle
// Extended mouse flags.
inline constexpr uint16_t PTRXFLAGS_DOWN = 0x8000;
inline constexpr uint16_t PTRXFLAGS_BUTTON1 = 0x0001;
inline constexpr uint16_t PTRXFLAGS_BUTTON2 = 0x0002;
// Toggle keys of the sync event.
inline constexpr uint8_t SYNC_SCROLL_LOCK = 0x01;
inline constexpr uint8_t SYNC_NUM_LOCK = 0x02;
inline constexpr uint8_t SYNC_CAPS_LOCK = 0x04;
inline constexpr uint8_t SYNC_KANA_LOCK = 0x08;

struct Scancode {
  uint8_t code = 0;
  bool extended = false;   // E0 prefix
  bool extended1 = false;  // E1 prefix (Pause)
  bool released = false;
  bool operator==(const Scancode&) const = default;
};
struct Unicode {
  uint16_t unit = 0;  // one UTF-16 code unit
  bool released = false;
  bool operator==(const Unicode&) const = default;
};
struct Mouse {
  uint16_t flags = 0;
  uint16_t x = 0;
  uint16_t y = 0;
  bool operator==(const Mouse&) const = default;
};
struct MouseX {
  uint16_t flags = 0;
  uint16_t x = 0;
  uint16_t y = 0;
  bool operator==(const MouseX&) const = default;
};
struct Sync {
  uint8_t toggles = 0;  // SYNC_* bits
  bool operator==(const Sync&) const = default;
};
using Event = std::variant<Scancode, Unicode, Mouse, MouseX, Sync>;

// Fast-path input PDUs carrying `events` in order; more than 255 events become several PDUs,
// one after another in the returned bytes. No events, no bytes.
std::vector<uint8_t> encode_fast_path_input(std::span<const Event> events);

// What is held down on the server's side, as far as our input said.
class PressedState {
 public:
  // Follows one event that is being sent.
  void record(const Event& e);
  // The events that release every key, Unicode unit and button still down (keys first, then
  // buttons at the last pointer position); the state is empty afterwards.
  std::vector<Event> release_all();
  bool empty() const { return keys_.empty() && units_.empty() && buttons_ == 0 && xbuttons_ == 0; }

 private:
  std::set<uint16_t> keys_;  // code | extended << 8 | extended1 << 9
  std::set<uint16_t> units_;
  uint16_t buttons_ = 0;   // PTRFLAGS_BUTTON* bits
  uint16_t xbuttons_ = 0;  // PTRXFLAGS_BUTTON* bits
  uint16_t x_ = 0;
  uint16_t y_ = 0;
};

}  // namespace tarnhollow::rdp::input
