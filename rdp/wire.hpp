// Little-endian reading and writing of the fixed-layout PDUs of the active stage and the
// virtual channels. Every read is bounds-checked and fails with a PDU error naming the PDU, so a
// hostile peer can at worst end the session, never read past its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::rdp::wire {

// Whole PDUs a channel processor gives back to send, in order.
using Messages = std::vector<std::vector<uint8_t>>;

class Reader {
 public:
  // `what` names the PDU in error texts ("cliprdr format list: truncated").
  Reader(std::span<const uint8_t> in, const char* what) : in_(in), what_(what) {}

  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  std::span<const uint8_t> rest() const { return in_.subspan(pos_); }

  Result<uint8_t> u8();
  Result<uint16_t> u16();
  Result<uint16_t> u16be();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  Result<int32_t> i32();
  Result<std::span<const uint8_t>> bytes(size_t n);
  Result<void> skip(size_t n);
  // The failure of this PDU with `detail` ("cliprdr format list: too many formats").
  Unexpected<Error> error(std::string_view detail) const;

 private:
  Result<void> need(size_t n) const;
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  const char* what_;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { out_.reserve(reserve); }
  Writer& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& u16(uint16_t v) {
    out_.push_back(uint8_t(v));
    out_.push_back(uint8_t(v >> 8));
    return *this;
  }
  Writer& u16be(uint16_t v) {
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
    return *this;
  }
  Writer& u32(uint32_t v) {
    u16(uint16_t(v));
    return u16(uint16_t(v >> 16));
  }
  Writer& u64(uint64_t v) {
    u32(uint32_t(v));
    return u32(uint32_t(v >> 32));
  }
  Writer& i32(int32_t v) { return u32(uint32_t(v)); }
  Writer& bytes(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Writer& zeros(size_t n) {
    out_.insert(out_.end(), n, 0);
    return *this;
  }
  // UTF-16LE of `text` in a field of exactly `field` bytes: cut to fit, zero-padded, the last
  // unit always zero.
  Writer& utf16_fixed(std::string_view text, size_t field);
  size_t size() const { return out_.size(); }
  // Overwrites a u16 or u32 written earlier (lengths known only at the end).
  void put_u16_at(size_t at, uint16_t v);
  void put_u32_at(size_t at, uint32_t v);
  const std::vector<uint8_t>& view() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// UTF-8 to UTF-16LE bytes (invalid sequences become U+FFFD), without a terminator.
std::vector<uint8_t> utf16le(std::string_view text);
// UTF-16LE bytes to UTF-8, up to the first zero unit or the end; unpaired surrogates become
// U+FFFD and an odd trailing byte is ignored.
std::string from_utf16le(std::span<const uint8_t> bytes);

}  // namespace tarnhollow::rdp::wire
