// Whole-file rewrites: the new content goes to a temporary file in the same folder, which is then
// renamed over the target, so readers never see half a file and a symbolic link planted at the
// target is replaced rather than followed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tarnhollow::platform {

// Errors carry the system's own text.
Status replace_file(const std::filesystem::path& target, std::string_view content,
                    mode_t mode = 0644);

}  // namespace tarnhollow::platform
