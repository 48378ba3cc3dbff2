/*
 * Turns version text into numbers and identifier lists, and orders the results. Parsing cuts the
 * text from the right, build metadata first, then pre-release, then the three numbers, and gives
 * nothing at the first part that breaks a rule. Both comparisons end in the same pairwise list
 * comparison, which treats all-digit identifiers as numbers of unlimited length.
 */
#include "base/semver.hpp"

#include <algorithm>

namespace tarnhollow::semver {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit 5 still
    // fits and gives UINT64_MAX, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty piece fails here, which covers empty text, "a..b" and a trailing dot: after "a."
    // the start equals the size and substr gives an empty view.
    if (id.empty() || !std::all_of(id.begin(), id.end(), ident_char)) return std::nullopt;
    // Numeric pre-release identifiers have no leading zeros.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int cmp_numeric_text(std::string_view a, std::string_view b) {
  // Both all digits: by value, then (equal value) the longer one after.
  size_t za = a.find_first_not_of('0');
  size_t zb = b.find_first_not_of('0');
  std::string_view va = za == std::string_view::npos ? std::string_view{} : a.substr(za);
  std::string_view vb = zb == std::string_view::npos ? std::string_view{} : b.substr(zb);
  // Without leading zeros, more digits means a larger value, so no conversion can overflow: "007"
  // against "12" becomes "7" against "12" and comes first.
  if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
  if (int c = va.compare(vb); c != 0) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int cmp_ident(std::string_view a, std::string_view b) {
  bool da = all_digits(a), db = all_digits(b);
  if (da && db) return cmp_numeric_text(a, b);
  if (da) return -1;
  if (db) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int cmp_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = cmp_ident(a[i], b[i]); c != 0) return c;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  size_t plus = text.find('+');
  // The plus is cut off before any dash is looked for, because build metadata may hold dashes:
  // "1.2.3+a-b" has no pre-release. Without a plus, substr takes the whole text.
  std::string_view main_pre = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto b = identifiers(text.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
  }
  size_t dash = main_pre.find('-');
  std::string_view core = main_pre.substr(0, dash);
  if (dash != std::string_view::npos) {
    auto p = identifiers(main_pre.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
  }
  size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto ma = number(core.substr(0, d1));
  auto mi = number(core.substr(d1 + 1, d2 - d1 - 1));
  auto pa = number(core.substr(d2 + 1));
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

int compare_precedence(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Decided before the lists are compared, which would put the empty one first: 1.0.0-rc.1 comes
  // before 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  return cmp_lists(a.pre, b.pre);
}

int compare_build(const Version& a, const Version& b) {
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return cmp_lists(a.build, b.build);
}

}  // namespace tarnhollow::semver
