#include "cli/display.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>

namespace tarnhollow::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one UTF-8 sequence at `i`; none when it is not well formed.
std::optional<char32_t> decode(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    auto cp = decode(text, i);
    if (!cp) {
      out += kReplacement;
      i = start + 1;
    } else if (is_control(*cp)) {
      out += kReplacement;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    if (!decode(text, i)) i = start + 1;
    ++n;
  }
  return n;
}

std::string pad(std::string_view text, size_t width) {
  std::string out(text);
  size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_locale();
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    auto cp = decode(text, i);
    if (!cp) {
      out += text[start];
      i = start + 1;
      continue;
    }
    if (*cp == 0x130) {  // the one full mapping that is longer than its simple one
      out += "i\xCC\x87";
      continue;
    }
    char32_t lower = *cp;
    if (*cp < 0x80) {
      if (*cp >= 'A' && *cp <= 'Z') lower = *cp + 32;
    } else if (loc != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(*cp), loc));
    }
    encode(out, lower);
  }
  return out;
}

}  // namespace tarnhollow::cli
