/*
 * Encodes input events into fast-path PDUs and tracks which keys and buttons they leave pressed.
 * The encoder splits the events into groups and writes each group's events to a separate buffer
 * first, since the length in front depends on their size. PressedState works beside it: record has
 * to see the events in sending order, and the releases from release_all must themselves be encoded
 * and sent.
 */
#include "rdp/input.hpp"

#include "rdp/wire.hpp"

namespace tarnhollow::rdp::input {

namespace {

constexpr uint8_t FASTPATH_INPUT_EVENT_SCANCODE = 0x0;
constexpr uint8_t FASTPATH_INPUT_EVENT_MOUSE = 0x1;
constexpr uint8_t FASTPATH_INPUT_EVENT_MOUSEX = 0x2;
constexpr uint8_t FASTPATH_INPUT_EVENT_SYNC = 0x3;
constexpr uint8_t FASTPATH_INPUT_EVENT_UNICODE = 0x4;
constexpr uint8_t FASTPATH_INPUT_KBDFLAGS_RELEASE = 0x01;
constexpr uint8_t FASTPATH_INPUT_KBDFLAGS_EXTENDED = 0x02;
constexpr uint8_t FASTPATH_INPUT_KBDFLAGS_EXTENDED1 = 0x04;

// The event code takes the top three bits and the flags the low five: a sync event with caps lock
// on is 3 << 5 | 4 = 0x64.
uint8_t header(uint8_t code, uint8_t flags) {
  return uint8_t(code << 5 | (flags & 0x1F));
}

void encode_event(wire::Writer& w, const Event& e) {
  if (auto* k = std::get_if<Scancode>(&e)) {
    uint8_t f = (k->released ? FASTPATH_INPUT_KBDFLAGS_RELEASE : 0) |
                (k->extended ? FASTPATH_INPUT_KBDFLAGS_EXTENDED : 0) |
                (k->extended1 ? FASTPATH_INPUT_KBDFLAGS_EXTENDED1 : 0);
    w.u8(header(FASTPATH_INPUT_EVENT_SCANCODE, f)).u8(k->code);
  } else if (auto* u = std::get_if<Unicode>(&e)) {
    w.u8(header(FASTPATH_INPUT_EVENT_UNICODE, u->released ? FASTPATH_INPUT_KBDFLAGS_RELEASE : 0));
    w.u16(u->unit);
  } else if (auto* m = std::get_if<Mouse>(&e)) {
    w.u8(header(FASTPATH_INPUT_EVENT_MOUSE, 0)).u16(m->flags).u16(m->x).u16(m->y);
  } else if (auto* x = std::get_if<MouseX>(&e)) {
    w.u8(header(FASTPATH_INPUT_EVENT_MOUSEX, 0)).u16(x->flags).u16(x->x).u16(x->y);
  } else if (auto* s = std::get_if<Sync>(&e)) {
    // The toggles travel in the flag bits, so this event has no further bytes.
    w.u8(header(FASTPATH_INPUT_EVENT_SYNC, s->toggles));
  }
}

void encode_pdu(wire::Writer& out, std::span<const Event> events) {
  wire::Writer body;
  for (const auto& e : events) encode_event(body, e);
  const size_t n = events.size();
  // Up to 15 events are counted in the header; more need the extra count byte.
  const size_t extra = n > 15 ? 1 : 0;
  size_t total = 1 + 1 + extra + body.size();
  // The length counts its own bytes, so widening it adds one. Twenty mouse events make 3 + 140 =
  // 143, which becomes 144 and goes out as 0x80 0x90.
  if (total > 0x7F) ++total;  // two-byte length
  // The count sits above the two lowest bits, so three events give 0x0C. A zero there announces
  // the separate count byte.
  out.u8(uint8_t((n > 15 ? 0 : n) << 2));
  if (total > 0x7F) {
    out.u8(uint8_t(0x80 | total >> 8)).u8(uint8_t(total));
  } else {
    out.u8(uint8_t(total));
  }
  if (extra) out.u8(uint8_t(n));
  out.bytes(body.view());
}

}  // namespace

std::vector<uint8_t> encode_fast_path_input(std::span<const Event> events) {
  // 255 events of at most 7 bytes stay far below the 15-bit length.
  wire::Writer out;
  // 255 is the largest number the count byte can hold.
  for (size_t at = 0; at < events.size(); at += 255)
    encode_pdu(out, events.subspan(at, std::min<size_t>(255, events.size() - at)));
  return out.take();
}

void PressedState::record(const Event& e) {
  if (auto* k = std::get_if<Scancode>(&e)) {
    // The prefixes are part of the identity: code 0x1D is stored as 0x01D and its extended twin as
    // 0x11D, so releasing one leaves the other down. Key repeats add nothing to the set.
    uint16_t id = uint16_t(k->code | (k->extended ? 0x100 : 0) | (k->extended1 ? 0x200 : 0));
    if (k->released)
      keys_.erase(id);
    else
      keys_.insert(id);
  } else if (auto* u = std::get_if<Unicode>(&e)) {
    if (u->released)
      units_.erase(u->unit);
    else
      units_.insert(u->unit);
  } else if (auto* m = std::get_if<Mouse>(&e)) {
    // Taken before the wheel test, so wheel events also update the position that release_all uses.
    x_ = m->x, y_ = m->y;
    // Wheel events carry a rotation in their low bits, not a button.
    if (m->flags & (PTRFLAGS_WHEEL | PTRFLAGS_HWHEEL)) return;
    const uint16_t b = m->flags & (PTRFLAGS_BUTTON1 | PTRFLAGS_BUTTON2 | PTRFLAGS_BUTTON3);
    // A plain move has no button bits; b is then 0 and neither branch changes what is held.
    if (m->flags & PTRFLAGS_DOWN)
      buttons_ |= b;
    else
      buttons_ &= uint16_t(~b);
  } else if (auto* x = std::get_if<MouseX>(&e)) {
    x_ = x->x, y_ = x->y;
    const uint16_t b = x->flags & (PTRXFLAGS_BUTTON1 | PTRXFLAGS_BUTTON2);
    if (x->flags & PTRXFLAGS_DOWN)
      xbuttons_ |= b;
    else
      xbuttons_ &= uint16_t(~b);
  }
}

std::vector<Event> PressedState::release_all() {
  std::vector<Event> out;
  // The cast to uint8_t cuts the id back to the scan code, and bits 8 and 9 restore the two
  // prefixes.
  for (uint16_t id : keys_)
    out.push_back(Scancode{uint8_t(id), (id & 0x100) != 0, (id & 0x200) != 0, true});
  for (uint16_t u : units_) out.push_back(Unicode{u, true});
  // A button flag without PTRFLAGS_DOWN means release, so the flag alone is sent.
  for (uint16_t b : {PTRFLAGS_BUTTON1, PTRFLAGS_BUTTON2, PTRFLAGS_BUTTON3})
    if (buttons_ & b) out.push_back(Mouse{b, x_, y_});
  for (uint16_t b : {PTRXFLAGS_BUTTON1, PTRXFLAGS_BUTTON2})
    if (xbuttons_ & b) out.push_back(MouseX{b, x_, y_});
  keys_.clear();
  units_.clear();
  buttons_ = xbuttons_ = 0;
  return out;
}

}  // namespace tarnhollow::rdp::input
