/*
 * Turns name/value pairs into form text and back. Both serializers share one template writer, so
 * the plain and the secret output have identical bytes. Parsing splits the raw text first and
 * decodes each part afterwards, so an escaped "&" or "=" stays data. Decoded bytes then pass
 * through the UTF-8 repair, which the header also offers on its own.
 */
#include "base/form_urlencoded.hpp"

namespace tarnhollow::form {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

template <class Out>
void encode_into(Out& out, std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  for (char ch : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative and index outside `hex`; as
    // unsigned it gives hex[14] and hex[9], "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

template <class Out>
void serialize_into(Out& out, std::span<const Pair> pairs) {
  bool first = true;
  for (const auto& p : pairs) {
    if (!first) out.push_back('&');
    first = false;
    encode_into(out, p.name);
    out.push_back('=');
    encode_into(out, p.value);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hexadecimal digits after it is kept literally, so "100%" comes back unchanged.
std::string decode(std::string_view s) {
  std::string raw;
  // Decoding never lengthens the text, so `raw` does not reallocate and leave an unwiped buffer
  // behind.
  raw.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      raw += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      raw += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      raw += c;
    }
  }
  // Values may be codes or tokens: the temporary copy is wiped.
  std::string out = utf8_lossy(raw);
  wipe(raw);
  return out;
}

}  // namespace

void append_encoded(std::string& out, std::string_view bytes) {
  encode_into(out, bytes);
}
void append_encoded(SecretString& out, std::string_view bytes) {
  encode_into(out, bytes);
}

std::string serialize(std::span<const Pair> pairs) {
  std::string out;
  serialize_into(out, pairs);
  return out;
}

// Encodes straight into the SecretString, with no plain std::string in between.
SecretString serialize_secret(std::span<const Pair> pairs) {
  SecretString out;
  serialize_into(out, pairs);
  return out;
}

std::vector<std::pair<std::string, std::string>> parse(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!input.empty()) {
    auto amp = input.find('&');
    std::string_view seq = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    if (seq.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
    auto eq = seq.find('=');
    std::string_view name = seq.substr(0, eq);
    // Without the test, npos + 1 would wrap to 0 and the name would be repeated as the value.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1);
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need = 0;
    // Bounds for the next byte; the narrower ones below shut out overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < s.size()) {
      auto d = static_cast<unsigned char>(s[j]);
      if (d < lo || d > hi) break;
      // Only the second byte has special bounds.
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += "\xef\xbf\xbd";  // the longest valid prefix becomes one replacement
    }
    // The byte that broke the sequence is read again as a lead: E2 82 41 gives one U+FFFD, then
    // "A".
    i = j;
  }
  return out;
}

}  // namespace tarnhollow::form
