#include "cli/display.hpp"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/shared_library.hpp"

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

// ICU's case mapping, loaded on first use: only a few commands lower-case text, and linking
// the library would load it and its data at every start. The header renames each function
// with the library's version, so the names looked up are the ones it declares.
#define TH_ICU_NAME2(name) #name
#define TH_ICU_NAME(name) TH_ICU_NAME2(name)
#define TH_ICU_LIBRARY2(major) "libicuuc.so." #major
#define TH_ICU_LIBRARY(major) TH_ICU_LIBRARY2(major)
struct CaseMapping {
  decltype(&ucasemap_open) open = nullptr;
  decltype(&ucasemap_utf8ToLower) to_lower = nullptr;
  decltype(&ucasemap_close) close = nullptr;
  bool loaded() const { return open != nullptr && to_lower != nullptr && close != nullptr; }
};

const CaseMapping& case_mapping() {
  static const CaseMapping m = [] {
    CaseMapping r;
    SharedLibrary::open(TH_ICU_LIBRARY(U_ICU_VERSION_MAJOR_NUM))
        .take(TH_ICU_NAME(ucasemap_open), r.open)
        .take(TH_ICU_NAME(ucasemap_utf8ToLower), r.to_lower)
        .take(TH_ICU_NAME(ucasemap_close), r.close);
    return r;
  }();
  return m;
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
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
  // Root locale: the same result whatever the person's language. ICU copies ill-formed UTF-8
  // through unchanged, as the rest of this file does.
  const CaseMapping& icu = case_mapping();
  if (!icu.loaded()) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = icu.open("", 0, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() + text.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = icu.to_lower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    out.resize(U_FAILURE(status) ? 0 : static_cast<size_t>(n));
    break;
  }
  icu.close(map);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace tarnhollow::cli
