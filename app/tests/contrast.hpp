// Colours measured on pictures of the window: the contrast ratio of two colours as people's eyes
// weigh them, and where an option button shows whether it is chosen.
#pragma once

#include <algorithm>
#include <cmath>

#include <QColor>
#include <QPoint>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>

namespace tarnhollow::app::test {

// The relative luminance of a colour on a screen (sRGB).
inline double luminance(const QColor& c) {
  auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// From 1 (the same) to 21 (black on white).
inline double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A point of the option's indicator, in the button's coordinates, a little inside its left
// edge: the ring of a chosen option, the inside of one not chosen.
inline QPoint indicator_point(QRadioButton* button) {
  QStyleOptionButton option;
  option.initFrom(button);
  const QRect r = button->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, button);
  return {r.left() + 3, r.center().y()};
}

}  // namespace tarnhollow::app::test
