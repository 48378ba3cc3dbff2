// The window and the program on the real catalog library, against the identity provider and
// service peers: the sign-in through the test browser, a favourite, a workspace switch and a
// desktop access opened with a typed credential (recorded by the session stand-in beside this
// program), then the smoke run of the installed program signed in and signed out.
// The keyring helpers pull in glib, whose "signals" member the Qt keyword macro would break.
#include "platform/tests/keyring_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFrame>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/catalog_window.hpp"
#include "app/tests/wait_events.hpp"
#include "base/json.hpp"
#include "core/vault.hpp"
#include "tests/support/node_peer.hpp"
#include "tests/support/peer_control.hpp"

namespace tarnhollow::app::test {
namespace {

namespace fs = std::filesystem;
namespace th = tarnhollow;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Smoke {
  int code = -1;
  std::string out, err;
};

// The installed program (the real library beside it), run to its end.
Smoke smoke() {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  p.setProcessEnvironment(env);
  p.start(TARNHOLLOW_APP_PROGRAM, {"--smoke"});
  Smoke s;
  if (!p.waitForStarted(10000) || !p.waitForFinished(120000)) return s;
  s.out = p.readAllStandardOutput().toStdString();
  s.err = p.readAllStandardError().toStdString();
  s.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return s;
}

QFrame* card(QWidget* window, const QString& id) {
  for (auto* c : window->findChildren<QFrame*>("accessCard"))
    if (c->property("tag").toString() == id && c->isVisible()) return c;
  return nullptr;
}

bool requested(th::testing::NodePeer& service, const std::string& method, const std::string& path) {
  auto requests = th::json::parse(
      th::testing::control_peer(service.base_url(), "GET", "/__control/requests", ""));
  if (!requests) return false;
  for (const auto& r : requests->as_array())
    if (r.find("method")->as_string() == method && r.find("path")->as_string() == path) return true;
  return false;
}

TEST(RealRun, SignInStarSwitchOpenTypedDesktopAndSmoke) {
  TH_REQUIRE_KEYRING();
  th::test::KeyringTestLock keyring;
  ASSERT_TRUE(th::vault::clear());
  th::testing::NodePeer idp("tests/peers/idp.mjs");
  const std::string issuer = idp.base_url() + "/realms/tarnhollow";
  th::testing::NodePeer service("tests/peers/service.mjs", {"--issuer", issuer, "--fixture",
                                                            std::string(TARNHOLLOW_SOURCE_DIR) +
                                                                "/app/tests/real/service.json"});
  const fs::path data = std::getenv("XDG_DATA_HOME");
  const fs::path session = data / "session";
  fs::create_directories(session);
  ::setenv("TARNHOLLOW_API_URL", service.base_url().c_str(), 1);
  ::setenv("TARNHOLLOW_ISSUER", issuer.c_str(), 1);
  ::setenv("BROWSER", (std::string(TARNHOLLOW_SOURCE_DIR) + "/tests/peers/test-browser.sh").c_str(),
           1);
  ::setenv("TARNHOLLOW_TEST_BROWSER_LOG", (data / "browser.log").c_str(), 1);
  ::setenv("TH_SESSION_DIR", session.c_str(), 1);

  // Nothing saved: the smoke run ends signed out.
  Smoke out = smoke();
  EXPECT_EQ(out.code, 1) << out.err;
  EXPECT_EQ(out.out, "sem login\n");

  auto window = std::make_unique<CatalogWindow>(std::nullopt, false);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  QPushButton* login = nullptr;
  ASSERT_TRUE(wait_until([&] {
    login = window->findChild<QPushButton*>("stateButton");
    return login && login->isVisible();
  }));
  QTest::mouseClick(login, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return card(window.get(), "desk-01") != nullptr; }))
      << read_file(data / "browser.log");

  QDir().mkpath(TARNHOLLOW_TEST_OUTPUT);
  window->grab().save(QString(TARNHOLLOW_TEST_OUTPUT) + "/real-catalog.png");

  // The star: the service records the favourite.
  auto* star = card(window.get(), "desk-01")->findChild<QToolButton*>("starButton");
  ASSERT_NE(star, nullptr);
  EXPECT_FALSE(star->property("favorite").toBool());
  QTest::mouseClick(star, Qt::LeftButton);
  EXPECT_TRUE(wait_until([&] {
    return requested(service, "POST", "/api/v1/workspaces/acme/connections/desk-01/favorite");
  }));
  EXPECT_TRUE(wait_until([&] {
    auto* c = card(window.get(), "desk-01");
    auto* s = c ? c->findChild<QToolButton*>("starButton") : nullptr;
    return s && s->property("favorite").toBool();
  }));

  // The switch, through the account panel.
  QTest::mouseClick(window->findChild<QToolButton*>("accountButton"), Qt::LeftButton);
  QPushButton* switch_button = nullptr;
  ASSERT_TRUE(wait_until([&] {
    switch_button = window->findChild<QPushButton*>("switchButton");
    return switch_button && switch_button->isVisible();
  }));
  QTest::mouseClick(switch_button, Qt::LeftButton);
  QListWidget* results = nullptr;
  int row = -1;
  ASSERT_TRUE(wait_until([&] {
    results = window->findChild<QListWidget*>("resultsList");
    if (!results || !results->isVisible()) return false;
    for (int i = 0; i < results->count(); ++i)
      if (results->item(i)->toolTip().contains("beta-labs_2")) row = i;
    return row >= 0;
  }));
  QTest::mouseClick(results->viewport(), Qt::LeftButton, {},
                    results->visualItemRect(results->item(row)).center());
  ASSERT_TRUE(wait_until([&] { return card(window.get(), "desk-b") != nullptr; }));
  EXPECT_TRUE(requested(service, "GET", "/api/v1/workspaces/beta-labs_2/catalog"));
  EXPECT_EQ(card(window.get(), "desk-01"), nullptr);

  // The desktop access without a saved credential: typed in the dialog, then launched.
  std::ofstream(session / "reply") << "{\"logon\":\"ok\"}\n";
  QTest::mouseClick(card(window.get(), "desk-b"), Qt::LeftButton);
  QLineEdit* user = nullptr;
  ASSERT_TRUE(wait_until([&] {
    user = window->findChild<QLineEdit*>("usernameBox");
    return user && user->isVisible() && user->isEnabled();
  }));
  auto* password = window->findChild<QLineEdit*>("passwordBox");
  user->setFocus();
  QTest::keyClicks(user, "bia");
  password->setFocus();
  QTest::keyClicks(password, "s3gredo");
  auto* submit = window->findChild<QPushButton*>("connectSubmit");
  ASSERT_TRUE(wait_until([&] { return submit->isEnabled(); }));
  QTest::mouseClick(submit, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return fs::exists(session / "stdin"); }));
  auto opening = th::json::parse(read_file(session / "stdin"));
  ASSERT_TRUE(opening) << read_file(session / "stdin");
  EXPECT_EQ(opening->find("kind")->as_string(), "rdp");
  EXPECT_EQ(opening->find("name")->as_string(), "Laboratório");
  ASSERT_NE(opening->find("username"), nullptr) << read_file(session / "stdin");
  EXPECT_EQ(opening->find("username")->as_string(), "bia");
  EXPECT_EQ(opening->find("password")->as_string(), "s3gredo");
  EXPECT_EQ(opening->find("credentialId"), nullptr);
  // The dialog goes once the launch has been handed over.
  EXPECT_TRUE(wait_until([&] {
    auto* d = window->findChild<QDialog*>("connectDialog");
    return !d || !d->isVisible();
  }));

  window->close();
  window.reset();
  // The typed password went to the session program only: no file of the data folder keeps it.
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_regular_file() && e.path().parent_path() != session) {
      EXPECT_EQ(read_file(e.path()).find("s3gredo"), std::string::npos) << e.path();
    }
  }

  // The installed program restores the saved session: ready with the workspace's one access.
  out = smoke();
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_THAT(out.out, ::testing::MatchesRegex("ready [0-9]+ ms 1 acessos\n"));
  (void)th::vault::clear();
}

}  // namespace
}  // namespace tarnhollow::app::test
