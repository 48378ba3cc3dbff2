/*
 * Turns the top-level values into bytes and back, leaving the work to the schema's templates. To
 * write, a caller takes encoded_size, provides that much memory and then calls encode_into with
 * the same value, since encode_into neither checks room nor reports failure. Each read runs a
 * fresh Reader over the whole buffer, and lenient text is rebuilt by utf8_lossy only when it is
 * not already well formed.
 */
#include "catalog-ffi/wire/wire.hpp"

#include "catalog-ffi/wire/schema.hpp"

namespace tarnhollow::catalog::wire {

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a starting guess: one bad byte becomes three, so the result can be longer than the input.
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the range allowed for its second byte (no overlong forms,
    // no surrogates, nothing above U+10FFFF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Accept as many continuation bytes as fit; a short sequence is one replacement.
    size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char b = s[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(in.substr(i, len));
    } else {
      out += kReplacement;
    }
    // The byte that broke a sequence is not consumed but examined again as a possible start. For
    // E2 82 41, k stops at 2, giving one replacement and then "A". Since k is at least 1, the loop
    // always advances.
    i += k;
  }
  return out;
}

std::string whole_string_lenient(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text::is_utf8(text) ? std::string(text) : utf8_lossy(text);
}

template <class T>
Result<size_t> encoded_size(const T& value) {
  Sizer sizer;
  sizer.add(value);
  if (sizer.failure) return fail(std::move(*sizer.failure));
  return static_cast<size_t>(sizer.size);
}

template <class T>
void encode_into(const T& value, uint8_t* out) {
  Writer{out}.put(value);
}

template <class T>
Result<T> read_strict(std::span<const uint8_t> bytes) {
  return Reader<Mode::Strict>(bytes).top<T>();
}

template <class T>
Result<T> read_lenient(std::span<const uint8_t> bytes) {
  return Reader<Mode::Lenient>(bytes).top<T>();
}

#define TH_WIRE_INSTANTIATE(T)                                 \
  template Result<size_t> encoded_size<T>(const T&);           \
  template void encode_into<T>(const T&, uint8_t*);            \
  template Result<T> read_strict<T>(std::span<const uint8_t>); \
  template Result<T> read_lenient<T>(std::span<const uint8_t>);
// These are the definitions that the extern declarations in wire.hpp promise; using the templates
// elsewhere with an unlisted type fails at link time.
TH_WIRE_TOP_LEVEL_TYPES(TH_WIRE_INSTANTIATE)
#undef TH_WIRE_INSTANTIATE

}  // namespace tarnhollow::catalog::wire
