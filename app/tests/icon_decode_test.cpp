// The window's icon decoding: real icons come out 64 pixels wide; hostile ones are refused
// before any decoder reads them, each with one WARN line, and the window goes on.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>
#include <string>

#include "app/icon_decode.hpp"
#include "base/log.hpp"

namespace tarnhollow::app::test {
namespace {

QByteArray png_of(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(QColor(200, 30, 30));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A PNG signature and a well-formed header chunk declaring w x h, then nothing: what a
// 157-byte file asking for 20000 x 20000 pixels starts with.
QByteArray png_header(uint32_t w, uint32_t h) {
  QByteArray chunk("IHDR");
  for (uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) chunk.append(char((v >> shift) & 0xFF));
  }
  chunk.append("\x08\x06\x00\x00\x00", 5);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
  QByteArray out("\x89PNG\r\n\x1a\n\x00\x00\x00\x0d", 12);
  out += chunk;
  for (int shift = 24; shift >= 0; shift -= 8) out.append(char((crc >> shift) & 0xFF));
  return out;
}

QByteArray entity_svg() {
  QByteArray svg =
      "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">]>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><text>";
  for (int i = 0; i < 4000; ++i) svg += "&a;";
  return svg + "</text></svg>";
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(IconDecode, RealIconsComeOutSixtyFourWideAndHostileOnesAreRefusedWithOneWarning) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string log_path = (dir.path() + "/tarnhollow.log").toStdString();
  log::init(log_path);

  struct Case {
    const char* what;
    QByteArray bytes;
    QSize size;        // empty: no image
    const char* warn;  // the WARN line's text, or none
  };
  QByteArray oversized = png_of(4, 4);
  oversized.append(QByteArray(600 * 1024, '\0'));
  const Case cases[] = {
      {"square png", png_of(8, 8), QSize(64, 64), nullptr},
      {"wide png", png_of(100, 50), QSize(64, 32), nullptr},
      {"not an image", QByteArray("\x01\x02\x03", 3), QSize(), nullptr},
      {"truncated png", png_of(8, 8).left(30), QSize(), nullptr},
      {"entity svg", entity_svg(), QSize(), "SVG com declaração de tipo ou de entidade"},
      {"doctype in lower case", "<!doctype svg><svg xmlns=\"http://www.w3.org/2000/svg\"/>",
       QSize(), "SVG com declaração"},
      {"huge png header", png_header(20000, 20000), QSize(), "imagem de 20000x20000 pixels"},
      {"over the byte limit", oversized, QSize(), "bytes, acima do limite"},
      {"svg document", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>",
       QSize(), "documento vetorial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = read_all(log_path).size();
    QImage image = decode_icon(c.bytes);
    EXPECT_EQ(image.isNull() ? QSize() : image.size(), c.size);
    const std::string written = read_all(log_path).substr(before);
    if (c.warn == nullptr) {
      EXPECT_EQ(written, "");
    } else {
      EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
      EXPECT_NE(written.find(" WARN tarnhollow_app::icons: ícone recusado: "), std::string::npos)
          << written;
      EXPECT_NE(written.find(c.warn), std::string::npos) << written;
    }
  }
  log::shutdown();
}

}  // namespace
}  // namespace tarnhollow::app::test
