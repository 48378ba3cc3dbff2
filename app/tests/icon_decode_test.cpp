// The window's icon decoding: real icons come out 64 pixels wide; hostile ones are refused
// before any decoder reads them, each with one WARN line, and the window goes on.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "app/icon_decode.hpp"
#include "base/log.hpp"
#include "tests/support/hostile_icons.hpp"

namespace tarnhollow::app::test {
namespace {

// Encodes in memory a plain picture of the given size, so each case controls the exact dimensions
// the decoder meets.
QByteArray png_of(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(QColor(200, 30, 30));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QByteArray bytes(const std::vector<uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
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
  // Must come before the first decode, because the refusals are checked through this file.
  log::init(log_path);

  struct Case {
    const char* what;
    QByteArray bytes;
    QSize size;        // empty: no image
    const char* warn;  // the WARN line's text, or none
  };
  // A valid small picture followed by 600 KiB of zeros: its dimensions are harmless, so only the
  // byte count can get it refused.
  QByteArray oversized = png_of(4, 4);
  oversized.append(QByteArray(600 * 1024, '\0'));
  // Accepted pictures are scaled to width 64 and keep their proportions: 100x50 becomes 64x32, and
  // 10x79 becomes 64x506, from 505.6. Bytes that are simply broken yield no image and no warning;
  // the warning is kept for input refused on purpose. Binary literals carry an explicit length
  // because a zero byte would otherwise end them.
  const Case cases[] = {
      {"square png", png_of(8, 8), QSize(64, 64), nullptr},
      {"wide png", png_of(100, 50), QSize(64, 32), nullptr},
      {"not an image", QByteArray("\x01\x02\x03", 3), QSize(), nullptr},
      {"truncated png", png_of(8, 8).left(30), QSize(), nullptr},
      {"entity svg", bytes(testing::entity_svg()), QSize(),
       "SVG com declaração de tipo ou de entidade"},
      {"doctype in lower case", "<!doctype svg><svg xmlns=\"http://www.w3.org/2000/svg\"/>",
       QSize(), "SVG com declaração"},
      {"huge png header", bytes(testing::png_declaring(20000, 20000)), QSize(),
       "imagem de 20000x20000 pixels"},
      {"over the byte limit", oversized, QSize(), "bytes, acima do limite"},
      {"tall png", png_of(10, 79), QSize(64, 506), nullptr},
      // A GIF of one column: scaled to the icon width it would be a strip of 94 million pixels.
      {"one-column gif",
       QByteArray("\x47\x49\x46\x38\x39\x61\x01\x00\x00\x5a\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21"
                  "\xf9\x04\x01\x00\x00\x00\x00\x2c\x00\x00\x00\x00\xef\xd0\x00\x81\x00\x00\x00\x00"
                  "\x00\x00\x00\x3b",
                  44),
       QSize(), "imagem de 1x23040 pixels, estreita demais"},
      {"svg document", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>",
       QSize(), "documento vetorial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log keeps growing over the cases, so its length beforehand marks where this case's lines
    // start.
    const size_t before = read_all(log_path).size();
    QImage image = decode_icon(c.bytes);
    // A null image reports 0x0, whereas a default QSize is -1x-1, so the null case is mapped by
    // hand to match the table.
    EXPECT_EQ(image.isNull() ? QSize() : image.size(), c.size);
    const std::string written = read_all(log_path).substr(before);
    if (c.warn == nullptr) {
      EXPECT_EQ(written, "");
    } else {
      // Exactly one line break means one warning per refused icon, neither silence nor a repeat
      // from a second check.
      EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
      EXPECT_NE(written.find(" WARN tarnhollow_app::icons: ícone recusado: "), std::string::npos)
          << written;
      EXPECT_NE(written.find(c.warn), std::string::npos) << written;
    }
  }
  // Closes the log while its temporary folder still exists; the folder is removed when the test
  // returns.
  log::shutdown();
}

}  // namespace
}  // namespace tarnhollow::app::test
