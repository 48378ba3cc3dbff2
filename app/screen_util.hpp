// Small helpers the window's dialogs share.
#pragma once

#include <algorithm>
#include <string>

#include <QLabel>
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

inline void set_text_color(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  w->setPalette(p);
}

// A dialog's scroll area as large as its content, up to `max_height`; scrolls beyond that.
inline void fit_scroll(QScrollArea* scroll, int max_height) {
  QWidget* content = scroll->widget();
  content->adjustSize();
  const QSize hint = content->sizeHint().expandedTo(content->minimumSizeHint());
  scroll->setMinimumWidth(hint.width() + scroll->verticalScrollBar()->sizeHint().width());
  scroll->setMinimumHeight(std::min(hint.height(), max_height));
}

}  // namespace tarnhollow::app
