/*
 * Lower-cases, capitalises, trims, splits and accent-folds UTF-8 text. Non-ASCII lower-casing and
 * first-letter capitals go through map_case, which shares one ICU case map opened on first use;
 * plain ASCII lower-casing bypasses it. trim and split step by code point and return views into
 * the caller's text, so that text must outlive the results. Ill-formed bytes decode to a negative
 * value, which never counts as white space, so they stay in the output of both.
 */
#include "catalog-core/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace tarnhollow::catalog::unicode {
namespace {

struct CaseMapClose {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One immutable case map of the root locale ("" is root, not the process's default locale).
const UCaseMap* root_case_map() {
  // The static is initialised once, even with concurrent first calls. If opening fails, the null
  // is kept, and map_case then returns its input unchanged.
  static const std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapClose>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

using MapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, MapFn fn) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || text.empty()) return std::string(text);
  std::string out(text.size() + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                 static_cast<int32_t>(text.size()), &status);
  // On overflow ICU reports the full length needed in n, so a second call with exactly that size
  // fits. The status must be reset first, because ICU functions do nothing when entered with a
  // failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = fn(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
           static_cast<int32_t>(text.size()), &status);
  }
  // An exactly filled buffer only yields a "not terminated" warning, which U_FAILURE does not
  // count as a failure.
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Decodes the code point at `i`, moving `i` past it; negative when ill-formed.
UChar32 next_code_point(std::string_view text, size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
  i = static_cast<size_t>(pos);
  return c;
}

bool is_space(UChar32 c) {
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return map_case(text, ucasemap_utf8ToLower);
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  size_t end = 0;
  if (next_code_point(text, end) < 0) return {};
  return map_case(text.substr(0, end), ucasemap_utf8ToUpper);
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_space(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    int32_t pos = static_cast<int32_t>(end);
    UChar32 c;
    // Steps back one whole code point, but not below begin, so the two scans cannot cross.
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(begin), pos, c);
    if (!is_space(c)) break;
    end = static_cast<size_t>(pos);
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  size_t start = 0;
  while (i < text.size()) {
    size_t at = i;
    UChar32 c = next_code_point(text, i);
    if (is_space(c)) {
      // For "a  b" the first space pushes "a" and sets start to 2; the second has at == start, so
      // nothing is pushed, and "b" is added after the loop.
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::string search_fold(std::string_view text) {
  std::string lower = to_lower(text);
  // The folded letters are U+00E0..U+00FC, two bytes in UTF-8 (C3 A0..C3 BC); each becomes
  // one ASCII letter, so the text only shrinks.
  static constexpr char kBase[0x1D] = {'a', 'a', 'a', 'a', 'a', 0,   0,   'c', 'e', 'e',
                                       'e', 'e', 'i', 'i', 'i', 'i', 0,   'n', 'o', 'o',
                                       'o', 'o', 'o', 0,   0,   'u', 'u', 'u', 'u'};
  // Compacts in place: out never passes i, so no unread byte is overwritten. "é" (C3 A9) takes
  // index 9 and becomes "e"; a 0 entry keeps both bytes.
  size_t out = 0;
  for (size_t i = 0; i < lower.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(lower[i]);
    if (c == 0xC3 && i + 1 < lower.size()) {
      unsigned char d = static_cast<unsigned char>(lower[i + 1]);
      if (d >= 0xA0 && d <= 0xBC && kBase[d - 0xA0] != 0) {
        lower[out++] = kBase[d - 0xA0];
        ++i;
        continue;
      }
    }
    lower[out++] = static_cast<char>(c);
  }
  lower.resize(out);
  return lower;
}

}  // namespace tarnhollow::catalog::unicode
