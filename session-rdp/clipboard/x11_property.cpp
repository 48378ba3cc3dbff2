#include "session-rdp/clipboard/x11_property.hpp"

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
  if (items > (limit - bytes_.size()) / unit) return Next::Failed;
  if (data != nullptr) bytes_.insert(bytes_.end(), data, data + items * unit);
  if (after == 0) return Next::Whole;
  if (after > limit - bytes_.size()) return Next::Failed;
  // The offset counts 32-bit units of the property as the server holds it (format-32 items
  // are 4 bytes there, whatever a long is here). A turn that moved it by nothing would be
  // asked again for ever.
  const unsigned long moved = items * static_cast<unsigned long>(format / 8) / 4;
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

}  // namespace tarnhollow::session_rdp::clipboard
