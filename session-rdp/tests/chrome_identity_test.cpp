/*
 * Checks how a session window presents itself on an X display: its title, class name and icon
 * pixels, the Windows keyboard layout id worked out from the X keymap, and the calls a toolbar
 * host makes on its library. Icon tests compare rendered pixels with fixed colours or with the
 * built-in icon, and the refusal tests also read the log they redirect to a temporary directory.
 * Tests that need X are skipped without a test display, and the one that changes the shared keymap
 * holds a lock while it does. The toolbar tests load the recording library themselves, next to the
 * host, and compare its log as exact text; each read empties that log, so the order of presses,
 * pushes and reads matters.
 */
#include <cairo.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "session-rdp/chrome/bar_host.hpp"
#include "session-rdp/chrome/identity.hpp"
#include "session-rdp/chrome/keyboard_layout.hpp"
#include "tests/support/display_lock.hpp"
#include "tests/support/hostile_icons.hpp"

// Last: Xlib defines macros that clash with other headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tarnhollow::session_rdp::chrome {
namespace {

using Px = std::array<int, 4>;

// Rows are packed without padding, four bytes a pixel, so on a 64 pixel icon (8, 32) starts at
// byte (32 * 64 + 8) * 4 = 8224. Nothing is bounds-checked: x and y must lie below the size.
Px at(const IconImage& img, int x, int y) {
  const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.size + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Each channel, alpha included, may differ by up to tol, inclusive: against pure red, {243, 12, 0,
// 255} still matches at 12. Under EXPECT_FALSE a larger tol is the stricter check, since a slight
// blend then still counts as near.
bool near(Px a, Px b, int tol = 12) {
  for (int i = 0; i < 4; ++i)
    if (std::abs(a[i] - b[i]) > tol) return false;
  return true;
}

// Encodes a one-colour image in memory, so the tests need no image files. The colour components
// run from 0 to 1, as cairo takes them.
std::vector<uint8_t> solid_png(int w, int h, double r, double g, double b) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::vector<uint8_t> out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* c, const unsigned char* d, unsigned int n) {
        // Cairo delivers the PNG in several pieces, so each one is appended; assigning would leave
        // just the last piece.
        auto* v = static_cast<std::vector<uint8_t>*>(c);
        v->insert(v->end(), d, d + n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  // The surface outlives its drawing context, because the PNG is written from it after
  // cairo_destroy; it is released once the bytes are in the vector.
  cairo_surface_destroy(s);
  return out;
}

TEST(ChromeIdentity, BaseTitleAndIconDecoding) {
  EXPECT_EQ(base_title(std::string("  Lab 3\t ")), "Lab 3");
  EXPECT_EQ(base_title(std::string("   ")), "Tarn Hollow");
  EXPECT_EQ(base_title(std::string("")), "Tarn Hollow");
  EXPECT_EQ(base_title(std::nullopt), "Tarn Hollow");
  // Four base64 characters carry three bytes. "AQI" below would need its padding, "AQI=", to stand
  // for the bytes 1 and 2, and without it the result is empty.
  EXPECT_EQ(decode_identity_icon(std::string("AQID")), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(decode_identity_icon(std::string("AQI")));  // not canonical
  EXPECT_FALSE(decode_identity_icon(std::nullopt));
  // The number takes part in the class name when the first argument is true; for the desktop name
  // 42 leaves no trace.
  EXPECT_EQ(wm_class_name(false, 42), "org.tarnhollow.session.desktop");
  EXPECT_EQ(wm_class_name(true, 42), "org.tarnhollow.session.app.42");
  EXPECT_NE(wm_class_name(true, 42), wm_class_name(true, 43));
}

TEST(ChromeIdentity, BuiltInIconsByKind) {
  // A null pointer means no image was supplied. This rendering is the reference for the fallbacks
  // below, which are compared byte for byte, so drawing the same icon twice must give identical
  // pixels.
  IconImage desk = render_icon(nullptr, std::nullopt, 64);
  ASSERT_EQ(desk.size, 64);
  EXPECT_EQ(at(desk, 0, 0)[3], 0);  // outside the rounded tile
  EXPECT_TRUE(near(at(desk, 32, 6), {0xa4, 0x89, 0xfd, 255}, 20)) << at(desk, 32, 6)[0];
  IconImage term = render_icon(nullptr, api::AccessKind::Terminal, 64);
  EXPECT_EQ(desk.rgba, term.rgba);
  IconImage app = render_icon(nullptr, api::AccessKind::App, 64);
  EXPECT_NE(desk.rgba, app.rgba);
  // The app icon's title band is solid white.
  EXPECT_TRUE(near(at(app, 32, 20), {255, 255, 255, 255}, 4));
  // Bad bytes fall back to the built-in icon.
  std::vector<uint8_t> three{1, 2, 3};
  EXPECT_EQ(render_icon(&three, std::nullopt, 64).rgba, desk.rgba);
  auto png = solid_png(8, 8, 1, 0, 0);
  // Thirty bytes hold the 8-byte signature, the 8-byte chunk header, the 13 bytes of image header
  // and one checksum byte. The data is therefore recognisable as a PNG with a valid size but has
  // no pixels, and the fallback must be the icon of the requested kind, here the app's.
  std::vector<uint8_t> truncated(png.begin(), png.begin() + 30);
  EXPECT_EQ(render_icon(&truncated, api::AccessKind::App, 64).rgba, app.rgba);
  std::vector<uint8_t> junk_svg{'<', 's', 'v', 'g'};
  EXPECT_EQ(render_icon(&junk_svg, std::nullopt, 64).rgba, desk.rgba);
}

TEST(ChromeIdentity, HostileIconsAreRefusedWithOneWarningAndGiveTheBuiltInIcon) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/th-identity-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/tarnhollow.log";
  log::init(path);
  // Reads the whole log again at each call. The checks depend on a warning having reached the file
  // by the time render_icon returns.
  auto written = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const IconImage desk = render_icon(nullptr, std::nullopt, 64);
  std::vector<uint8_t> oversized = solid_png(4, 4, 1, 0, 0);
  // The start stays a complete 4 x 4 PNG and zeros pad it to 614400 bytes, so the byte count is
  // what gets it refused, not its content or its dimensions.
  oversized.resize(600 * 1024);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"entity svg", testing::entity_svg(), "SVG com declaração de tipo ou de entidade"},
      {"png of 20000 x 20000", testing::png_declaring(20000, 20000), "20000x20000 pixels"},
      {"over the byte limit", oversized, "bytes, acima do limite"},
      // The same entity expansion in encodings the XML reader decodes before it reads.
      {"utf-16 entity svg", testing::entity_svg_in("UTF-16"), "SVG que não está em UTF-8"},
      {"utf-32 entity svg", testing::entity_svg_in("UTF-32"), "SVG que não está em UTF-8"},
      {"ebcdic entity svg", testing::entity_svg_in("IBM037", "IBM037"),
       "SVG que não está em UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log grows across the cases; cutting it at the earlier length leaves just the lines of
    // this case, so a warning from one case cannot satisfy the next.
    const size_t before = written().size();
    EXPECT_EQ(render_icon(&c.bytes, std::nullopt, 64).rgba, desk.rgba);
    const std::string lines = written().substr(before);
    // One newline means one line: a refusal that logs twice fails here as much as one that logs
    // nothing.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find(" WARN tarnhollow_session_rdp::identity: ícone recusado: "),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find(c.reason), std::string::npos) << lines;
  }
  // Logging is shut down before its directory is removed, as the log file lives in there.
  log::shutdown();
  std::filesystem::remove_all(dir);
}

// An access image whose drawing runs past the limit: the built-in icon, one WARN line, and the
// image is not drawn again at the next size.
TEST(ChromeIdentity, ASlowIconGivesTheBuiltInIconAndIsNotDrawnTwice) {
  char dir[] = "/tmp/th-identity-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/tarnhollow.log";
  log::init(path);
  auto written = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::vector<uint8_t> slow = testing::slow_filter_svg();
  EXPECT_EQ(render_icon(&slow, api::AccessKind::App, 64).rgba,
            render_icon(nullptr, api::AccessKind::App, 64).rgba);
  // Kept so that the second call's lines can be told apart: whatever follows this text in the log
  // was written by the 32 pixel request.
  const std::string first = written();
  EXPECT_NE(first.find(" WARN tarnhollow_session_rdp::identity: ícone recusado: desenho passou do "
                       "limite de tempo limite_ms=2000"),
            std::string::npos)
      << first;
  // Drawn the second time, it would be given up at the limit again, with its field.
  EXPECT_EQ(render_icon(&slow, api::AccessKind::App, 32).rgba,
            render_icon(nullptr, api::AccessKind::App, 32).rgba);
  // The same bytes are requested at another size, so a result remembered per size would not pass.
  // The refusal is still logged once, and the missing limit field shows that it did not come from
  // a second timed drawing.
  const std::string second = written().substr(first.size());
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1) << second;
  EXPECT_NE(second.find("ícone recusado: desenho passou do limite de tempo"), std::string::npos)
      << second;
  EXPECT_EQ(second.find("limite_ms"), std::string::npos) << second;
  log::shutdown();
  std::filesystem::remove_all(dir);
}

TEST(ChromeIdentity, PngIconOnTileWithBadge) {
  auto png = solid_png(10, 10, 1, 0, 0);
  // The 10 x 10 source is enlarged to 36 x 36, which blends its border with the tile. The samples
  // therefore sit one pixel inside the edge, at 15, and one pixel outside it, at 13.
  IconImage img = render_icon(&png, std::nullopt, 64);
  // The 36 x 36 inner square sits at 14..49 (its outermost pixels blend with the tile).
  EXPECT_TRUE(near(at(img, 15, 15), {255, 0, 0, 255}));
  EXPECT_TRUE(near(at(img, 38, 30), {255, 0, 0, 255}));
  EXPECT_FALSE(near(at(img, 13, 30), {255, 0, 0, 255}));
  // Tile background around it, transparent corner, purple badge at the lower right.
  Px tile = at(img, 8, 32);
  EXPECT_EQ(tile[3], 255);
  EXPECT_GT(tile[0], 220);
  EXPECT_EQ(at(img, 0, 0)[3], 0);
  Px badge = at(img, 53, 53);
  EXPECT_EQ(badge[3], 255);
  EXPECT_GT(badge[2], badge[1] + 60);  // purple: blue well above green
  // At 32 pixels the inner square is 18 wide, at 7..24.
  IconImage small = render_icon(&png, std::nullopt, 32);
  // Half the size halves the geometry: (8, 8) is one pixel inside the square that starts at 7, and
  // column 6 is the first one outside.
  EXPECT_TRUE(near(at(small, 8, 8), {255, 0, 0, 255}));
  EXPECT_FALSE(near(at(small, 6, 12), {255, 0, 0, 255}));
}

TEST(ChromeIdentity, SvgIconScaledToItsLongerSideAndCentred) {
  std::string svg = R"~(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100">)~"
                    R"~(<rect width="200" height="100" fill="#0000ff"/></svg>)~";
  std::vector<uint8_t> bytes(svg.begin(), svg.end());
  // The longer side sets the scale: 36 / 200 = 0.18, so 100 becomes 18. The 18 rows left over are
  // split evenly, which puts the top at 14 + 9 = 23 and the last row at 40.
  IconImage img = render_icon(&bytes, std::nullopt, 64);
  // 36 x 18, centred in the inner square: x 14..49, y 23..40.
  EXPECT_TRUE(near(at(img, 14, 23), {0, 0, 255, 255}));
  EXPECT_TRUE(near(at(img, 30, 40), {0, 0, 255, 255}));
  // Rows 21 and 42 lie two pixels beyond the picture. The wide tolerance demands a clear
  // difference from blue, so a picture that is stretched or off centre fails.
  EXPECT_FALSE(near(at(img, 30, 21), {0, 0, 255, 255}, 60));
  EXPECT_FALSE(near(at(img, 30, 42), {0, 0, 255, 255}, 60));
  // An external reference is not followed: the document still renders, the image does not.
  std::string ext =
      R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )~"
      R"~(width="10" height="10"><image width="10" height="10" xlink:href="file:///etc/passwd"/></svg>)~";
  std::vector<uint8_t> ext_bytes(ext.begin(), ext.end());
  IconImage e = render_icon(&ext_bytes, std::nullopt, 64);
  EXPECT_EQ(at(e, 32, 32)[3], 255);
}

TEST(ChromeIdentity, WindowIconIsStraightAlpha) {
  IconImage pre = render_icon(nullptr, std::nullopt, 32);
  IconImage straight = window_icon(nullptr, std::nullopt, 32);
  int partial = 0;
  for (size_t i = 0; i < pre.rgba.size(); i += 4) {
    const int a = pre.rgba[i + 3];
    ASSERT_EQ(straight.rgba[i + 3], a);
    for (int c = 0; c < 3; ++c) {
      // Alpha 0 has no colour to recover and would divide by zero, so 0 is expected. The cap at
      // 255 covers a colour that rounding left slightly above its alpha.
      const int expected =
          a == 0 ? 0 : std::min(255, static_cast<int>(pre.rgba[i + c] * 255.0 / a + 0.5));
      ASSERT_EQ(straight.rgba[i + c], expected);
    }
    if (a > 0 && a < 255) ++partial;
  }
  EXPECT_GT(partial, 0);  // the rounded corners are anti-aliased
  auto data = net_wm_icon(nullptr, std::nullopt);
  // The property is a run of images, each a width, a height and then one word per pixel: 2 + 1024
  // + 2 + 4096 = 5124 words. The second width thus sits at index 1026.
  ASSERT_EQ(data.size(), 2 + 32 * 32 + 2 + 64 * 64u);
  EXPECT_EQ(data[0], 32u);
  EXPECT_EQ(data[2 + 32 * 32], 64u);
  const uint8_t* p = &straight.rgba[(16 * 32 + 16) * 4];
  // Each word holds alpha in the top byte, then red, green and blue. Pixel (16, 16) is number 528
  // in its image, so it is word 530 here and byte 2112 in the RGBA buffer.
  EXPECT_EQ(data[2 + 16 * 32 + 16],
            uint32_t{p[3]} << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
  auto png64 = icon_png(nullptr, std::nullopt, 64);
  ASSERT_GT(png64.size(), 24u);
  EXPECT_EQ(png64[1], 'P');
}

// Returns what the command prints on standard output. A command that cannot start gives an empty
// string and the exit status is dropped, so callers judge by the text alone.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(ChromeIdentity, PropertiesReadBackWithXprop) {
  const char* display = testing::test_display();
  if (!display) GTEST_SKIP() << "no test display (TARNHOLLOW_TEST_DISPLAY)";
  ::setenv("DISPLAY", display, 1);  // for xprop
  Display* dpy = XOpenDisplay(display);
  ASSERT_NE(dpy, nullptr);
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
  // The non-ASCII letter in the title checks that the name survives as UTF-8. The window is never
  // mapped; its properties can be read without that.
  set_window_identity(dpy, w, "Lab \u00e9", net_wm_icon(nullptr, std::nullopt),
                      wm_class_name(false, 1));
  // Xlib buffers requests, and xprop asks the server over a connection of its own. Without this
  // round trip it could run before the window and its properties exist there.
  XSync(dpy, False);
  const std::string id = std::to_string(w);
  // WM_CLASS holds two strings, the instance name and then the class name; the output is matched
  // with both in that order.
  std::string cls = run("xprop -id " + id + " WM_CLASS");
  EXPECT_NE(cls.find("\"tarnhollow-session\", \"org.tarnhollow.session.desktop\""),
            std::string::npos)
      << cls;
  std::string name = run("xprop -id " + id + " _NET_WM_NAME");
  EXPECT_NE(name.find("Lab \u00e9"), std::string::npos) << name;
  std::string icon = run("xprop -id " + id + " _NET_WM_ICON");
  EXPECT_NE(icon.find("_NET_WM_ICON(CARDINAL)"), std::string::npos);
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos);
  EXPECT_NE(icon.find("Icon (64 x 64)"), std::string::npos);
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}

TEST(ChromeKeyboard, LayoutTable) {
  // The group picks the same position in both comma-separated lists: "us,br" with ",abnt2" and
  // group 1 is br with abnt2, 0x416. A group past the end, such as 7, gives 0x409, and an unknown
  // variant gives its layout's plain id, as pt with "unknown" gives 0x816.
  struct Case {
    const char* layouts;
    const char* variants;
    int group;
    uint32_t id;
  } cases[] = {
      {"br", "abnt2", 0, 0x416},      {"br", "", 0, 0x416},
      {"us", "", 0, 0x409},           {"us", "intl", 0, 0x20409},
      {"us,br", ",abnt2", 1, 0x416},  {"br,us", "abnt2,", 1, 0x409},
      {"pt", "", 0, 0x816},           {"gb", "", 0, 0x809},
      {"us", "dvorak", 0, 0x10409},   {"xx", "", 0, 0x409},
      {"pt", "unknown", 0, 0x816},    {"", "", 0, 0x409},
      {"us,br", ",abnt2", 7, 0x409},  {"ru", "", 0, 0x419},
      {"us,ru", ",", 1, 0x419},       {"ru", "phonetic", 0, 0x20419},
      {"jp", "", 0, 0x411},           {"ara", "", 0, 0x401},
      {"ara", "azerty", 0, 0x20401},  {"ch", "", 0, 0x807},
      {"ch", "fr", 0, 0x100C},        {"ch", "de_nodeadkeys", 0, 0x807},
      {"be", "", 0, 0x80C},           {"de", "", 0, 0x407},
      {"de", "nodeadkeys", 0, 0x407}, {"fr", "", 0, 0x40C},
      {"fr", "oss", 0, 0x40C},        {"es", "", 0, 0x40A},
      {"latam", "", 0, 0x80A},        {"it", "", 0, 0x410},
      {"gb", "extd", 0, 0x452},       {"us", "altgr-intl", 0, 0x20409},
      {"us", "colemak", 0, 0x409},    {"ca", "multix", 0, 0x11009},
      {"gr", "", 0, 0x408},           {"il", "", 0, 0x40D},
      {"kr", "", 0, 0x412},           {"cz", "qwerty", 0, 0x10405},
      {"ua", "", 0, 0x422},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keyboard_layout_id(c.layouts, c.variants, c.group), c.id)
        << c.layouts << " " << c.variants << " " << c.group;
  // A layout the table does not know is told apart from one it maps to the default.
  EXPECT_EQ(layout_entry("us", ""), 0x409u);
  EXPECT_EQ(layout_entry("xx", ""), std::nullopt);
  // A variant known for another layout does not rescue an unknown one: intl has its own id under
  // us, but under xx there is still no entry.
  EXPECT_EQ(layout_entry("xx", "intl"), std::nullopt);
}

// The layout as setxkbmap sets it, and the active group as a layout switch leaves it. The
// keyboard of the shared display is changed, so other tests that type wait.
TEST(ChromeKeyboard, FollowsSetxkbmapAndTheActiveGroup) {
  const char* display = testing::test_display();
  if (!display) GTEST_SKIP() << "no test display (TARNHOLLOW_TEST_DISPLAY)";
  // The shell prints a path or name for a command it finds and nothing otherwise, so empty output
  // means it is not installed.
  if (run("command -v setxkbmap").empty()) GTEST_SKIP() << "setxkbmap missing";
  // Held until the test returns, so the final restoring of the keymap is covered too.
  testing::DisplayLock lock(testing::kDisplayKeyboard, display);
  ::setenv("DISPLAY", display, 1);
  // Held open throughout: Xvfb resets, keymap included, when its last client leaves.
  Display* dpy = XOpenDisplay(display);
  ASSERT_NE(dpy, nullptr);
  struct Case {
    const char* args;
    int group;
    uint32_t id;
  } cases[] = {{"br abnt2", 0, 0x416},
               {"-layout us -variant intl", 0, 0x20409},
               {"pt", 0, 0x816},
               {"gb", 0, 0x809},
               {"-layout us,br -variant ,abnt2", 1, 0x416},
               {"-layout br,pt -variant abnt2,", 1, 0x816},
               {"us", 0, 0x409}};
  for (const auto& c : cases) {
    ASSERT_EQ(std::system(("setxkbmap " + std::string(c.args)).c_str()), 0) << c.args;
    // The group is locked after setxkbmap has loaded the keymap that defines it, and the XSync
    // after it makes sure the server has it before the layout is read.
    XkbLockGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(c.group));
    XSync(dpy, False);
    // No id in the table is 0, so a call that returns nothing fails the comparison instead of
    // passing by chance.
    EXPECT_EQ(sync_keyboard_layout().value_or(0), c.id) << c.args << " group " << c.group;
  }
  // A read begun ahead is the next sync's, and only its: the sync after it reads anew.
  ASSERT_EQ(std::system("setxkbmap br abnt2"), 0);
  XSync(dpy, False);
  // Started while the keymap is br, so the next sync gives 0x416. The later switch to gb has no
  // read begun ahead; getting 0x809 there shows that the earlier result was used up.
  begin_keyboard_layout_read();
  EXPECT_EQ(sync_keyboard_layout().value_or(0), 0x416u);
  ASSERT_EQ(std::system("setxkbmap gb"), 0);
  XSync(dpy, False);
  EXPECT_EQ(sync_keyboard_layout().value_or(0), 0x809u);
  // Leaves the shared display on us, first group, for whoever types next. Closing the connection
  // sends the group request still in Xlib's buffer.
  ASSERT_EQ(std::system("setxkbmap us"), 0);
  XkbLockGroup(dpy, XkbUseCoreKbd, 0);
  XCloseDisplay(dpy);
}

TEST(ChromeKeyboard, WithoutXTheDefault) {
  const char* saved = std::getenv("DISPLAY");
  // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards saved is
  // just tested for null, which tells an unset variable from an empty one.
  std::string keep = saved ? saved : "";
  setenv("DISPLAY", ":987654", 1);
  EXPECT_EQ(sync_keyboard_layout().value_or(0), 0x409u);
  if (saved)
    setenv("DISPLAY", keep.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

// The toolbar host against the recording library.
struct Recorder {
  // The handle is never closed, so the library and the three function pointers stay valid for the
  // rest of the process. The constructor does not stop on a failed load; a test has to check the
  // handle before calling through the pointers.
  void* handle;
  void (*take)(char*, size_t);
  void (*set_attach)(int32_t);
  void (*press)(uint32_t);
  Recorder() {
    // The dynamic loader keeps one copy of a library per file, so this handle and a host that
    // loads the same path share one log, one callback and one attach result.
    handle = dlopen(TARNHOLLOW_BAR_RECORDER_DIR "/libtarnhollow-bar.so", RTLD_NOW | RTLD_LOCAL);
    take = reinterpret_cast<decltype(take)>(dlsym(handle, "thbar_test_take_log"));
    set_attach =
        reinterpret_cast<decltype(set_attach)>(dlsym(handle, "thbar_test_set_attach_result"));
    press = reinterpret_cast<decltype(press)>(dlsym(handle, "thbar_test_press"));
  }
  // Taking the log also clears it, so each call gives the lines since the previous one. Text
  // beyond 65535 bytes is cut off and lost, as the library empties its log whatever fitted.
  std::string log() {
    static char buf[65536];
    take(buf, sizeof buf);
    return buf;
  }
};

TEST(ChromeToolbarHost, MountViewResizeActionsAndDetach) {
  Recorder rec;
  ASSERT_NE(rec.handle, nullptr);
  // Throws away lines an earlier test in this process may have left, since the comparisons below
  // are exact.
  rec.log();
  BarView view{"Lab", std::nullopt, api::AccessKind::Desktop, true, BarMode::FullScreenMode};
  auto bar = Toolbar::mount(TARNHOLLOW_BAR_RECORDER_DIR, 4242, 1920, 48, Language::En, view);
  ASSERT_TRUE(bar) << bar.error().message();
  // Mounting must attach first, then send the icon, then the view. The recorder writes the line
  // breaks between labels as vertical bars, which keeps each call on one line.
  EXPECT_EQ(rec.log(),
            "attach 4242 1920 48 0\n"
            "icon png=1 64x64\n"
            "view title=Lab status= mode=1 codes=2,1,3 labels=Minimize|Exit full screen|Close\n");
  // Unchanged view: no call. A notice in Portuguese: mode 3, no buttons, the text as status.
  (*bar)->push_view(view);
  EXPECT_EQ(rec.log(), "");
  (*bar)->set_status("Não foi possível reconectar.");
  view.mode = BarMode::NoticeMode;
  (*bar)->push_view(view);
  EXPECT_EQ(
      rec.log(),
      "view title=Lab status=N\\u00e3o foi poss\\u00edvel reconectar. mode=3 codes= labels=\n");
  // Placement drives resize only on a real change of size.
  BarWindow win{true, false, 0, 0, 1280, 1.0};
  // The bar was mounted 1920 wide and the window is now 1280, so the placement asks for a resize.
  // The steps only describe it: the library hears of it through the resize call below.
  auto steps = place_bar((*bar)->slide(), (*bar)->placement(), (*bar)->shown(), win, 0);
  ASSERT_TRUE(steps.resize);
  (*bar)->resize(steps.resize->first, steps.resize->second);
  EXPECT_EQ(rec.log(), "resize 1280 48\n");
  // Buttons: close three times between two wake-ups is one close; pointer over and out. Each
  // report the host takes wakes the window's loop; other codes do not.
  static std::atomic<int> wakes{0};
  // The counter is static so that this lambda can reach it without a capture.
  Toolbar::set_waker([] { ++wakes; });
  rec.press(3);
  rec.press(3);
  rec.press(3);
  rec.press(2);
  rec.press(7);
  // Three presses of 3 and one of 2 are counted singly, and 7 adds nothing. The pending actions
  // are a set of bits by code instead, so the three closes merge: 8 + 4 = 12.
  EXPECT_EQ(wakes.load(), 4);
  EXPECT_EQ(Toolbar::take_pending_actions(), (1u << 3) | (1u << 2));
  // Taking the actions clears them, so a press is acted on once.
  EXPECT_EQ(Toolbar::take_pending_actions(), 0u);
  rec.press(10);
  EXPECT_TRUE(Toolbar::pointer_over_bar());
  rec.press(11);
  EXPECT_FALSE(Toolbar::pointer_over_bar());
  // Codes 10 and 11 each wake the loop as well: 4 + 2 = 6.
  EXPECT_EQ(wakes.load(), 6);
  Toolbar::set_waker(nullptr);
  // The window's flags: a reconnection pins mode 2 with a single close button.
  BarAutoHide hide;
  hide.full_screen = true;
  hide.shown = false;
  (*bar)->set_status("");
  EXPECT_TRUE(sync_bar_view(view, false, true, true, hide, bar->get()));
  EXPECT_EQ(view.mode, BarMode::ReconnectingMode);
  EXPECT_FALSE(view.revealed);
  EXPECT_EQ(rec.log(), "view title=Lab status= mode=2 codes=3 labels=Close\n");
  // The same flags again change nothing, so the result is false and no view is sent. The exact
  // "detach" log below proves the second part, as a repeated view line would show up in it.
  EXPECT_FALSE(sync_bar_view(view, false, true, true, hide, bar->get()));
  bar->reset();
  EXPECT_EQ(rec.log(), "detach\n");
}

TEST(ChromeToolbarHost, MountFailuresGiveTheirTexts) {
  BarView view{"Lab", std::nullopt, std::nullopt, true, BarMode::WindowedMode};
  auto missing = Toolbar::mount("/nonexistent", 1, 10, 10, Language::En, view);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "/nonexistent/libtarnhollow-bar.so não carregou");
  auto relative = Toolbar::mount("relative", 1, 10, 10, Language::En, view);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "relative/libtarnhollow-bar.so não carregou");
  // This library loads but lacks thbar_view, so the error names the missing function and not the
  // file.
  auto noview = Toolbar::mount(TARNHOLLOW_BAR_NOVIEW_DIR, 1, 10, 10, Language::En, view);
  ASSERT_FALSE(noview);
  EXPECT_EQ(noview.error().message(), "thbar_view ausente");

  Recorder rec;
  rec.log();
  // The result is a global of the shared library and outlasts this object. It goes back to 0 right
  // after the mount, before an assertion can end the test and leave later mounts refused.
  rec.set_attach(5);
  auto refused = Toolbar::mount(TARNHOLLOW_BAR_RECORDER_DIR, 7, 0, -3, Language::En, view);
  rec.set_attach(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "thbar_attach: 0x00000005");
  // Width 0 and height -3 reach the library as 1 and 1. A refused attach is still followed by a
  // detach, and neither icon nor view is sent in between.
  EXPECT_EQ(rec.log(), "attach 7 1 1 0\ndetach\n");
}

}  // namespace
}  // namespace tarnhollow::session_rdp::chrome
