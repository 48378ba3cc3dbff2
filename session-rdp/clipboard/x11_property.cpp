/*
 * Puts together what another X client left in a property, with every buffer bounded by the largest
 * Format Data. PropertyPieces joins the turns of one property read. SelectionRead takes whole
 * properties and either finishes with the first one or, when its type is the incremental one,
 * feeds the later ones to IncrementalTransfer until an empty chunk ends it. It has no timer of its
 * own: the caller passes in the time, and a deadline takes effect only through waited.
 */
#include "session-rdp/clipboard/x11_property.hpp"

#include <algorithm>
#include <cstring>

#include "rdp/cliprdr.hpp"

namespace tarnhollow::session_rdp::clipboard {

PropertyPieces::Next PropertyPieces::add(unsigned long type, int format, unsigned long items,
                                         unsigned long after, const unsigned char* data) {
  type_ = type;
  if (type == 0) return Next::Failed;
  if (format != 8 && format != 16 && format != 32) return Next::Failed;
  const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
  const size_t limit = rdp::cliprdr::MAX_FORMAT_DATA;
  // Dividing the room left, rather than multiplying the item count, keeps a huge count from
  // overflowing its way past the bound.
  if (items > (limit - bytes_.size()) / unit) return Next::Failed;
  if (data != nullptr) bytes_.insert(bytes_.end(), data, data + items * unit);
  if (after == 0) return Next::Whole;
  if (after > limit - bytes_.size()) return Next::Failed;
  // The offset counts 32-bit units of the property as the server holds it (format-32 items
  // are 4 bytes there, whatever a long is here). A turn that moved it by nothing would be
  // asked again for ever.
  const unsigned long moved = items * static_cast<unsigned long>(format / 8) / 4;
  // Ten format-32 items move the offset by 10 and six format-16 items by 3, but three format-8
  // items give 3 / 4 = 0 and end the read.
  if (moved == 0) return Next::Failed;
  offset_ += static_cast<long>(moved);
  return Next::More;
}

IncrementalTransfer::Next IncrementalTransfer::add(std::span<const uint8_t> chunk) {
  if (chunk.empty()) return Next::Whole;
  if (chunk.size() > rdp::cliprdr::MAX_FORMAT_DATA - bytes_.size()) {
    bytes_.clear();
    return Next::TooLarge;
  }
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
  return Next::More;
}

std::vector<unsigned long> atoms_from_property(std::span<const uint8_t> bytes) {
  std::vector<unsigned long> out(bytes.size() / sizeof(unsigned long));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(unsigned long));
  return out;
}

SelectionRead::SelectionRead(unsigned long target, unsigned long property, unsigned long incr_type,
                             Clock::time_point now)
    : target_(target), property_(property), incr_type_(incr_type), start_(now), last_(now) {}

SelectionRead::Clock::time_point SelectionRead::deadline() const {
  // With the last step at 3 s the read may wait until 8 s; with it at 7 s the total limit wins and
  // the wait ends at 10 s, not 12 s.
  return std::min(start_ + READ_TOTAL_LIMIT, last_ + READ_STEP_LIMIT);
}

bool SelectionRead::notified(unsigned long target, unsigned long property) {
  if (state_ != State::Asked || target != target_) return false;
  // A refusal names no property, so the target alone has to match it to this read.
  if (property == 0) {
    fail(Failure::Refused);
    return true;
  }
  if (property != property_) return false;
  state_ = State::Property;
  return true;
}

void SelectionRead::property_taken(std::optional<std::vector<uint8_t>> bytes, unsigned long type,
                                   Clock::time_point now) {
  if (state_ != State::Property && state_ != State::Chunks) return;
  if (!bytes) return fail(Failure::Unreadable);
  if (state_ == State::Property) {
    if (type == incr_type_) {
      // The first property only announces the size; the chunks follow.
      state_ = State::Chunks;
      last_ = now;
      return;
    }
    bytes_ = std::move(*bytes);
    state_ = State::Whole;
    return;
  }
  switch (chunks_.add(*bytes)) {
    case IncrementalTransfer::Next::Whole:
      bytes_ = chunks_.take();
      state_ = State::Whole;
      return;
    case IncrementalTransfer::Next::TooLarge:
      return fail(Failure::TooLarge);
    case IncrementalTransfer::Next::More:
      // Each chunk that adds data renews the step limit, while start_ stays put so that a slow
      // trickle still ends.
      last_ = now;
      return;
  }
}

void SelectionRead::waited(Clock::time_point now) {
  if (waiting() && now >= deadline()) fail(Failure::TimedOut);
}

void SelectionRead::fail(Failure why) {
  state_ = State::Failed;
  failure_ = why;
  // Partial data is dropped from both buffers, so take() after a failure yields nothing.
  bytes_.clear();
  (void)chunks_.take();
}

}  // namespace tarnhollow::session_rdp::clipboard
