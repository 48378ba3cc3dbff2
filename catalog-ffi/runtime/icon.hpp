// Icons of the catalog as the window shows them: vector icons drawn once into a bitmap.
#pragma once

#include <optional>

#include "catalog-core/interface.hpp"

namespace tarnhollow::catalog::runtime {

inline constexpr int kIconSize = 128;

// An icon whose content type names SVG becomes a 128 x 128 PNG with the drawing centred and
// its proportions kept; any other icon comes back unchanged. None when the SVG cannot be read
// or has no usable size, or when drawing or encoding fails; none with one WARN line when the
// icon limits refuse the bytes (whatever their type), when the drawing runs past the time limit
// or ends its renderer (such an icon is then refused by its content for the life of the
// process), or when no renderer can be started.
std::optional<Icon> rasterize_icon(Icon icon);

}  // namespace tarnhollow::catalog::runtime
