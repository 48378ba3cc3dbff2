// Small helpers the window's dialogs share.
#pragma once

#include <string>

#include <QLabel>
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

}  // namespace tarnhollow::app
