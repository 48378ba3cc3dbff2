// What other X clients put in the clipboard's property, put together without X calls: one
// property read in turns, the chunks of an incremental transfer, and a target list. Every
// piece is bounded by the largest Format Data the channel carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnhollow::session_rdp::clipboard {

// One property read with XGetWindowProperty from `offset()` on, turn after turn.
class PropertyPieces {
 public:
  enum class Next { More, Whole, Failed };
  // One turn's answer: `type` None (0) when there is no such property; `format` 8, 16 or 32;
  // `items` items at `data`, format-32 items as longs (the way Xlib hands them over); `after`
  // bytes still held by the server. Failed when there is no property, the format is none of
  // those, or the property grows past the bound.
  Next add(unsigned long type, int format, unsigned long items, unsigned long after,
           const unsigned char* data);
  // Where the next turn starts, in 32-bit units of the property as the server holds it.
  long offset() const { return offset_; }
  unsigned long type() const { return type_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  long offset_ = 0;
  unsigned long type_ = 0;
};

// The chunks of an incremental (INCR) transfer, each a whole property, up to the empty one.
class IncrementalTransfer {
 public:
  enum class Next { More, Whole, TooLarge };
  Next add(std::span<const uint8_t> chunk);
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// The atoms of a format-32 property as Xlib returns it; a trailing part of a long is dropped.
std::vector<unsigned long> atoms_from_property(std::span<const uint8_t> bytes);

}  // namespace tarnhollow::session_rdp::clipboard
