// A read-only text the person can select and copy, wrapped at word boundaries where it can be
// and anywhere inside a word where it must (a sign-in address has no spaces), and exactly as tall
// as its lines at its width.
#pragma once

#include <QTextEdit>

namespace tarnhollow::app {

class SelectableText : public QTextEdit {
 public:
  SelectableText(const QString& text, Qt::Alignment alignment, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

}  // namespace tarnhollow::app
