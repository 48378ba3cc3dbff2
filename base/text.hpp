// Small text helpers shared by the modules.
#pragma once

#include <string_view>

namespace tarnhollow::text {

// Removes Unicode White_Space characters (ASCII and the UTF-8 forms of the others) from both
// ends.
std::string_view trim_space(std::string_view s);

// The identifier rule for every alias and id that goes into a path, a link or a command line:
// non-empty, ASCII letters, digits, "-" and "_".
bool is_identifier(std::string_view s);

// True when `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

}  // namespace tarnhollow::text
