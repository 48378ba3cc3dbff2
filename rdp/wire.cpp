#include "rdp/wire.hpp"

#include <fmt/format.h>

#include "rdp/ntlm.hpp"

namespace tarnhollow::rdp::wire {

void Writer::utf16_fixed(std::string_view text, size_t field) {
  auto units = ntlm::utf16le(text);
  if (field == 0) return;
  size_t n = std::min(units.size(), field - 2) & ~size_t{1};
  out_.insert(out_.end(), units.begin(), units.begin() + long(n));
  zeros(field - n);
}

Error Reader::short_error() const {
  return pdu_error(fmt::format("{}: not enough bytes", what_));
}

Result<uint8_t> Reader::u8() {
  if (remaining() < 1) return fail(short_error());
  return in_[pos_++];
}

Result<uint16_t> Reader::u16() {
  if (remaining() < 2) return fail(short_error());
  uint16_t v = uint16_t(in_[pos_] | in_[pos_ + 1] << 8);
  pos_ += 2;
  return v;
}

Result<uint16_t> Reader::u16be() {
  if (remaining() < 2) return fail(short_error());
  uint16_t v = uint16_t(in_[pos_] << 8 | in_[pos_ + 1]);
  pos_ += 2;
  return v;
}

Result<uint32_t> Reader::u32() {
  if (remaining() < 4) return fail(short_error());
  uint32_t v = uint32_t(in_[pos_]) | uint32_t(in_[pos_ + 1]) << 8 | uint32_t(in_[pos_ + 2]) << 16 |
               uint32_t(in_[pos_ + 3]) << 24;
  pos_ += 4;
  return v;
}

Result<std::span<const uint8_t>> Reader::take(size_t n) {
  if (remaining() < n) return fail(short_error());
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<void> Reader::skip(size_t n) {
  if (remaining() < n) return fail(short_error());
  pos_ += n;
  return {};
}

}  // namespace tarnhollow::rdp::wire
