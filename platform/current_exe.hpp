// The full path of the running program.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace tarnhollow::platform {

// Errors carry the system's own text.
Result<std::filesystem::path> current_exe_path();

}  // namespace tarnhollow::platform
