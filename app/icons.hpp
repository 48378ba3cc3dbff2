// The few symbols the window draws, painted in code in the current text colour.
#pragma once

#include <QColor>
#include <QIcon>

namespace tarnhollow::app {

enum class Symbol { Grid, List, Refresh, Find, Person, Error, Empty, Close };

QIcon symbol_icon(Symbol symbol, const QColor& color, int size = 16);

}  // namespace tarnhollow::app
