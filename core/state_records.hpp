// What state.json holds, as values: the chosen workspace, the recent workspaces and the display
// preferences, which the catalog core and the catalog interface also show. Plain values with no
// reading or writing of their own, so that the tiers that do no I/O can hold them (the file is
// read and written by core/state.hpp).
//
// The preferences' field order is the catalog interface's wire order and enumerator order its
// variant order (the wire number is the position counted from 1): reorder nothing here without
// changing the wire format.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarnhollow {

enum class Language { System, Pt, En };
enum class Theme { System, Light, Dark };
enum class View { Grid, List };

}  // namespace tarnhollow

namespace tarnhollow::state {

struct Preferences {
  Theme theme = Theme::System;
  Language language = Language::System;
  bool retina_default = false;
  View view = View::Grid;
  std::vector<std::string> collapsed_sections;
  bool operator==(const Preferences&) const = default;
};

struct AppState {
  std::optional<std::string> workspace;
  Preferences preferences;
  std::vector<std::string> recent_workspaces;  // most recent first
  bool operator==(const AppState&) const = default;
};

inline constexpr size_t kMaxRecentWorkspaces = 3;

}  // namespace tarnhollow::state
