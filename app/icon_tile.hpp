// The tile of an access: a rounded square in the accent colour with the access's icon, or its
// kind glyph when it has none. It paints itself from a shared picture, so a catalog of
// thousands of tiles holds one bitmap per icon, and an icon that arrives later goes into it
// without rebuilding the card.
#pragma once

#include <optional>

#include <QColor>
#include <QLabel>
#include <QPixmap>
#include <QString>

namespace tarnhollow::app {

class IconTile : public QLabel {
 public:
  // `glyph` names the theme symbol shown without an icon.
  IconTile(int size, QColor accent, QString glyph);

  // None: the kind glyph. A null pixmap: an icon whose picture is not (or not yet) there.
  void show_icon(const std::optional<QPixmap>& icon);
  bool shows_picture() const { return image_ && !image_->isNull(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int size_;
  QColor accent_;
  QString glyph_;
  std::optional<QPixmap> image_;
};

}  // namespace tarnhollow::app
