// The window decodes the icons the library hands it, which come from the service: any bytes
// give a 64-pixel-wide picture or none, within the icon limits, never a crash or a hang.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QImage>

#include "app/icon_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QImage image = tarnhollow::app::decode_icon(bytes);
  if (!image.isNull() && image.width() != tarnhollow::app::kIconDecodeWidth) std::abort();
  return 0;
}
