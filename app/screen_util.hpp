// Small helpers the window's dialogs share.
#pragma once

#include <algorithm>
#include <string>

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QString>

#include "base/secret.hpp"

namespace tarnhollow::app {

inline QString qstr(const std::string& s) {
  return QString::fromStdString(s);
}
inline QString qstr(const SecretString& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The typed secret as the library takes it; the temporary UTF-8 copy is wiped.
inline SecretString secret_of(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  SecretString out(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
  volatile char* p = utf8.data();
  for (qsizetype i = 0; i < utf8.size(); ++i) p[i] = 0;
  return out;
}

inline QLabel* plain_label(const char* name, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

// Whether a label wraps at word boundaries or stays on one line.
enum class Lines { Wrap, One };

// A plain label in the caption style: the font at 85 % of its size.
inline QLabel* caption(const char* name, QWidget* parent, Lines lines = Lines::Wrap) {
  auto* l = plain_label(name, parent);
  l->setWordWrap(lines == Lines::Wrap);
  QFont f = l->font();
  f.setPointSizeF(f.pointSizeF() * 0.85);
  l->setFont(f);
  return l;
}

// A plain label in the strong style: the font in its semi-bold weight.
inline QLabel* strong(const char* name, QWidget* parent, Lines lines = Lines::Wrap) {
  auto* l = plain_label(name, parent);
  l->setWordWrap(lines == Lines::Wrap);
  QFont f = l->font();
  f.setWeight(QFont::DemiBold);
  l->setFont(f);
  return l;
}

// A box for a secret: never shown, never offered to input methods, no context menu (so no
// copying out of it).
inline QLineEdit* password_box(const char* name, QWidget* parent) {
  auto* box = new QLineEdit(parent);
  box->setObjectName(name);
  box->setEchoMode(QLineEdit::Password);
  box->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  box->setContextMenuPolicy(Qt::NoContextMenu);
  return box;
}

inline void set_text_color(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  w->setPalette(p);
}

// A dialog's scroll area as large as its content, up to `max_height`; scrolls beyond that. The
// content's own minimum width counts too (a layout's hint does not know it), so nothing ever
// scrolls sideways, and wrapped texts get the height they need at the width they get.
inline void fit_scroll(QScrollArea* scroll, int max_height) {
  QWidget* content = scroll->widget();
  content->adjustSize();
  const QSize hint =
      content->sizeHint().expandedTo(content->minimumSizeHint()).expandedTo(content->minimumSize());
  const int width = std::min(hint.width(), content->maximumWidth());
  const int height =
      content->hasHeightForWidth() ? std::max(content->heightForWidth(width), 0) : hint.height();
  scroll->setMinimumWidth(width + scroll->verticalScrollBar()->sizeHint().width());
  scroll->setMinimumHeight(std::min(std::max(height, hint.height()), max_height));
}

// A dialog as large as what it shows now: it shrinks when fields or a page go and grows when
// more shows. It is sized only when that size changes, so a size the person gave it stays
// while its content stays the same.
inline void fit_dialog(QDialog* dialog) {
  QLayout* layout = dialog->layout();
  if (!layout) return;
  // Fields shown or hidden in this pass have only asked their panels to lay out again: do
  // that now, so the dialog's hint counts what shows.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  layout->invalidate();
  layout->activate();
  QSize want = dialog->sizeHint().expandedTo(dialog->minimumSizeHint());
  if (layout->hasHeightForWidth())
    want.setHeight(std::max(want.height(), layout->totalHeightForWidth(want.width())));
  if (dialog->property("fittedSize").toSize() == want) return;
  dialog->setProperty("fittedSize", want);
  dialog->resize(want);
}

// The first field of a dialog takes the keyboard focus: the first control of its tab order
// that is shown, enabled and takes focus by Tab; scroll areas only hold the fields.
inline void focus_first_field(QDialog* dialog) {
  for (QWidget* w = dialog->nextInFocusChain(); w && w != dialog; w = w->nextInFocusChain()) {
    if (!w->isVisibleTo(dialog) || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) ||
        qobject_cast<QAbstractScrollArea*>(w) || w->window() != dialog)
      continue;
    // Of a set of options, the chosen one.
    if (auto* option = qobject_cast<QRadioButton*>(w); option && !option->isChecked()) continue;
    w->setFocus(Qt::TabFocusReason);
    return;
  }
}

}  // namespace tarnhollow::app
