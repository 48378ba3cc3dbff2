/*
 * Paints a tinted rounded square with a picture or a theme glyph in its middle half. A new picture
 * is only stored and a repaint requested; the paint event then chooses what to draw from what is
 * stored.
 */
#include "app/icon_tile.hpp"

#include <QPainter>

#include "app/icons.hpp"

namespace tarnhollow::app {

IconTile::IconTile(int size, QColor accent, QString glyph)
    : size_(size), accent_(accent), glyph_(std::move(glyph)) {
  setObjectName("iconTile");
  setFixedSize(size, size);
  setProperty("glyph", glyph_);
}

void IconTile::show_icon(const std::optional<QPixmap>& icon) {
  // Nothing changes when there is still no icon or when both pixmaps share a cacheKey, so the
  // repaint is skipped without comparing pixels.
  if (icon.has_value() == image_.has_value() && (!icon || icon->cacheKey() == image_->cacheKey()))
    return;
  image_ = icon;
  setProperty("glyph", image_ ? QString("image") : glyph_);
  update();
}

void IconTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor bg = accent_;
  bg.setAlphaF(0.12);
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(QRectF(0, 0, size_, size_), size_ / 4.0, size_ / 4.0);
  const QRectF inner(size_ / 4.0, size_ / 4.0, size_ / 2.0, size_ / 2.0);
  if (image_) {
    if (image_->isNull()) return;  // not decoded (yet): the tile stays empty
    // For a tile of 64 the inner square is 32 wide at (16, 16); a 64x128 picture fits as 16x32 and
    // is centred at x = 24.
    QSizeF fit = QSizeF(image_->size()).scaled(inner.size(), Qt::KeepAspectRatio);
    QRectF target(inner.center() - QPointF(fit.width() / 2, fit.height() / 2), fit);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(target, *image_, QRectF(image_->rect()));
  } else {
    p.drawPixmap(inner.toRect(), theme_pixmap(glyph_, accent_, size_ / 2));
  }
}

}  // namespace tarnhollow::app
