// Opening a terminal access in a new console window that runs the command-line program's
// `connect` for it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/state.hpp"

namespace tarnhollow {

// The arguments after the terminal emulator's "-e": the program, "connect", the access id,
// "--workspace" and the alias.
std::vector<std::string> terminal_command_args(const std::filesystem::path& program,
                                               std::string_view access_id,
                                               std::string_view workspace);

// Checks both identifiers, then opens the console titled `title`, its programs in `language`
// (Pt or En: the window's, which the console's program would not otherwise know); a waiter
// reaps the terminal emulator.
Status open_terminal(std::string_view access_id, std::string_view workspace,
                     std::string_view title = {}, Language language = Language::System);

}  // namespace tarnhollow
