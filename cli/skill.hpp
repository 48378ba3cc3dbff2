// The usage guide for AI coding agents that the program carries, and its installation into the
// agents' skill folders.
#pragma once

#include <iosfwd>
#include <string_view>

#include "base/result.hpp"

namespace tarnhollow::cli {

// The document, UTF-8 with Unix line ends and a final line feed.
std::string_view skill_document();

// Writes SKILL.md into the shared agents folder and into the folder of every agent present on
// this machine, printing one line per copy to `out`.
Status install_skill(std::ostream& out);

}  // namespace tarnhollow::cli
