// A one-line label for a name that comes from outside: control characters (tabs, line breaks)
// are shown as spaces, and a name wider than the label ends in an ellipsis instead of being cut.
#pragma once

#include <QLabel>

namespace tarnhollow::app {

// The name as one line: every control character becomes a space.
QString one_line(const QString& text);

class ElidedLabel : public QLabel {
 public:
  ElidedLabel(const QString& text, QWidget* parent = nullptr);
  // Shows another name; the tool tip, when `with_tooltip`, keeps the whole of it.
  void set_full_text(const QString& text);
  void set_with_tooltip(bool on);
  // The whole name, as shown when there is room.
  const QString& full_text() const { return full_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void elide();
  QString full_;
  bool with_tooltip_ = false;
};

}  // namespace tarnhollow::app
