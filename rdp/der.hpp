// DER and BER encoding helpers: tags, lengths and the primitive types that the RDP stack's
// messages use (RDCleanPath, CredSSP, MCS connect PDUs, X.509 certificates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::rdp::der {

using Bytes = std::vector<uint8_t>;

// A tag is its identifier octets packed big-endian: 0x30 for SEQUENCE, 0xA3 for [3], 0x7F65
// for [APPLICATION 101].
inline constexpr uint32_t BOOLEAN = 0x01;
inline constexpr uint32_t INTEGER = 0x02;
inline constexpr uint32_t BIT_STRING = 0x03;
inline constexpr uint32_t OCTET_STRING = 0x04;
inline constexpr uint32_t NULL_TAG = 0x05;
inline constexpr uint32_t OBJECT_IDENTIFIER = 0x06;
inline constexpr uint32_t ENUMERATED = 0x0A;
inline constexpr uint32_t UTF8_STRING = 0x0C;
inline constexpr uint32_t SEQUENCE = 0x30;
inline constexpr uint32_t SET = 0x31;

// Constructed context-specific tag [n].
constexpr uint32_t context(uint32_t n) {
  return n < 31 ? 0xA0 | n : (0xBF00 | (n & 0x7F));
}
// Constructed application tag [APPLICATION n] (n < 128).
constexpr uint32_t application(uint32_t n) {
  return n < 31 ? 0x60 | n : (0x7F00 | (n & 0x7F));
}

void append_tag(Bytes& out, uint32_t tag);
void append_length(Bytes& out, size_t length);
void append_tlv(Bytes& out, uint32_t tag, std::span<const uint8_t> content);
Bytes tlv(uint32_t tag, std::span<const uint8_t> content);

Bytes integer(int64_t value);
Bytes boolean(bool value);
Bytes enumerated(int64_t value);
Bytes octet_string(std::span<const uint8_t> bytes);
Bytes utf8_string(std::string_view text);
Bytes bit_string(std::span<const uint8_t> bytes, uint8_t unused_bits = 0);
// [n] EXPLICIT around an encoded value.
Bytes explicit_tag(uint32_t n, std::span<const uint8_t> encoded);

struct Tlv {
  uint32_t tag = 0;
  std::span<const uint8_t> content;
  size_t size = 0;  // header and content
};

// The TLV at the front of `in`. Indefinite lengths and lengths over 2^32-1 are refused.
Result<Tlv> read_tlv(std::span<const uint8_t> in);
// Total size of the TLV at the front of `in`, or nothing while its header is incomplete.
Result<std::optional<size_t>> detect_length(std::span<const uint8_t> in);

Result<int64_t> decode_integer(std::span<const uint8_t> content);
Result<bool> decode_boolean(std::span<const uint8_t> content);
Result<std::string> decode_utf8(std::span<const uint8_t> content);
struct BitString {
  uint8_t unused_bits = 0;
  std::span<const uint8_t> bytes;
};
Result<BitString> decode_bit_string(std::span<const uint8_t> content);

// Reads the TLVs of a constructed value's content one after another.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  std::span<const uint8_t> rest() const { return in_; }
  // Tag of the next TLV, or nothing at the end or on a malformed identifier.
  std::optional<uint32_t> peek_tag() const;
  Result<Tlv> next();
  // The content of the next TLV, which must carry `tag`.
  Result<std::span<const uint8_t>> read(uint32_t tag);
  // The content when the next TLV carries `tag`, else nothing (and nothing is consumed).
  Result<std::optional<std::span<const uint8_t>>> read_optional(uint32_t tag);
  // Content of [n] EXPLICIT wrapping one value of `inner` tag.
  Result<std::span<const uint8_t>> read_explicit(uint32_t n, uint32_t inner);
  Result<std::optional<std::span<const uint8_t>>> read_explicit_optional(uint32_t n,
                                                                         uint32_t inner);

 private:
  std::span<const uint8_t> in_;
};

}  // namespace tarnhollow::rdp::der
