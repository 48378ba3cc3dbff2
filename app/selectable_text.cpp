#include "app/selectable_text.hpp"

#include <cmath>
#include <memory>

#include <QFrame>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextOption>

namespace tarnhollow::app {

SelectableText::SelectableText(const QString& text, Qt::Alignment alignment, QWidget* parent)
    : QTextEdit(parent) {
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  // Drawn on the panel like a label: no field background of its own.
  viewport()->setAutoFillBackground(false);
  setStyleSheet("QTextEdit { background: transparent; }");
  document()->setDocumentMargin(0);
  QTextOption option = document()->defaultTextOption();
  option.setAlignment(alignment);
  document()->setDefaultTextOption(option);
  setPlainText(text);
}

int SelectableText::heightForWidth(int width) const {
  // Laid out on a copy: the shown document keeps its own width while a layout asks.
  std::unique_ptr<QTextDocument> copy(document()->clone());
  copy->setDefaultFont(font());
  copy->setTextWidth(std::max(1, width - frameWidth() * 2));
  return static_cast<int>(std::ceil(copy->size().height())) + frameWidth() * 2;
}

QSize SelectableText::sizeHint() const {
  std::unique_ptr<QTextDocument> copy(document()->clone());
  copy->setDefaultFont(font());
  const int w = static_cast<int>(std::ceil(copy->idealWidth())) + frameWidth() * 2;
  return {w, heightForWidth(w)};
}

QSize SelectableText::minimumSizeHint() const {
  // Any width will do: the text breaks anywhere.
  return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()};
}

}  // namespace tarnhollow::app
