// The one table of colours of the window, light and dark.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

class QScrollBar;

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

// A scroll bar in the theme's colours: a handle that stands out from its groove in both themes.
void style_scroll_bar(QScrollBar* bar, const ThemeColors& colors);

// Option buttons in the theme's colours: a chosen option filled with the accent, the others an
// empty ring, far apart in either theme.
QString option_style_sheet(const ThemeColors& colors);

// Whether the desktop's colour scheme is dark, as the platform's palette reports it; light when
// the desktop reports nothing.
bool desktop_is_dark();

// Light or dark for the preference: Light, Dark, or the desktop's scheme under System.
bool effective_dark(catalog::Theme preference);

}  // namespace tarnhollow::app
