/*
 * Finds texts in two embedded JSON tables and fills in their placeholders. The shorter forms t and
 * t_with, and the initializer-list overload, all end in the span form of translate. That one
 * fetches the parsed table, follows the dotted key through its nested objects and then applies the
 * parameters one after another.
 */
#include "core/i18n.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/json.hpp"

namespace tarnhollow::i18n {

namespace tables {
extern const unsigned char k_en[];
extern const std::size_t k_en_size;
extern const unsigned char k_pt[];
extern const std::size_t k_pt_size;
}  // namespace tables

namespace {

bool is_english(Language language) {
  return language == Language::En;
}

const json::Value& parse_table(std::string_view text, const char* name) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    // The tables are part of the build: a table that does not parse is a build defect.
    std::fprintf(stderr, "%s inválido\n", name);
    std::abort();
  }
  // Never freed, so the references kept by the statics in table stay valid until the process ends,
  // its static destruction included.
  return *new json::Value(std::move(*parsed));
}

// Parsed on first use, once per process; the statics make other threads wait meanwhile.
const json::Value& table(Language language) {
  if (is_english(language)) {
    static const json::Value& en = parse_table(table_text(Language::En), "core/src/i18n/en.json");
    return en;
  }
  static const json::Value& pt = parse_table(table_text(Language::Pt), "core/src/i18n/pt.json");
  return pt;
}

const std::string* lookup(const json::Value& root, std::string_view key) {
  const json::Value* current = &root;
  size_t start = 0;
  while (true) {
    // The key "a.b" takes "a" from the root and then "b" from what was found there.
    size_t dot = key.find('.', start);
    std::string_view segment =
        key.substr(start, dot == std::string_view::npos ? key.npos : dot - start);
    current = current->find(segment);  // null when not an object or no such member
    if (current == nullptr) return nullptr;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A key that stops at an object or another non-text value counts as not found.
  return current->is_string() ? &current->as_string() : nullptr;
}

// Replaces every "{name}" from left to right; inserted text is not searched again.
std::string replace_all(const std::string& text, std::string_view name, std::string_view value) {
  std::string placeholder;
  placeholder.reserve(name.size() + 2);
  placeholder.append("{").append(name).append("}");
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(placeholder, pos);
    if (hit == std::string::npos) break;
    // For "a {n} b" with n = "7", hit is 2: "a " and "7" are appended, pos becomes 5, and the tail
    // " b" follows after the loop.
    out.append(text, pos, hit - pos).append(value);
    pos = hit + placeholder.size();
  }
  // pos is still 0 only when nothing matched, since a match moves it past at least the two braces.
  if (pos == 0) return text;
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string_view table_text(Language language) {
  // The length comes from the companion size, so the bytes need no terminating zero.
  if (is_english(language)) return {reinterpret_cast<const char*>(tables::k_en), tables::k_en_size};
  return {reinterpret_cast<const char*>(tables::k_pt), tables::k_pt_size};
}

std::string translate(Language language, std::string_view key, std::span<const Param> params) {
  const std::string* found = lookup(table(language), key);
  std::string result = found != nullptr ? *found : std::string(key);
  // Each pass searches the result of the one before, so a value containing "{x}" is itself filled
  // in when x comes later in params.
  for (const auto& [name, value] : params) result = replace_all(result, name, value);
  return result;
}

std::string translate(Language language, std::string_view key,
                      std::initializer_list<Param> params) {
  return translate(language, key, std::span<const Param>(params.begin(), params.size()));
}

std::string t(Language language, std::string_view key) {
  return translate(language, key, std::span<const Param>());
}

std::string t_with(Language language, std::string_view key,
                   const std::map<std::string, std::string>& params) {
  std::vector<Param> list;
  list.reserve(params.size());
  // These views point into the map's own strings, which outlive the call below.
  for (const auto& [name, value] : params) list.emplace_back(name, value);
  return translate(language, key, list);
}

Language language_for(std::string_view first) {
  // The size test must come first, as shorter text has no second byte to read. "en-US" and "EN"
  // give En.
  if (first.size() >= 2 && (first[0] == 'e' || first[0] == 'E') &&
      (first[1] == 'n' || first[1] == 'N'))
    return Language::En;
  return Language::Pt;
}

}  // namespace tarnhollow::i18n
