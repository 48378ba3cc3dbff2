// The installer's commands: adding the program's folder to the user's PATH and taking it out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnhollow::platform {
class UserPathStore;
}

namespace tarnhollow::cli::path_env {

enum class Edit { Add, Remove };

// The new list for `current` (nothing when no list is stored) with `folder` added or removed, or
// nothing when the list stays as it is and must not be written. Entries are split at
// `separator`, empty ones included, and compared with the folder byte for byte, ASCII letters
// without regard to case.
std::optional<std::string> edited_list(std::optional<std::string_view> current,
                                       std::string_view folder, Edit edit, char separator);

// Reads the stored list, edits it and writes it back when it changed.
Status edit_user_path(platform::UserPathStore& store, std::string_view folder, Edit edit);

}  // namespace tarnhollow::cli::path_env
