// The complete picture of the window, built from the state after every message. Pure: reads
// the state, changes nothing; equal states give equal snapshots.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog-core/interface.hpp"
#include "catalog-core/state.hpp"

namespace tarnhollow::catalog {

Snapshot build_snapshot(const CatalogState& state);

// The parts of the snapshot with rules of their own.
std::vector<SectionSnapshot> catalog_sections(const CatalogState& state);
// A workspace's name when it has one (even an empty one), else its alias.
std::string workspace_label(const api::Workspace& workspace);
// The first letters of the first and last words of the name, upper-cased; the e-mail's first
// letter when the name has no word.
std::string user_initials(std::string_view name, std::string_view email);

}  // namespace tarnhollow::catalog
