// The catalog's sections with their accesses, for a Ready snapshot with items.
#pragma once

#include <optional>

#include <QString>

#include "app/content_area.hpp"

namespace tarnhollow::app {

BuiltContent sections_view(CatalogWindow& window, const catalog::Snapshot& s,
                           const std::optional<QString>& focus_tag);

}  // namespace tarnhollow::app
