/*
 * Produces icons in two ways: simple symbols are stroked by hand, and named symbols are read from
 * the Adwaita theme's SVG files and tinted. A named symbol goes through a pixmap cache first; on a
 * miss its file path is looked up, itself cached by name, and the drawing is stored for later
 * callers. Both caches are function statics used without a lock, so calls must stay on the UI
 * thread, where QPixmap belongs anyway.
 */
#include "app/icons.hpp"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStandardPaths>

#include <unordered_map>

namespace tarnhollow::app {

QIcon symbol_icon(Symbol symbol, const QColor& color, int size) {
  QPixmap pm(size * 2, size * 2);  // drawn at twice the size for high-density screens
  pm.setDevicePixelRatio(2.0);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke is a twelfth of the size but at least 1.2: about 1.33 at size 16, and 1.2 rather
  // than 1.0 at size 12.
  const qreal s = size, w = std::max<qreal>(1.2, s / 12.0);
  p.setPen(QPen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // A 15 % margin keeps round caps inside the pixmap: at size 16, m is 2.4 and the drawing area e
  // is 11.2.
  const qreal m = s * 0.15, e = s - 2 * m;
  switch (symbol) {
    case Symbol::Grid: {
      // Two cells and a gap of 2 * w fill e exactly: at size 16, 4.27 + 2.67 + 4.27 is 11.2.
      const qreal c = e / 2 - w;
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          p.drawRoundedRect(QRectF(m + i * (c + 2 * w), m + j * (c + 2 * w), c, c), 1, 1);
      break;
    }
    case Symbol::List:
      for (int i = 0; i < 3; ++i) {
        qreal y = m + e * (0.15 + 0.35 * i);
        p.drawLine(QPointF(m, y), QPointF(m + e * 0.12, y));
        p.drawLine(QPointF(m + e * 0.3, y), QPointF(m + e, y));
      }
      break;
    case Symbol::Refresh: {
      QRectF r(m, m, e, e);
      // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The
      // arc runs from 60 to 360 degrees, leaving the upper right open for the arrow head.
      p.drawArc(r, 60 * 16, 300 * 16);
      QPointF tip(m + e * 0.75, m + e * 0.07);
      p.drawLine(tip, tip + QPointF(-e * 0.05, e * 0.3));
      p.drawLine(tip, tip + QPointF(e * 0.25, e * 0.12));
      break;
    }
    case Symbol::Find:
      p.drawEllipse(QRectF(m, m, e * 0.65, e * 0.65));
      p.drawLine(QPointF(m + e * 0.55, m + e * 0.55), QPointF(m + e, m + e));
      break;
    case Symbol::Person:
      p.drawEllipse(QRectF(m + e * 0.3, m, e * 0.4, e * 0.4));
      // Only the upper half of the ellipse is drawn, so its box may reach below the drawing area.
      p.drawArc(QRectF(m + e * 0.05, m + e * 0.5, e * 0.9, e * 0.9), 0, 180 * 16);
      break;
    case Symbol::Error:
      p.drawEllipse(QRectF(m, m, e, e));
      p.drawLine(QPointF(s / 2, m + e * 0.25), QPointF(s / 2, m + e * 0.58));
      p.drawPoint(QPointF(s / 2, m + e * 0.75));
      break;
    case Symbol::Empty:
      p.drawRoundedRect(QRectF(m, m + e * 0.2, e, e * 0.7), 2, 2);
      p.drawLine(QPointF(m, m + e * 0.2), QPointF(m + e * 0.3, m));
      p.drawLine(QPointF(m + e * 0.3, m), QPointF(m + e * 0.55, m + e * 0.2));
      break;
    case Symbol::Close:
      p.drawLine(QPointF(m + e * 0.2, m + e * 0.2), QPointF(m + e * 0.8, m + e * 0.8));
      p.drawLine(QPointF(m + e * 0.8, m + e * 0.2), QPointF(m + e * 0.2, m + e * 0.8));
      break;
  }
  return QIcon(pm);
}

namespace {

// Declared ahead because theme_pixmap calls it before its definition.
QPixmap draw_theme_pixmap(const QString& name, const QColor& color, int size);

QString theme_icon_path(const QString& name) {
  static QHash<QString, QString> found;
  if (auto it = found.constFind(name); it != found.constEnd()) return *it;
  static const char* const kinds[] = {"actions", "status", "devices",    "mimetypes", "legacy",
                                      "places",  "apps",   "categories", "emblems",   "ui"};
  QStringList roots = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
  roots << "/usr/share";
  QString path;
  for (const QString& root : roots) {
    for (const char* kind : kinds) {
      QString candidate = root + "/icons/Adwaita/scalable/" + kind + "/" + name + ".svg";
      if (QFile::exists(candidate)) {
        path = candidate;
        break;
      }
    }
    // The inner break leaves only the kinds loop; this one stops the search, so an earlier root
    // wins over /usr/share.
    if (!path.isEmpty()) break;
  }
  // A miss is stored too, as an empty path, so a symbol added to the theme while the process runs
  // is not found.
  found.insert(name, path);
  return path;
}

}  // namespace

QPixmap theme_pixmap(const QString& name, const QColor& color, int size) {
  // Parsing and rasterising the theme's SVG is the costly part of building a card: each
  // symbol is drawn once per size and colour, and the pixmap shared by every card after.
  struct Key {
    QString name;
    // Holds alpha as well: colours that differ only in opacity get separate entries.
    QRgb color;
    int size;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return qHash(k.name) ^ (size_t(k.color) * 31u) ^ (size_t(k.size) << 7);
    }
  };
  // Never freed: pixmaps must not outlive the application object, which static destruction
  // would make them do. A few symbols in a few colours: a bounded set.
  static auto* drawn = new std::unordered_map<Key, QPixmap, KeyHash>();
  Key key{name, color.rgba(), size};
  if (auto it = drawn->find(key); it != drawn->end()) return it->second;
  QPixmap pm = draw_theme_pixmap(name, color, size);
  drawn->emplace(std::move(key), pm);
  return pm;
}

namespace {

QPixmap draw_theme_pixmap(const QString& name, const QColor& color, int size) {
  const QString path = theme_icon_path(name);
  QPixmap pm(size * 2, size * 2);  // twice the size for high-density screens
  pm.setDevicePixelRatio(2.0);
  pm.fill(Qt::transparent);
  // An unknown name gives a transparent pixmap of the usual size, not a null one, and the caller
  // caches it like any other.
  if (path.isEmpty()) return pm;
  QPainter p(&pm);
  QIcon(path).paint(&p, QRect(0, 0, size, size));
  // Symbolic icons are single-colour shapes: keep their alpha, take the wanted colour.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(QRect(0, 0, size, size), color);
  p.end();
  return pm;
}

}  // namespace

QIcon theme_icon(const QString& name, const QColor& color, int size) {
  return QIcon(theme_pixmap(name, color, size));
}

}  // namespace tarnhollow::app
