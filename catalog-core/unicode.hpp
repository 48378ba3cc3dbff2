// The Unicode text rules of the catalog: full case mappings of the root locale and the
// White_Space property, both from ICU, plus the catalog search's accent folding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnhollow::catalog::unicode {

// Full lower-case mapping (the length may change).
std::string to_lower(std::string_view text);
// Full upper-case mapping of the first code point only (one or more characters: "ß" gives
// "SS"); empty for an empty or ill-formed start.
std::string upper_first(std::string_view text);
// Without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);
// The pieces between runs of White_Space, empty pieces dropped.
std::vector<std::string_view> split(std::string_view text);
// Lower case, then the fixed set of Latin-1 accented letters replaced by their base letter.
std::string search_fold(std::string_view text);

}  // namespace tarnhollow::catalog::unicode
