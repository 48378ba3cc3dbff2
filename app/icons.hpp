// The few symbols the window draws, painted in code in the current text colour.
#pragma once

#include <QColor>
#include <QIcon>

namespace tarnhollow::app {

enum class Symbol { Grid, List, Refresh, Find, Person, Error, Empty, Close };

QIcon symbol_icon(Symbol symbol, const QColor& color, int size = 16);

}  // namespace tarnhollow::app

namespace tarnhollow::app {

// A symbolic icon of the desktop's icon theme (Adwaita), by name ("starred-symbolic"), recoloured
// in `color`. An empty icon when the theme does not have it.
QIcon theme_icon(const QString& name, const QColor& color, int size = 16);
QPixmap theme_pixmap(const QString& name, const QColor& color, int size);

}  // namespace tarnhollow::app
