/*
 * Encodes values into a growing buffer and decodes them from a shrinking view. Nothing in the
 * bytes names a field, so Reader calls must repeat the order of the Writer calls, with the same
 * min or min_length, because only the excess over it is stored. Multi-byte numbers go high byte
 * first. A failed read of several steps does not give back what it already consumed.
 */
#include "rdp/per.hpp"

#include "rdp/errors.hpp"

namespace tarnhollow::rdp::per {

namespace {
Error truncated() {
  return pdu_error("PER value truncated");
}
}  // namespace

// Values below 0x80 take one byte; larger ones take two, with the top bit as marker: 300 (0x12C)
// becomes 81 2C.
void Writer::length(uint16_t n) {
  if (n < 0x80) {
    out_.push_back(uint8_t(n));
  } else {
    out_.push_back(uint8_t(0x80 | ((n >> 8) & 0x3F)));
    out_.push_back(uint8_t(n));
  }
}

void Writer::integer(uint32_t v) {
  if (v <= 0xFF) {
    length(1);
    out_.push_back(uint8_t(v));
  } else if (v <= 0xFFFF) {
    length(2);
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  } else {
    length(4);
    for (int i = 3; i >= 0; --i) out_.push_back(uint8_t(v >> (8 * i)));
  }
}

void Writer::integer16(uint16_t v, uint16_t min) {
  uint16_t d = uint16_t(v - min);
  out_.push_back(uint8_t(d >> 8));
  out_.push_back(uint8_t(d));
}

// Six arcs fit in five bytes because the first two share one: 1 and 2 give 1 * 40 + 2 = 42, which
// the reader divides apart again.
void Writer::object_identifier(const Oid& oid) {
  length(5);
  out_.push_back(uint8_t(oid[0] * 40 + oid[1]));
  for (size_t i = 2; i < 6; ++i) out_.push_back(oid[i]);
}

void Writer::octet_string(std::span<const uint8_t> bytes, uint16_t min_length) {
  length(uint16_t(bytes.size() - min_length));
  raw(bytes);
}

// Two digits share a byte, high nibble first, and an odd count leaves the last low nibble zero:
// "123" with min_length 1 is written as length 2, then 12 30.
void Writer::numeric_string(std::string_view digits, uint16_t min_length) {
  length(uint16_t(digits.size() - min_length));
  for (size_t i = 0; i < digits.size(); i += 2) {
    uint8_t hi = uint8_t((digits[i] - '0') & 0x0F);
    uint8_t lo = i + 1 < digits.size() ? uint8_t((digits[i + 1] - '0') & 0x0F) : 0;
    out_.push_back(uint8_t(hi << 4 | lo));
  }
}

Result<uint8_t> Reader::byte() {
  if (in_.empty()) return fail(truncated());
  uint8_t b = in_[0];
  in_ = in_.subspan(1);
  return b;
}

Result<std::span<const uint8_t>> Reader::raw(size_t n) {
  if (in_.size() < n) return fail(truncated());
  auto r = in_.first(n);
  in_ = in_.subspan(n);
  return r;
}

Result<uint16_t> Reader::length() {
  TH_TRY(uint8_t b, byte());
  if (!(b & 0x80)) return uint16_t(b);
  if (b & 0x40) return fail(pdu_error("PER fragmented length not supported"));
  TH_TRY(uint8_t lo, byte());
  return uint16_t(((b & 0x3F) << 8) | lo);
}

Result<uint8_t> Reader::enumerated(uint8_t count) {
  TH_TRY(uint8_t v, byte());
  if (v >= count) return fail(pdu_error("PER enumerated value out of range"));
  return v;
}

Result<void> Reader::padding(size_t n) {
  TH_TRY_VOID(raw(n));
  return {};
}

Result<uint32_t> Reader::integer() {
  TH_TRY(uint16_t n, length());
  if (n != 1 && n != 2 && n != 4) return fail(pdu_error("PER integer length not supported"));
  TH_TRY(auto b, raw(n));
  uint32_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

Result<uint16_t> Reader::integer16(uint16_t min) {
  TH_TRY(auto b, raw(2));
  // Added in 32 bits so that overflow shows: FFFF with min 1001 gives 66536 and is refused instead
  // of wrapping to 1000.
  uint32_t v = uint32_t((b[0] << 8) | b[1]) + min;
  if (v > 0xFFFF) return fail(pdu_error("PER integer16 out of range"));
  return uint16_t(v);
}

Result<Oid> Reader::object_identifier() {
  TH_TRY(uint16_t n, length());
  if (n != 5) return fail(pdu_error("PER object identifier length not supported"));
  TH_TRY(auto b, raw(5));
  Oid oid{uint8_t(b[0] / 40), uint8_t(b[0] % 40), b[1], b[2], b[3], b[4]};
  return oid;
}

Result<std::vector<uint8_t>> Reader::octet_string(uint16_t min_length) {
  TH_TRY(uint16_t n, length());
  TH_TRY(auto b, raw(size_t(n) + min_length));
  return std::vector<uint8_t>(b.begin(), b.end());
}

Result<std::string> Reader::numeric_string(uint16_t min_length) {
  TH_TRY(uint16_t n, length());
  size_t digits = size_t(n) + min_length;
  // Rounds up to whole bytes: three digits take two, and the spare low nibble is not checked.
  TH_TRY(auto b, raw((digits + 1) / 2));
  std::string s;
  for (size_t i = 0; i < digits; ++i) {
    uint8_t nib = (i % 2 == 0) ? (b[i / 2] >> 4) : (b[i / 2] & 0x0F);
    if (nib > 9) return fail(pdu_error("PER numeric string digit out of range"));
    s.push_back(char('0' + nib));
  }
  return s;
}

}  // namespace tarnhollow::rdp::per
