#include "app/icon_decode.hpp"

#include <cmath>
#include <span>
#include <string>

#include <QBuffer>
#include <QImageReader>

#include "base/icon_guard.hpp"
#include "base/log.hpp"

namespace tarnhollow::app {

namespace {

constexpr std::string_view kLogTarget = "tarnhollow_app::icons";
// Icons are drawn at a fixed width; a picture many times taller than wide would be scaled up
// into a strip of millions of pixels (a one-pixel-wide GIF of 23,040 rows becomes 64 x
// 1,474,560). Real artwork is never this narrow.
constexpr int kMaxHeightPerWidth = 8;

QImage refuse(const std::string& reason) {
  log::warn(kLogTarget, "ícone recusado: " + reason);
  return {};
}

}  // namespace

QImage decode_icon(const QByteArray& data, int width) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.constData()),
                                       static_cast<size_t>(data.size()));
  if (auto reason = icon_guard::refusal(bytes)) return refuse(*reason);

  QBuffer buffer;
  buffer.setData(data);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  // A second line of defence for formats whose header the guard does not read.
  reader.setAllocationLimit(static_cast<int>(icon_guard::kMaxPixels * 4 / (1024 * 1024)));
  const QByteArray format = reader.format();
  if (format.isEmpty()) return {};  // not an image
  if (format.startsWith("svg")) return refuse("documento vetorial");
  const QSize size = reader.size();
  if (size.isValid()) {
    if (size.isEmpty()) return {};
    if (auto reason = icon_guard::pixel_refusal(static_cast<uint64_t>(size.width()),
                                                static_cast<uint64_t>(size.height())))
      return refuse(*reason);
    if (size.height() / size.width() >= kMaxHeightPerWidth)
      return refuse("imagem de " + std::to_string(size.width()) + "x" +
                    std::to_string(size.height()) + " pixels, estreita demais para um ícone");
    const int height =
        std::max(1, static_cast<int>(std::lround(double(size.height()) * width / size.width())));
    reader.setScaledSize(QSize(width, height));
  }
  QImage image = reader.read();
  if (image.isNull()) return {};
  if (!size.isValid() && image.width() != width)
    image = image.scaledToWidth(width, Qt::SmoothTransformation);
  return image;
}

}  // namespace tarnhollow::app
