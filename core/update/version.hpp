#pragma once

#include <string_view>

namespace tarnhollow::update {

// True only when both texts are versions and `a` sorts before `b`. Each text is trimmed and
// may start with one lower-case "v".
bool is_older(std::string_view a, std::string_view b);
// True only when both texts are versions and neither sorts before the other.
bool same_version(std::string_view a, std::string_view b);

}  // namespace tarnhollow::update
