// Aligned PER helpers (X.691) as the MCS and GCC connect data use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::rdp::per {

using Oid = std::array<uint8_t, 6>;

// Appends to one private buffer and reports no errors, so keeping values within each method's
// range is up to the caller.
class Writer {
 public:
  void length(uint16_t n);  // up to 0x3FFF
  // Choice, selection, set count and enumerated are plain single bytes; the separate names let
  // calls mirror those on Reader.
  void choice(uint8_t v) { out_.push_back(v); }
  void selection(uint8_t v) { out_.push_back(v); }
  void number_of_sets(uint8_t v) { out_.push_back(v); }
  void enumerated(uint8_t v) { out_.push_back(v); }
  void padding(size_t n) { out_.insert(out_.end(), n, 0); }
  void integer(uint32_t v);  // length-prefixed, one, two or four bytes
  void integer16(uint16_t v, uint16_t min);
  void object_identifier(const Oid& oid);
  void octet_string(std::span<const uint8_t> bytes, uint16_t min_length);
  void numeric_string(std::string_view digits, uint16_t min_length);
  void raw(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  const std::vector<uint8_t>& bytes() const { return out_; }
  // Moves the buffer out, so call it once, after the last write.
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Borrows the input: the bytes must outlive the Reader and any span that raw() returned.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  size_t remaining() const { return in_.size(); }
  Result<uint16_t> length();
  Result<uint8_t> choice() { return byte(); }
  Result<uint8_t> selection() { return byte(); }
  Result<uint8_t> number_of_sets() { return byte(); }
  // Accepts 0 to count - 1; a count of 0 refuses every value.
  Result<uint8_t> enumerated(uint8_t count);
  // Skips n bytes without checking that they are zero.
  Result<void> padding(size_t n);
  Result<uint32_t> integer();
  Result<uint16_t> integer16(uint16_t min);
  Result<Oid> object_identifier();
  Result<std::vector<uint8_t>> octet_string(uint16_t min_length);
  Result<std::string> numeric_string(uint16_t min_length);
  Result<std::span<const uint8_t>> raw(size_t n);

 private:
  Result<uint8_t> byte();
  std::span<const uint8_t> in_;
};

}  // namespace tarnhollow::rdp::per
