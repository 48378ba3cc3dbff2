// The user's own PATH entries: a list kept by the operating system and added to the PATH of the
// programs that the user starts later.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnhollow::platform {

// The separator between the entries of the stored list.
inline constexpr char kPathListSeparator = ':';

class UserPathStore {
 public:
  virtual ~UserPathStore() = default;
  // The stored list, or nothing when none is stored.
  virtual Result<std::optional<std::string>> read() = 0;
  // Replaces the stored list, also with the empty text.
  virtual Status write(std::string_view list) = 0;
};

// The store of the current user. On Linux the list lives in a file of
// $XDG_CONFIG_HOME/environment.d (else ~/.config/environment.d), which the user's session
// manager reads at login.
Result<std::unique_ptr<UserPathStore>> open_user_path_store();

// The file that open_user_path_store() uses (for tests and messages).
Result<std::filesystem::path> user_path_file();

}  // namespace tarnhollow::platform
