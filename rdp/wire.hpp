// Little-endian reading and writing of the fixed-layout RDP structures. The reader checks every
// access and fails with a PDU error naming the structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "rdp/errors.hpp"

namespace tarnhollow::rdp::wire {

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(uint8_t(v));
    out_.push_back(uint8_t(v >> 8));
  }
  void u16be(uint16_t v) {
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // UTF-16LE of `text` in a field of exactly `field` bytes (cut, zero-padded, last unit zero).
  void utf16_fixed(std::string_view text, size_t field);
  size_t size() const { return out_.size(); }
  // Overwrites a 16-bit little-endian value written earlier.
  void patch_u16(size_t at, uint16_t v) {
    out_[at] = uint8_t(v);
    out_[at + 1] = uint8_t(v >> 8);
  }
  std::vector<uint8_t>& data() { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

class Reader {
 public:
  Reader(std::span<const uint8_t> in, const char* what) : in_(in), what_(what) {}
  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  Result<uint8_t> u8();
  Result<uint16_t> u16();
  Result<uint16_t> u16be();
  Result<uint32_t> u32();
  Result<std::span<const uint8_t>> take(size_t n);
  Result<void> skip(size_t n);
  std::span<const uint8_t> rest() const { return in_.subspan(pos_); }
  Error short_error() const;

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  const char* what_;
};

}  // namespace tarnhollow::rdp::wire
