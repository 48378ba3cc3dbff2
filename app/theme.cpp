/*
 * Supplies two fixed colour sets and turns one of them into a Qt palette and style sheets. A
 * preference becomes a flag in effective_dark, the flag picks a set in theme_colors, and the
 * palette and style functions take that set as an argument, so nothing here remembers which theme
 * is current.
 */
#include "app/theme.hpp"

#include <QGuiApplication>
#include <QScrollBar>
#include <QStyleHints>

namespace tarnhollow::app {

const ThemeColors& theme_colors(bool dark) {
  // The values are matched to the members of ThemeColors by position alone. All are QColor, so
  // moving or inserting a member without doing the same in both tables compiles and silently
  // shifts the colours. A fourth number is alpha: 15 of 255 is black at about 6 %.
  static const ThemeColors light{
      QColor(243, 243, 243), QColor(251, 251, 251), QColor(0, 0, 0, 15),   QColor(26, 26, 26),
      QColor(96, 96, 96),    QColor(139, 92, 246),  QColor(245, 184, 46),  QColor(230, 240, 252),
      QColor(229, 229, 229), QColor(15, 123, 15),   QColor(139, 139, 139), QColor(196, 43, 28),
      QColor(255, 255, 255)};
  static const ThemeColors darkc{
      QColor(32, 32, 32),    QColor(43, 43, 43),   QColor(255, 255, 255, 21), QColor(255, 255, 255),
      QColor(206, 206, 206), QColor(139, 92, 246), QColor(245, 184, 46),      QColor(39, 49, 66),
      QColor(60, 60, 60),    QColor(108, 203, 95), QColor(157, 157, 157),     QColor(255, 153, 164),
      QColor(50, 50, 50)};
  return dark ? darkc : light;
}

QPalette palette_for(const ThemeColors& c) {
  QPalette p;
  p.setColor(QPalette::Window, c.background);
  p.setColor(QPalette::WindowText, c.text);
  p.setColor(QPalette::Base, c.surface);
  p.setColor(QPalette::AlternateBase, c.background);
  p.setColor(QPalette::Text, c.text);
  p.setColor(QPalette::PlaceholderText, c.text_secondary);
  p.setColor(QPalette::Button, c.surface);
  p.setColor(QPalette::ButtonText, c.text);
  p.setColor(QPalette::Highlight, c.accent);
  // Fixed white works for both themes because the accent behind it is the same in both tables.
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, c.surface);
  p.setColor(QPalette::ToolTipText, c.text);
  p.setColor(QPalette::Mid, c.border);
  // setColor without a group writes all groups, so the Disabled entries have to come after the
  // general ones or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, c.text_secondary);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, c.text_secondary);
  p.setColor(QPalette::Disabled, QPalette::WindowText, c.text_secondary);
  return p;
}

void style_scroll_bar(QScrollBar* bar, const ThemeColors& c) {
  // The secondary text colour at half strength: clearly a handle on the window's background
  // in light and in dark, and no louder than the text.
  QColor handle = c.text_secondary;
  handle.setAlpha(160);
  // HexArgb keeps the alpha, which the plain name() drops: in the light theme %1 becomes #a0606060
  // and the hover colour %2 the opaque #606060.
  const QString sheet =
      QString(
          "QScrollBar:vertical { background: transparent; width: 12px; margin: 0; }"
          "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 32px;"
          " margin: 2px 3px; }"
          "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed { background: "
          "%2; }"
          "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
          "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
          .arg(handle.name(QColor::HexArgb), c.text_secondary.name());
  // Setting a sheet makes Qt restyle the widget even when the text is unchanged, so an equal sheet
  // is skipped.
  if (bar->styleSheet() != sheet) bar->setStyleSheet(sheet);
}

// Both states of the indicator take the same room: 16 + 2 * 1 = 18 pixels unchecked and 8 + 2 * 5
// = 18 checked, so choosing an option moves nothing. The radius of 9 is half of that, which makes
// a circle.
QString option_style_sheet(const ThemeColors& c) {
  // A style sheet replaces the palette's text colour below it: the theme's is set again.
  return QString(
             "QLabel, QRadioButton { color: %5; }"
             "QRadioButton::indicator { width: 16px; height: 16px; border-radius: 9px;"
             " border: 1px solid %1; background: transparent; }"
             "QRadioButton::indicator:hover { border-color: %2; }"
             "QRadioButton::indicator:checked { border: 5px solid %3; background: %4;"
             " width: 8px; height: 8px; }")
      .arg(c.text_secondary.name(), c.text.name(), c.accent.name(), QColor(Qt::white).name(),
           c.text.name());
}

bool desktop_is_dark() {
  // The application palette is the platform theme's (the window sets its own palette only on
  // itself), so a dark desktop shows as light text on a dark window colour.
  const QPalette p = QGuiApplication::palette();
  // White text (255) on a window of 32 is dark; text of 26 on 243 is light. Equal values count as
  // light.
  return p.color(QPalette::WindowText).lightness() > p.color(QPalette::Window).lightness();
}

bool effective_dark(catalog::Theme preference) {
  switch (preference) {
    case catalog::Theme::Light:
      return false;
    case catalog::Theme::Dark:
      return true;
    case catalog::Theme::System:
      break;
  }
  return desktop_is_dark();
}

}  // namespace tarnhollow::app
