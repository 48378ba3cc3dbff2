// The per-user data folder and state.json: the chosen workspace, the recent workspaces and the
// display preferences. The file is read leniently (what cannot be used takes its default) and
// rewritten whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/state_records.hpp"

namespace tarnhollow::state {

// The data folder, created (mode 0700, with its parents) on every call.
Result<std::filesystem::path> data_dir();
// The log file's path for messages, or the bare "tarnhollow.log" without a data folder.
std::string log_file_text();

// Never fails: a missing file gives the defaults; an unreadable or invalid one gives the
// defaults and a warning.
AppState load_state(const std::filesystem::path& path);
// The state of the text of a state.json, read leniently; fails only when it is not JSON.
Result<AppState> read_state(std::string_view text);
// Replaces the file whole with the compact written form.
Status save_state(const std::filesystem::path& path, const AppState& state);
// The compact written form: keys workspace, preferences, recent_workspaces.
std::string write_state(const AppState& state);

Result<Preferences> load_preferences();
Status save_preferences(const Preferences& preferences);
Result<std::optional<std::string>> load_workspace();
Result<std::vector<std::string>> read_state_part();
Status select_workspace(std::string_view alias);

}  // namespace tarnhollow::state
