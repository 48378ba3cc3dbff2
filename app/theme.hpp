// The one table of colours of the window, light and dark.
#pragma once

#include <QColor>
#include <QPalette>

#include "catalog-core/interface.hpp"

namespace tarnhollow::app {

struct ThemeColors {
  QColor background;   // window background
  QColor surface;      // bars and placeholder tiles
  QColor subtle_fill;  // placeholder tiles
  QColor text;
  QColor text_secondary;
  QColor accent;
  QColor favorite;
  QColor info_background;  // warning bar
  QColor border;
  QColor success;        // availability dot of an online access
  QColor text_tertiary;  // availability dot of an offline access
  QColor critical;       // error lines of the dialogs
  QColor card;           // card background
};

const ThemeColors& theme_colors(bool dark);
QPalette palette_for(const ThemeColors& colors);

// Whether the desktop's colour scheme is dark, as the platform's palette reports it; light when
// the desktop reports nothing.
bool desktop_is_dark();

// Light or dark for the preference: Light, Dark, or the desktop's scheme under System.
bool effective_dark(catalog::Theme preference);

}  // namespace tarnhollow::app
