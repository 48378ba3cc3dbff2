// The content area below the toolbar: state screens, the loading placeholder, the empty
// catalog, or the sections. Rebuilt only when its key changes.
#pragma once

#include <optional>
#include <string>

#include <QString>

#include "catalog-core/interface.hpp"

class QWidget;

namespace tarnhollow::app {

class CatalogWindow;

// Everything the content's widgets depend on, as text; equal keys mean identical widgets. The
// icons are not part of it: they are put into the tiles without a rebuild.
std::string content_key(const catalog::Snapshot& s);

struct BuiltContent {
  QWidget* widget = nullptr;
  QWidget* focus_target = nullptr;  // takes the keyboard focus once shown
};

// `focus_tag` is the "tag" property of the element that had the focus before the rebuild.
BuiltContent build_content(CatalogWindow& window, const catalog::Snapshot& s,
                           const std::optional<QString>& focus_tag);

}  // namespace tarnhollow::app
