// The per-user data folder of tarnhollow: $XDG_DATA_HOME/tarnhollow, else
// ~/.local/share/tarnhollow.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace tarnhollow::platform {

// The user's home folder: $HOME when it is absolute, else the password database's entry.
Result<std::filesystem::path> home_dir();

// The folder's path, without touching the disk.
Result<std::filesystem::path> data_dir_path();
// The folder, created with mode 0700 (and its parents) when missing.
Result<std::filesystem::path> ensure_data_dir();

}  // namespace tarnhollow::platform
