// What other X clients put in the clipboard's property, put together without X calls: one
// property read in turns, the chunks of an incremental transfer, a target list, and one whole
// read of the selection with its time limits. Every piece is bounded by the largest Format Data
// the channel carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The owner answers a read, and sends each chunk of an incremental one, within this of the step
// before; one whole read, chunks and all, ends within READ_TOTAL_LIMIT of its request.
inline constexpr std::chrono::milliseconds READ_STEP_LIMIT{5000};
inline constexpr std::chrono::milliseconds READ_TOTAL_LIMIT{10000};

// One read of the selection in one target into one property of our window, from the request to
// the last chunk of an incremental transfer. The caller makes the X calls and hands in what it
// saw, with the time; only the answer to this very request moves the read on, so a late answer
// to an earlier read is never taken for this one.
class SelectionRead {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State {
    Asked,     // waiting for the owner's SelectionNotify
    Property,  // the owner answered: the caller takes the property and hands it in
    Chunks,    // an incremental transfer: waiting for the next chunk
    Whole,
    Failed,
  };
  enum class Failure { Nothing, Refused, TimedOut, TooLarge, Unreadable };

  SelectionRead(unsigned long target, unsigned long property, unsigned long incr_type,
                Clock::time_point now);
  State state() const { return state_; }
  Failure failure() const { return failure_; }
  bool waiting() const { return state_ == State::Asked || state_ == State::Chunks; }
  // When waiting for the next event ends.
  Clock::time_point deadline() const;
  // A SelectionNotify on our window: true when it answers this read (its target, and our
  // property or None for a refusal); anything else is ignored.
  bool notified(unsigned long target, unsigned long property);
  // A new value of `property` on our window: true when it is the next chunk to take.
  bool chunk_ready(unsigned long property) const {
    return state_ == State::Chunks && property == property_;
  }
  // The property taken whole (nothing when it could not be read), with its type.
  void property_taken(std::optional<std::vector<uint8_t>> bytes, unsigned long type,
                      Clock::time_point now);
  // Nothing came by the deadline: past it the read fails.
  void waited(Clock::time_point now);
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  void fail(Failure why);

  unsigned long target_, property_, incr_type_;
  Clock::time_point start_, last_;
  State state_ = State::Asked;
  Failure failure_ = Failure::Nothing;
  IncrementalTransfer chunks_;
  std::vector<uint8_t> bytes_;
};

}  // namespace tarnhollow::session_rdp::clipboard
