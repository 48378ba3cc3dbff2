// The window on the real catalog library against the identity provider and service peers: a
// keyring and a data folder of the test's own, the service serving the test's catalog, and the
// sign-in through the browser stand-in.
#pragma once

// The keyring helpers pull in glib, whose "signals" member the Qt keyword macro would break.
#include "platform/tests/keyring_support.hpp"

#include <gtest/gtest.h>
#include <QFrame>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/catalog_window.hpp"
#include "app/content_area.hpp"
#include "app/tests/wait_events.hpp"
#include "core/vault.hpp"
#include "tests/support/node_peer.hpp"

namespace tarnhollow::app::test {

class RealCatalog : public ::testing::Test {
 protected:
  // Empties the vault and starts the peers, the service with `catalog` (its fixture, JSON); the
  // program finds them, and the browser stand-in, through its environment.
  void start_service(const std::string& catalog) {
    keyring = std::make_unique<tarnhollow::test::KeyringTestLock>();
    ASSERT_TRUE(tarnhollow::vault::clear());
    // A data folder of its own: the state and the shared log of this run only.
    ASSERT_TRUE(data.isValid());
    ::setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    const std::filesystem::path fixture_path = data.path().toStdString() + "/service.json";
    std::ofstream(fixture_path) << catalog;
    idp = std::make_unique<tarnhollow::testing::NodePeer>("tests/peers/idp.mjs");
    const std::string issuer = idp->base_url() + "/realms/tarnhollow";
    service = std::make_unique<tarnhollow::testing::NodePeer>(
        "tests/peers/service.mjs",
        std::vector<std::string>{"--issuer", issuer, "--fixture", fixture_path.string()});
    ::setenv("TARNHOLLOW_API_URL", service->base_url().c_str(), 1);
    ::setenv("TARNHOLLOW_ISSUER", issuer.c_str(), 1);
    ::setenv("BROWSER",
             (std::string(TARNHOLLOW_SOURCE_DIR) + "/tests/peers/test-browser.sh").c_str(), 1);
  }
  // A new window, shown.
  void open_window() {
    window = std::make_unique<CatalogWindow>(std::nullopt, false);
    window->show();
  }
  // Clicks the window's sign-in button and waits for the first cards: the browser stand-in
  // signs in with the identity provider.
  void sign_in(std::chrono::milliseconds within) {
    QPushButton* login = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
          login = window->findChild<QPushButton*>("stateButton");
          return login && login->isVisible();
        },
        within))
        << "no sign-in button; " << shown();
    QTest::mouseClick(login, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !cards().isEmpty(); }, within))
        << "no cards after signing in; " << shown();
  }
  void TearDown() override {
    if (window) window->close();
    window.reset();
  }

  QList<QFrame*> cards() const { return window->findChildren<QFrame*>("accessCard"); }
  // What the window shows, for a failure message.
  std::string shown() const {
    if (!window) return "no window";
    const auto& last = window->last_snapshot();
    return last ? "window shows " + content_key(*last).substr(0, 160) : "no snapshot drawn";
  }

  std::unique_ptr<tarnhollow::test::KeyringTestLock> keyring;
  QTemporaryDir data;
  std::unique_ptr<tarnhollow::testing::NodePeer> idp, service;
  std::unique_ptr<CatalogWindow> window;
};

}  // namespace tarnhollow::app::test
