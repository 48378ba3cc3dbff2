/*
 * Keeps a label on one line by cutting its end with an ellipsis to the width it has, while full_
 * holds the whole text. Text given to the constructor or set_full_text passes through one_line
 * first, and elide cuts it again after a resize or a font change.
 */
#include "app/elided_label.hpp"

#include <QEvent>
#include <QFontMetrics>

namespace tarnhollow::app {

QString one_line(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    const auto cat = c.category();
    const bool breaks_line = cat == QChar::Other_Control || cat == QChar::Separator_Line ||
                             cat == QChar::Separator_Paragraph;
    // Each such character becomes one space, so the length stays the same: a carriage return and
    // line feed give two spaces.
    out += breaks_line ? QChar(' ') : c;
  }
  return out;
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent)
    : QLabel(parent), full_(one_line(text)) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setText(full_);
}

void ElidedLabel::set_full_text(const QString& text) {
  const QString line = one_line(text);
  if (line == full_) return;
  full_ = line;
  if (with_tooltip_) setToolTip(full_);
  setText(full_);
  elide();
}

void ElidedLabel::set_with_tooltip(bool on) {
  with_tooltip_ = on;
  setToolTip(on ? full_ : QString());
}

QSize ElidedLabel::minimumSizeHint() const {
  // Any width: the ellipsis makes room.
  return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  elide();
}

void ElidedLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::FontChange) elide();
}

void ElidedLabel::elide() {
  const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width());
  // Setting equal text again would ask the layout for another pass on each resize.
  if (shown != text()) setText(shown);
}

}  // namespace tarnhollow::app
