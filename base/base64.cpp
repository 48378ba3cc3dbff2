/*
 * Converts bytes to Base64 text and back, with one encoder and one decoder shared by both
 * alphabets. The public functions only choose the alphabet and whether padding is written or
 * required. Malformed text gives no value, while empty text decodes to an empty vector.
 */
#include "base/base64.hpp"

#include <array>

namespace tarnhollow::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes become four 6-bit indices: "Man" is 0x4d616e, giving 19, 22, 5, 46 and so
    // "TWFu".
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // A single byte fills two characters, the second padded with four zero bits: "M" gives 19 and
  // 16, "TQ", then "==" if padded.
  if (rest == 1) {
    uint32_t v = in[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Characters outside the alphabet keep -1, "=" included. The cast to uint8_t keeps the index from
// going negative for chars above 127.
std::array<int8_t, 256> table_for(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

std::optional<std::vector<uint8_t>> decode_with(std::string_view text, const char* alphabet,
                                                bool padded) {
  static const auto std_table = table_for(kStd);
  static const auto url_table = table_for(kUrl);
  // Compares the pointer, not the text, so callers must pass kStd or kUrl itself.
  const auto& table = alphabet == kStd ? std_table : url_table;

  size_t len = text.size();
  if (padded) {
    if (len % 4 != 0) return std::nullopt;
    // At most two signs are dropped; a third stays in the text and fails the table lookup.
    if (len >= 1 && text[len - 1] == '=') --len;
    if (len >= 1 && text[len - 1] == '=') --len;
  } else if (len % 4 == 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  out.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int8_t v = table[static_cast<uint8_t>(text[i])];
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc. At most 12 are pending at a time, and only those are
    // read. "TQ" yields 0x4d and four zero bits; "TR" leaves 0001 and is refused below.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, and a padded text must not have lost a whole group.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padded && len % 4 == 1) return std::nullopt;
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  return encode_with(bytes, kStd, true);
}
std::string encode(std::string_view bytes) {
  return encode(bytes_of(bytes));
}
std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  return decode_with(text, kStd, true);
}

std::string encode_url(std::span<const uint8_t> bytes) {
  return encode_with(bytes, kUrl, false);
}
std::string encode_url(std::string_view bytes) {
  return encode_url(bytes_of(bytes));
}
std::optional<std::vector<uint8_t>> decode_url(std::string_view text) {
  return decode_with(text, kUrl, false);
}

}  // namespace tarnhollow::base64
