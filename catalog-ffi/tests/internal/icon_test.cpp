// Vector icons become 128 x 128 PNGs, drawn centred with their proportions; other icons pass
// through untouched. Checked by reading pixels back from the PNG.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "catalog-ffi/runtime/icon.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/hostile_icons.hpp"
#include "tests/support/wait.hpp"

namespace catalog = tarnhollow::catalog;
using catalog::Icon;
using catalog::runtime::rasterize_icon;

namespace {

// The text's bytes are copied without a terminating zero, so "" gives an icon with no bytes. The
// default type is the one that gets converted; the pass-through test gives another to reach the
// other path.
Icon svg(const std::string& text, std::string mime = "image/svg+xml") {
  return Icon{std::vector<uint8_t>(text.begin(), text.end()), std::move(mime)};
}

// Pixels are packed row by row without padding, so (x, y) sits at y * width + x. A failed decode
// leaves 0 x 0 and no pixels; `alpha` and `at` check no range, so the size has to be known before
// they are called.
struct Png {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // premultiplied ARGB
  uint32_t alpha(int x, int y) const { return pixels[y * width + x] >> 24; }
  uint32_t at(int x, int y) const { return pixels[y * width + x]; }
};

// Cairo pulls the PNG through a callback, and `cursor` remembers how far it has read. It can live
// on the stack because the whole stream is read before the create call returns.
Png decode(const std::vector<uint8_t>& bytes) {
  struct Cursor {
    const std::vector<uint8_t>* data;
    size_t pos = 0;
  } cursor{&bytes};
  auto read = [](void* c, unsigned char* out, unsigned int n) -> cairo_status_t {
    auto* cur = static_cast<Cursor*>(c);
    // Cairo expects exactly n bytes or an error. A truncated PNG therefore ends in an error status
    // on the surface, and the caller gets an empty Png.
    if (cur->pos + n > cur->data->size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, cur->data->data() + cur->pos, n);
    cur->pos += n;
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read, &cursor);
  Png png;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    png.width = cairo_image_surface_get_width(s);
    png.height = cairo_image_surface_get_height(s);
    // A cairo row may be longer than width * 4 bytes, so rows are found by the stride; the padding
    // is dropped on the way into `pixels`.
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < png.height; ++y)
      for (int x = 0; x < png.width; ++x) {
        uint32_t v;
        // Cairo stores a pixel as a 32-bit word in the machine's byte order. Copying it whole
        // keeps alpha in the top byte on any machine, which the shifts in the tests count on.
        std::memcpy(&v, data + y * stride + x * 4, 4);
        png.pixels.push_back(v);
      }
  }
  // Cairo returns a surface object even when decoding failed, so it is destroyed on both paths.
  cairo_surface_destroy(s);
  return png;
}

// At full alpha the premultiplied and the straight colour are the same, so this value can be
// compared exactly.
constexpr uint32_t kOpaqueRed = 0xffff0000;

}  // namespace

// 256 x 128 must shrink by half to fit, giving 128 x 64. The 64 rows left over are split into 32
// above and 32 below.
TEST(Icon, WideSvgIsCentredInTransparentBands) {
  auto out = rasterize_icon(svg(R"(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="128">
      <rect width="256" height="128" fill="#ff0000"/></svg>)"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mime, "image/png");
  Png png = decode(out->data.vector());
  ASSERT_EQ(png.width, 128);
  ASSERT_EQ(png.height, 128);
  // Drawing from row 32 to row 95, transparent above and below.
  for (int x : {0, 64, 127}) {
    // Rows 31 and 32, and 95 and 96, lie on either side of an edge. Exact values there show that
    // the edges fall between pixels, with no blended row; columns 0 and 127 show that the drawing
    // spans the full width.
    EXPECT_EQ(png.alpha(x, 0), 0u);
    EXPECT_EQ(png.alpha(x, 31), 0u);
    EXPECT_EQ(png.at(x, 32), kOpaqueRed);
    EXPECT_EQ(png.at(x, 95), kOpaqueRed);
    EXPECT_EQ(png.alpha(x, 96), 0u);
    EXPECT_EQ(png.alpha(x, 127), 0u);
  }
}

// The declared sizes need scales of 128, 8 and 0.128, so both enlarging and shrinking are covered.
// The view box stays at 10 units, and the rectangle must reach all four corners each time.
TEST(Icon, SquareSvgOfAnySizeFillsTheImage) {
  for (const char* size : {"1", "16", "1000"}) {
    auto out = rasterize_icon(svg(
        std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width=")") + size + "\" height=\"" +
        size + "\" viewBox=\"0 0 10 10\">" + R"(<rect width="10" height="10" fill="red"/></svg>)"));
    ASSERT_TRUE(out) << size;
    Png png = decode(out->data.vector());
    ASSERT_EQ(png.width, 128) << size;
    for (auto [x, y] : {std::pair{0, 0}, {127, 0}, {0, 127}, {127, 127}, {64, 64}})
      EXPECT_EQ(png.at(x, y), kOpaqueRed) << size << " at " << x << "," << y;
  }
  // Only a view box: its proportions give the size.
  auto out = rasterize_icon(svg(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 10">
      <rect width="20" height="10" fill="red"/></svg>)"));
  // 20 x 10 is twice as wide as high, so it becomes 128 x 64 and starts at row 32, like the wide
  // icon above.
  ASSERT_TRUE(out);
  Png png = decode(out->data.vector());
  EXPECT_EQ(png.alpha(64, 31), 0u);
  EXPECT_EQ(png.at(64, 32), kOpaqueRed);
}

TEST(Icon, TranslucentColoursKeepTheirValues) {
  // The drawing's pixels are premultiplied; the PNG holds straight colour, which the reader
  // premultiplies again. Edges of anti-aliased shapes are full of such pixels.
  const struct {
    const char* opacity;
    // The opacity times 255, rounded: 0.5 gives 127.5 and so 128, 0.2 gives 51, 0.02 gives 5.1 and
    // so 5.
    uint32_t alpha;
  } cases[] = {{"1", 255}, {"0.5", 128}, {"0.2", 51}, {"0.02", 5}};
  for (const auto& c : cases) {
    auto out = rasterize_icon(
        svg(std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8">)") +
            R"(<rect width="8" height="8" fill="#3366cc" fill-opacity=")" + c.opacity +
            R"("/></svg>)"));
    ASSERT_TRUE(out) << c.opacity;
    Png png = decode(out->data.vector());
    ASSERT_EQ(png.width, 128) << c.opacity;
    const uint32_t v = png.at(64, 64);
    const uint32_t a = v >> 24;
    EXPECT_NEAR(a, c.alpha, 1) << c.opacity;
    // The expected colour uses the alpha actually read, so an alpha off by one is not counted
    // again here. For alpha 128 the red is 51 * 128 / 255 = 25.6, and the tolerance leaves room
    // for the rounding in both conversions.
    EXPECT_NEAR((v >> 16) & 0xff, 0x33 * a / 255.0, 1.01) << c.opacity;
    EXPECT_NEAR((v >> 8) & 0xff, 0x66 * a / 255.0, 1.01) << c.opacity;
    EXPECT_NEAR(v & 0xff, 0xcc * a / 255.0, 1.01) << c.opacity;
    // The rectangle covers the whole drawing, so a corner must match the centre exactly.
    EXPECT_EQ(png.at(0, 0), v) << c.opacity;
  }
}

// These bytes are only the beginnings of image files and could not be decoded, so getting them
// back equal shows that passing through needs no valid picture.
TEST(Icon, OtherImagesPassThroughByteForByte) {
  Icon png{{0x89, 'P', 'N', 'G', 1, 2, 3}, "image/png"};
  EXPECT_EQ(rasterize_icon(png), png);
  Icon jpeg{{0xff, 0xd8, 0xff}, "image/jpeg"};
  EXPECT_EQ(rasterize_icon(jpeg), jpeg);
  // The test for SVG is case-sensitive: capital letters pass through unconverted.
  Icon upper =
      svg(R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)", "IMAGE/SVG+XML");
  EXPECT_EQ(rasterize_icon(upper), upper);
}

// Besides text that is no SVG, these are drawings without a usable size: a zero or negative side,
// or neither size nor view box. With a view box alone, as tested above, an icon does come out.
TEST(Icon, UnusableSvgGivesNoIcon) {
  for (const char* text : {
           "not an svg at all",
           "",
           R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="0"/>)",
           R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="0"/>)",
           R"(<svg xmlns="http://www.w3.org/2000/svg" width="-5" height="10"/>)",
           R"(<svg xmlns="http://www.w3.org/2000/svg"/>)",
       })
    EXPECT_FALSE(rasterize_icon(svg(text))) << text;
}

TEST(Icon, SvgCannotReachFilesOutsideItself) {
  // A readable PNG on disk, referenced by absolute path: with no base location nothing is
  // loaded, so the image stays transparent.
  const std::string path = ::testing::TempDir() + "/icon-outside.png";
  cairo_surface_t* red = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
  cairo_t* cr = cairo_create(red);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Asserted because a missing file would also leave the image transparent, and the test would
  // then pass without proving anything.
  ASSERT_EQ(cairo_surface_write_to_png(red, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(red);
  auto out = rasterize_icon(svg(std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" )"
                                            R"(xmlns:xlink="http://www.w3.org/1999/xlink" )"
                                            R"(width="10" height="10"><image width="10" )"
                                            R"(height="10" xlink:href="file://)") +
                                path + "\"/></svg>"));
  // The unresolved reference does not refuse the icon: it is still drawn, just without the
  // picture.
  ASSERT_TRUE(out);
  Png png = decode(out->data.vector());
  // The referenced picture is opaque red and would cover the whole drawing, so had it been loaded
  // the centre would have alpha 255.
  EXPECT_EQ(png.alpha(64, 64), 0u);
}

namespace {

TEST(IconRasterise, HostileIconsAreRefusedBeforeDrawingWithOneWarning) {
  // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
  // X's.
  char dir[] = "/tmp/th-icon-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/tarnhollow.log";
  tarnhollow::log::init(path);
  // Reads the whole log afresh at each call. Taking its size before a step and cutting there
  // afterwards leaves just the lines that step wrote.
  auto written = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Declares only 16 x 16 pixels, so the padding to 614400 bytes is what gets it refused, not its
  // dimensions.
  std::vector<uint8_t> oversized = tarnhollow::testing::png_declaring(16, 16);
  oversized.resize(600 * 1024);
  const struct {
    const char* what;
    Icon icon;
    const char* reason;
  } cases[] = {
      {"entity svg", Icon{tarnhollow::testing::entity_svg(), "image/svg+xml"},
       "SVG com declaração de tipo ou de entidade"},
      // Passed through unchanged otherwise, so checked whatever the content type says.
      {"entity svg labelled as anything", Icon{tarnhollow::testing::entity_svg(), "text/plain"},
       "SVG com declaração"},
      {"png of 20000 x 20000", Icon{tarnhollow::testing::png_declaring(20000, 20000), "image/png"},
       "20000x20000 pixels"},
      {"over the byte limit", Icon{oversized, "image/png"}, "bytes, acima do limite"},
      // The same entity expansion in encodings the XML reader decodes before it reads.
      {"utf-16 entity svg", Icon{tarnhollow::testing::entity_svg_in("UTF-16"), "image/svg+xml"},
       "SVG que não está em UTF-8"},
      {"utf-32 entity svg", Icon{tarnhollow::testing::entity_svg_in("UTF-32"), "image/svg+xml"},
       "SVG que não está em UTF-8"},
      {"ebcdic entity svg",
       Icon{tarnhollow::testing::entity_svg_in("IBM037", "IBM037"), "image/svg+xml"},
       "SVG que não está em UTF-8"},
      {"svg declared in latin-1",
       svg(R"(<?xml version="1.0" encoding="ISO-8859-1"?><svg xmlns="http://www.w3.org/2000/svg"/>)"),
       "SVG declarado em \"iso-8859-1\", não em UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = written().size();
    EXPECT_FALSE(rasterize_icon(c.icon));
    const std::string lines = written().substr(before);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find(" WARN tarnhollow_catalog_ffi::runtime: ícone recusado: "),
              std::string::npos)
        << lines;
    // The reason tells which check refused the icon; a refusal on other grounds would fail here.
    EXPECT_NE(lines.find(c.reason), std::string::npos) << lines;
  }
  // A PNG at the pixel limit passes, untouched.
  Icon fine{tarnhollow::testing::png_declaring(2048, 2048), "image/png"};
  EXPECT_EQ(rasterize_icon(fine), fine);
  tarnhollow::log::shutdown();
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The renderer's name as the kernel keeps it (15 characters).
constexpr char kRenderer[] = "tarnhollow-rend";

TEST(IconRasterise, ASlowIconEndsWithItsRendererAndIsNotDrawnAgain) {
  namespace t = tarnhollow::testing;
  char dir[] = "/tmp/th-icon-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/tarnhollow.log";
  tarnhollow::log::init(path);
  auto written = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Renderers kept from other tests have ended, and so has the thread that ends them.
  ASSERT_TRUE(t::wait_until([] { return t::child_processes(kRenderer).empty(); }));
  ASSERT_TRUE(t::wait_until([] { return t::thread_count() == 1; }));

  // Kept in one object so that both attempts hand over identical bytes, which is what the second
  // refusal depends on.
  const Icon slow{tarnhollow::testing::slow_filter_svg(), "image/svg+xml"};
  EXPECT_FALSE(rasterize_icon(slow));
  // At its limit the drawing ended with its process: nothing of it runs on, here or there.
  for (const auto& child : t::child_processes())
    EXPECT_NE(child.state, 'R') << child.pid << " " << child.name;
  EXPECT_NE(written().find("WARN tarnhollow_catalog_ffi::runtime: ícone recusado: desenho passou "
                           "do limite de tempo limite_ms=2000"),
            std::string::npos)
      << written();

  // A good icon keeps a renderer for a few seconds; then neither it nor a thread is left.
  EXPECT_TRUE(
      rasterize_icon(svg(R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)")));
  EXPECT_TRUE(t::wait_until([] { return t::child_processes().empty(); }));
  EXPECT_TRUE(t::wait_until([] { return t::thread_count() == 1; }));

  // The slow icon again: refused by its content, without a renderer.
  const size_t before = written().size();
  EXPECT_FALSE(rasterize_icon(slow));
  // Looked at straight away, without waiting: the list was empty before the call, so a renderer
  // started for it would show up here.
  EXPECT_TRUE(t::child_processes().empty());
  const std::string again = written().substr(before);
  EXPECT_NE(again.find("ícone recusado: desenho passou do limite de tempo"), std::string::npos)
      << again;
  tarnhollow::log::shutdown();
  std::filesystem::remove_all(dir);
}

TEST(IconRasterise, TheRendererHoldsOnlyWhatItWasHandedAndIsConfined) {
  namespace t = tarnhollow::testing;
  // A successful drawing leaves its renderer alive for a short while, and the checks below look at
  // it during that time.
  ASSERT_TRUE(
      rasterize_icon(svg(R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)")));
  const auto renderers = t::child_processes(kRenderer);
  // With no renderer found the loop would check nothing and the test would still pass.
  ASSERT_FALSE(renderers.empty());
  for (const auto& r : renderers) {
    const auto fds = t::open_descriptors(r.pid);
    // Just descriptors 0, 1 and 2: a fourth would be something carried over from this process. The
    // assertion also guards the indexing on the next line.
    ASSERT_EQ(fds.size(), 3u) << r.pid;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fds[i].first, i);
    EXPECT_EQ(t::process_status(r.pid, "NoNewPrivs"), "1");
    // In the kernel's process status, 2 means that system calls go through a seccomp filter.
    EXPECT_EQ(t::process_status(r.pid, "Seccomp"), "2");
  }
}

}  // namespace
