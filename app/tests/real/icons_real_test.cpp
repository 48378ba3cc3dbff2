// The window on the real catalog library with a catalog whose accesses all carry icons, half
// SVG and half PNG, served by the service peer: every card ends with its icon without the
// catalog being rebuilt per icon, the search box keeps every key typed while snapshots pour
// in, the two hostile icons are refused with their WARN lines, and the process stays far
// below the gigabytes this once took.
#include "app/tests/real/real_catalog.hpp"

#include <gtest/gtest.h>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "app/catalog_window.hpp"
#include "app/icon_tile.hpp"
#include "app/tests/cards.hpp"
#include "app/tests/wait_events.hpp"
#include "tests/support/hostile_icons.hpp"

namespace tarnhollow::app::test {
namespace {

namespace fs = std::filesystem;
namespace th = tarnhollow;

constexpr int kAccesses = 300;

// Three hundred icons decoded under the sanitizers on a busy machine: two minutes unless said.
bool wait_long(const std::function<bool()>& done, int timeout_ms = 120000) {
  return tarnhollow::app::test::wait_until(done, std::chrono::milliseconds(timeout_ms));
}

std::string png_base64(QColor color) {
  QImage image(48, 48, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toBase64().toStdString();
}

std::string json_text(const std::vector<uint8_t>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
      .toBase64()
      .toStdString();
}

// Accesses "acc-NNN": the even ones with an SVG icon, the odd ones with a PNG, a third of
// them favourites (drawn twice), named so that "recursos" finds a part of them; and two with
// hostile icons.
std::string fixture() {
  std::string items, icons;
  auto access = [&](const std::string& id, const std::string& name, bool favorite) {
    if (!items.empty()) items += ",";
    items += "{\"id\":\"" + id + "\",\"name\":\"" + name +
             "\",\"type\":\"rdp\",\"online\":true,\"favorite\":" + (favorite ? "true" : "false") +
             ",\"iconUrl\":\"/api/v1/workspaces/acme/connections/" + id +
             "/icon\",\"platform\":\"windows\",\"category\":{\"id\":\"cat-" +
             std::to_string(id.back() % 5) + "\",\"name\":\"Grupo\",\"position\":1}}";
  };
  auto icon = [&](const std::string& id, const std::string& type, const std::string& base64) {
    if (!icons.empty()) icons += ",";
    icons += "\"acme/" + id + "\":{\"contentType\":\"" + type + "\",\"base64\":\"" + base64 + "\"}";
  };
  for (int i = 0; i < kAccesses; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "acc-%03d", i);
    access(id, (i % 4 == 0 ? "Recursos " : "Acesso ") + std::to_string(i), i % 3 == 0);
    const QColor color = QColor::fromHsv((i * 37) % 360, 200, 220);
    if (i % 2 == 0) {
      const std::string svg =
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"24\">"
          "<rect width=\"32\" height=\"24\" fill=\"" +
          color.name().toStdString() + "\"/></svg>";
      icon(id, "image/svg+xml", json_text({svg.begin(), svg.end()}));
    } else {
      icon(id, "image/png", png_base64(color));
    }
  }
  access("bad-svg", "Hostil SVG", false);
  icon("bad-svg", "image/svg+xml", json_text(th::testing::entity_svg()));
  access("bad-png", "Hostil PNG", false);
  icon("bad-png", "image/png", json_text(th::testing::png_declaring(20000, 20000)));
  return "{\"context\":{\"user\":{\"name\":\"Ana Souza\",\"email\":\"ana@example.com\"},"
         "\"organizations\":[{\"alias\":\"acme\",\"name\":\"Acme\",\"workspaceProvisioned\":true}]}"
         ","
         "\"catalogs\":{\"acme\":[" +
         items + "]},\"icons\":{" + icons + "},\"credentials\":{\"acme\":[]}}";
}

// The window on the real library, signed in to the service peer with the catalog above, its
// first cards drawn while the icons are still arriving.
class RealIcons : public RealCatalog {
 protected:
  void SetUp() override {
    TH_REQUIRE_KEYRING();
    ASSERT_NO_FATAL_FAILURE(start_service(fixture()));
    ASSERT_NO_FATAL_FAILURE(open_window());
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ASSERT_NO_FATAL_FAILURE(sign_in(std::chrono::minutes(2)));
    // The sign-in went through the browser: the window asks to be active again.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }
};

#ifndef TARNHOLLOW_ON_X_DISPLAY

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

TEST_F(RealIcons, EveryCardGetsItsIconTypingKeepsEveryKeyAndHostileIconsAreRefused) {
  // Typing while icon snapshots arrive, each key once a snapshot has been drawn after the one
  // before (its echo or an icon's, which may still carry the older text): every key goes to the
  // focused box, which keeps every character.
  auto* box = window->findChild<QLineEdit*>("searchBox");
  box->setFocus(Qt::ShortcutFocusReason);
  ASSERT_TRUE(wait_long([&] { return box->hasFocus(); }, 10000));
  const int builds_before_typing = window->content_builds();
  for (char c : std::string("recursos")) {
    // Sent where the focus is, as a keyboard would: a window that took the focus would get it.
    QWidget* target = QApplication::focusWidget();
    ASSERT_EQ(target, box) << "focus lost before '" << c << "'";
    const std::optional<catalog::Snapshot> before = window->last_snapshot();
    QTest::keyClick(target, c);
    ASSERT_TRUE(wait_long([&] { return window->last_snapshot() != before; }, 30000))
        << "no snapshot drawn after '" << c << "'; " << shown();
  }
  EXPECT_EQ(box->text(), "recursos");
  EXPECT_TRUE(box->hasFocus());
  ASSERT_TRUE(wait_long(
      [&] { return window->last_snapshot() && window->last_snapshot()->search == "recursos"; }));
  EXPECT_EQ(box->text(), "recursos");
  // Every card of the catalog, met on a walk through it: its section's box and its access, and
  // whether it shows its picture (a hostile icon: its kind glyph).
  std::map<QString, bool> seen;
  auto walk = [&] {
    seen.clear();
    walk_cards(window.get(), "accessCard", [&](QFrame* card) {
      const QString id = card->property("tag").toString();
      auto* tile = card->findChild<IconTile*>("iconTile");
      seen[QString::number(reinterpret_cast<quintptr>(card->parentWidget())) + "/" + id] =
          id.startsWith("bad-") ? tile->property("glyph") == "computer-symbolic"
                                : tile->shows_picture();
    });
  };
  EXPECT_TRUE(wait_long([&] {
    walk();
    return seen.size() == size_t{kAccesses / 4 + (kAccesses / 12)};  // with favourites
  }));

  // Back to the whole catalog: every card ends with its picture, the hostile ones with their
  // kind glyph, without one rebuild per icon.
  for (int i = 0; i < 8; ++i) QTest::keyClick(box, Qt::Key_Backspace);
  std::set<QString> missing;
  ASSERT_TRUE(wait_long([&] {
    if (window->last_snapshot()->search != "") return false;
    if (window->icons_pending() != 0) return false;
    walk();
    missing.clear();
    for (const auto& [card, drawn] : seen)
      if (!drawn) missing.insert(card);
    return seen.size() == size_t{kAccesses + 2 + kAccesses / 3} && missing.empty();
  })) << missing.size()
      << " cards without their icon (or, hostile, without their kind glyph)";
  // Typing rebuilt the catalog per key at most; the icons added none of their own.
  EXPECT_LE(window->content_builds() - builds_before_typing, 8 + 8);

  // Each hostile icon: one WARN line of the library.
  const std::string log = read_file(data.path().toStdString() + "/tarnhollow/tarnhollow.log");
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" WARN tarnhollow_catalog_ffi::runtime: ícone recusado: "), 2u) << log;
  EXPECT_EQ(count("SVG com declaração de tipo ou de entidade"), 1u) << log;
  EXPECT_EQ(count("imagem de 20000x20000 pixels"), 1u) << log;

  // The memory bound: generous for the sanitizer build, far below the gigabytes a rebuild per
  // icon took.
  const int64_t kib = resident_kib();
  EXPECT_GT(kib, 0);
  EXPECT_LT(kib, 1200 * 1024) << kib / 1024 << " MB resident";
}

#else

// On a real X server with a window manager: the keys come from the server's own keyboard
// (xdotool), go wherever the server's focus is, and arrive at 40 ms a key while icon
// snapshots pour in. A window of the program that took the focus even for a moment would
// swallow a key.
TEST_F(RealIcons, TypedKeysAllReachTheSearchBoxWhileIconsArrive) {
  auto* box = window->findChild<QLineEdit*>("searchBox");
  QProcess xdotool;
  // Ctrl+F puts the focus into the box, as the person would.
  xdotool.start("xdotool", {"key", "--clearmodifiers", "ctrl+f"});
  ASSERT_TRUE(wait_long([&] { return xdotool.state() == QProcess::NotRunning; }, 30000));
  ASSERT_TRUE(wait_long([&] { return box->hasFocus(); }, 30000));
  const bool icons_still_arriving = window->icons_pending() > 0 || [&] {
    for (const auto& section : window->last_snapshot()->sections)
      for (const auto& item : section.items)
        if (!item.icon) return true;
    return false;
  }();
  xdotool.start("xdotool", {"type", "--delay", "40", "recursos"});
  ASSERT_TRUE(wait_long([&] { return xdotool.state() == QProcess::NotRunning; }, 60000));
  EXPECT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();
  // The server has sent every key; the window reads what is still queued.
  EXPECT_TRUE(wait_long([&] { return box->text().size() >= 8; }, 30000));
  EXPECT_EQ(box->text(), "recursos");
  EXPECT_TRUE(box->hasFocus());
  ASSERT_TRUE(wait_long([&] {
    return window->last_snapshot() && window->last_snapshot()->search == "recursos";
  })) << shown();
  EXPECT_EQ(box->text(), "recursos");
  // Not a claim about this run's timing, only a note when the catalog was quicker than the keys.
  if (!icons_still_arriving) std::printf("note: every icon had arrived before the typing\n");
  // The process ends with no icon worker still starting: the leak checker that runs at exit
  // stops every thread, and one caught while it is being created makes it fail.
  EXPECT_TRUE(wait_long([&] { return window->icons_pending() == 0; }, 60000)) << shown();
}

#endif

}  // namespace
}  // namespace tarnhollow::app::test
