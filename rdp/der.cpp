/*
 * Builds and parses DER values. The encoders each produce content bytes and pass them to tlv,
 * which puts tag and length in front. On the way in, read_header parses the identifier and length
 * for both read_tlv and detect_length, and Reader steps through consecutive TLVs on top of
 * read_tlv. Parsed contents are views into the caller's buffer, which must outlive them; only
 * decode_utf8 copies its bytes out. Malformed input comes back as a PDU error.
 */
#include "rdp/der.hpp"

#include <fmt/format.h>

#include "rdp/errors.hpp"

namespace tarnhollow::rdp::der {

// Writes the packed identifier from its first non-zero byte on: 0x30 gives one byte, 0x7F65 gives
// 7F 65. The last byte is written even when it is zero.
void append_tag(Bytes& out, uint32_t tag) {
  bool started = false;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t b = uint8_t(tag >> shift);
    if (b || started || shift == 0) {
      out.push_back(b);
      started = true;
    }
  }
}

void append_length(Bytes& out, size_t length) {
  if (length < 0x80) {
    out.push_back(uint8_t(length));
    return;
  }
  // Long form: a count byte with the top bit set, then the length big-endian in the fewest bytes.
  // 300 is 0x012C, so n is 2 and the output is 82 01 2C.
  uint8_t n = 0;
  for (size_t v = length; v; v >>= 8) ++n;
  out.push_back(uint8_t(0x80 | n));
  for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(length >> (8 * i)));
}

// `content` must not point into `out`: appending the header may reallocate the vector and leave
// the span dangling.
void append_tlv(Bytes& out, uint32_t tag, std::span<const uint8_t> content) {
  append_tag(out, tag);
  append_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

Bytes tlv(uint32_t tag, std::span<const uint8_t> content) {
  Bytes out;
  out.reserve(content.size() + 6);
  append_tlv(out, tag, content);
  return out;
}

namespace {
Bytes integer_content(int64_t value) {
  Bytes c;
  for (int i = 7; i >= 0; --i) c.push_back(uint8_t(uint64_t(value) >> (8 * i)));
  // Minimal two's complement: drop leading bytes that only repeat the sign.
  size_t start = 0;
  // A leading byte goes only if the next one still shows the same sign: 128 stays 00 80, since 80
  // alone would read as -128, and -1 shrinks to FF. Stopping at 7 keeps one byte for zero and
  // keeps start + 1 in range.
  while (start < 7 && ((c[start] == 0x00 && !(c[start + 1] & 0x80)) ||
                       (c[start] == 0xFF && (c[start + 1] & 0x80))))
    ++start;
  return Bytes(c.begin() + long(start), c.end());
}
}  // namespace

Bytes integer(int64_t value) {
  return tlv(INTEGER, integer_content(value));
}
Bytes enumerated(int64_t value) {
  return tlv(ENUMERATED, integer_content(value));
}
Bytes boolean(bool value) {
  const uint8_t b = value ? 0xFF : 0x00;
  return tlv(BOOLEAN, std::span<const uint8_t>(&b, 1));
}
Bytes octet_string(std::span<const uint8_t> bytes) {
  return tlv(OCTET_STRING, bytes);
}
Bytes utf8_string(std::string_view text) {
  return tlv(UTF8_STRING, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}
// The content starts with the count of unused bits in the last byte. The caller keeps it within
// 0..7; decode_bit_string refuses more.
Bytes bit_string(std::span<const uint8_t> bytes, uint8_t unused_bits) {
  Bytes c;
  c.reserve(bytes.size() + 1);
  c.push_back(unused_bits);
  c.insert(c.end(), bytes.begin(), bytes.end());
  return tlv(BIT_STRING, c);
}
// n must be below 128, because context() keeps only seven bits of the number.
Bytes explicit_tag(uint32_t n, std::span<const uint8_t> encoded) {
  return tlv(context(n), encoded);
}

namespace {

// `header` is the size of identifier and length together, so it is also the offset where the
// content starts.
struct Header {
  uint32_t tag = 0;
  size_t header = 0;
  size_t length = 0;
};

// Parses identifier and length; nothing when `in` ends inside the header.
Result<std::optional<Header>> read_header(std::span<const uint8_t> in) {
  if (in.empty()) return std::optional<Header>{};
  Header h;
  size_t pos = 0;
  uint8_t first = in[pos++];
  h.tag = first;
  if ((first & 0x1F) == 0x1F) {
    // High tag number: base-128 digits; we accept numbers up to 2^21.
    uint32_t number = 0;
    int digits = 0;
    for (;;) {
      if (pos >= in.size()) return std::optional<Header>{};
      uint8_t b = in[pos++];
      // Checked before the digit is added, which bounds both the loop and `number` to 21 bits.
      if (++digits > 3) return fail(pdu_error("DER tag number too large"));
      number = (number << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    // Numbers from 31 to 127 take a single digit, so the tag packs into two bytes in the form
    // append_tag writes: 7F 65 becomes 0x7F65.
    if (number < 31 || number > 0x7F) return fail(pdu_error("DER tag number not supported"));
    h.tag = (uint32_t(first) << 8) | number;
  }
  if (pos >= in.size()) return std::optional<Header>{};
  uint8_t l = in[pos++];
  if (l < 0x80) {
    h.length = l;
  } else if (l == 0x80) {
    return fail(pdu_error("DER indefinite length not allowed"));
  } else {
    int n = l & 0x7F;
    if (n > 4) return fail(pdu_error("DER length too large"));
    // Too few length bytes is not an error here: the empty result lets detect_length's caller
    // collect more input, while read_tlv turns it into a failure.
    if (pos + size_t(n) > in.size()) return std::optional<Header>{};
    size_t len = 0;
    for (int i = 0; i < n; ++i) len = (len << 8) | in[pos++];
    h.length = len;
  }
  h.header = pos;
  return std::optional<Header>{h};
}

}  // namespace

Result<Tlv> read_tlv(std::span<const uint8_t> in) {
  TH_TRY(auto h, read_header(in));
  if (!h) return fail(pdu_error("DER value truncated"));
  // Subtracting cannot wrap, since the header was read from within `in`; adding the two sizes
  // could overflow a 32-bit size_t.
  if (h->length > in.size() - h->header) return fail(pdu_error("DER value truncated"));
  Tlv t;
  t.tag = h->tag;
  t.content = in.subspan(h->header, h->length);
  t.size = h->header + h->length;
  return t;
}

// The result may exceed in.size(): it tells how many bytes to collect before read_tlv can succeed.
Result<std::optional<size_t>> detect_length(std::span<const uint8_t> in) {
  TH_TRY(auto h, read_header(in));
  if (!h) return std::optional<size_t>{};
  return std::optional<size_t>{h->header + h->length};
}

Result<int64_t> decode_integer(std::span<const uint8_t> content) {
  if (content.empty()) return fail(pdu_error("DER integer empty"));
  // Nine bytes allow an unsigned 64-bit value with its leading zero; more never fit.
  if (content.size() > 9 || (content.size() == 9 && content[0] != 0))
    return fail(pdu_error("DER integer too large"));
  // Starting from all ones extends the sign: FF gives -1, while 00 80 gives 128. With nine bytes
  // the leading zero is shifted out, so a value above 2^63-1 comes back negative with its 64 bits
  // intact.
  uint64_t v = (content[0] & 0x80) ? ~uint64_t(0) : 0;
  for (uint8_t b : content) v = (v << 8) | b;
  return int64_t(v);
}

Result<bool> decode_boolean(std::span<const uint8_t> content) {
  if (content.size() != 1) return fail(pdu_error("DER boolean malformed"));
  return content[0] != 0;
}

Result<std::string> decode_utf8(std::span<const uint8_t> content) {
  size_t i = 0;
  while (i < content.size()) {
    uint8_t c = content[i];
    // n counts the continuation bytes; 9 marks a byte that cannot start a sequence. C3 A9 has n =
    // 1 and yields 0xE9.
    size_t n = c < 0x80             ? 0
               : (c & 0xE0) == 0xC0 ? 1
               : (c & 0xF0) == 0xE0 ? 2
               : (c & 0xF8) == 0xF0 ? 3
                                    : 9;
    if (n == 9 || (n == 1 && c < 0xC2) || (n > 0 && i + n >= content.size()))
      return fail(pdu_error("DER UTF8String not valid UTF-8"));
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k <= n; ++k) {
      if ((content[i + k] & 0xC0) != 0x80) return fail(pdu_error("DER UTF8String not valid UTF-8"));
      cp = (cp << 6) | (content[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and code points past 0x10FFFF. Overlong two-byte forms
    // were already caught by the 0xC2 limit above.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return fail(pdu_error("DER UTF8String not valid UTF-8"));
    i += n + 1;
  }
  return std::string(content.begin(), content.end());
}

Result<BitString> decode_bit_string(std::span<const uint8_t> content) {
  // An empty bit string is the single byte 0: with no data bytes there can be no unused bits.
  if (content.empty() || content[0] > 7 || (content.size() == 1 && content[0] != 0))
    return fail(pdu_error("DER bit string malformed"));
  return BitString{content[0], content.subspan(1)};
}

std::optional<uint32_t> Reader::peek_tag() const {
  auto h = read_header(in_);
  if (!h || !*h) return std::nullopt;
  return (*h)->tag;
}

Result<Tlv> Reader::next() {
  TH_TRY(auto t, read_tlv(in_));
  in_ = in_.subspan(t.size);
  return t;
}

Result<std::span<const uint8_t>> Reader::read(uint32_t tag) {
  TH_TRY(auto t, read_tlv(in_));
  // Tested before the reader advances, so after a mismatch the same TLV can still be read with
  // another tag.
  if (t.tag != tag)
    return fail(
        pdu_error(fmt::format("DER unexpected tag 0x{:02X}, expected 0x{:02X}", t.tag, tag)));
  in_ = in_.subspan(t.size);
  return t.content;
}

Result<std::optional<std::span<const uint8_t>>> Reader::read_optional(uint32_t tag) {
  // A malformed or cut-off header has no tag to match, so it too counts as absent; its error shows
  // when that TLV is actually read.
  if (in_.empty() || peek_tag() != tag) return std::optional<std::span<const uint8_t>>{};
  TH_TRY(auto c, read(tag));
  return std::optional<std::span<const uint8_t>>{c};
}

// The wrapper is consumed before its inside is checked, so a wrong inner tag or trailing bytes
// leave the reader past it.
Result<std::span<const uint8_t>> Reader::read_explicit(uint32_t n, uint32_t inner) {
  TH_TRY(auto outer, read(context(n)));
  Reader r(outer);
  TH_TRY(auto c, r.read(inner));
  if (!r.empty()) return fail(pdu_error(fmt::format("DER trailing bytes in [{}]", n)));
  return c;
}

Result<std::optional<std::span<const uint8_t>>> Reader::read_explicit_optional(uint32_t n,
                                                                               uint32_t inner) {
  if (in_.empty() || peek_tag() != context(n)) return std::optional<std::span<const uint8_t>>{};
  TH_TRY(auto c, read_explicit(n, inner));
  return std::optional<std::span<const uint8_t>>{c};
}

}  // namespace tarnhollow::rdp::der
