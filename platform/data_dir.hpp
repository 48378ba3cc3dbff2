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
// The folder, created with mode 0700 (and its parents) when missing, and made private as
// `make_data_dir_private` does.
Result<std::filesystem::path> ensure_data_dir();

// Checks the existing data folder `dir` and makes it private: a symbolic link in its place is
// refused (never followed), as is a folder of another user; a folder open to others gets mode
// 0700 and the files directly in it and in its `updates` folder mode 0600.
Status make_data_dir_private(const std::filesystem::path& dir);

}  // namespace tarnhollow::platform
