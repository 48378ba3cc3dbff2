// The installed window on the real catalog library and the service peer, on an X server of its
// own, driven by the server's keyboard alone (xdotool): typing right after the start, the arrow
// keys between cards, the workspace switch, each dialog typed into without a click; long names
// and a fingerprint end in an ellipsis with the whole text in their tool tips; in the dark theme
// the chosen option button stands out on a picture of the screen; and, at twice the scale on a
// 1920 x 1200 screen, the window with its frame fits the screen.
#include "app/tests/real/real_catalog.hpp"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <functional>
#include <string>

#include "app/catalog_window.hpp"
#include "app/tests/contrast.hpp"
#include "app/tests/wait_events.hpp"

namespace tarnhollow::app::test {
namespace {

namespace fs = std::filesystem;

// Under the sanitizers on a busy machine.
bool wait_long(const std::function<bool()>& done, int timeout_ms = 60000) {
  return tarnhollow::app::test::wait_until(done, std::chrono::milliseconds(timeout_ms));
}

const char* const kLongName = "Filial Curitiba — Operações de Atendimento ao Cliente Regional Sul";
const char* const kLongAlias = "filial-curitiba-operacoes-regional-sul";
const char* const kFingerprint =
    "SHA256:q3Jz1E7m0cYw4kPq9tLrX2bVnH8sUaD5fGiKoMeRjT0xWZ/7hNcLpQsYvBdFgUiA+Ok";

// Two workspaces, the second with a long name; ten desktops in the first; a password and a key
// saved for it.
std::string fixture() {
  std::string items;
  for (int i = 0; i < 10; ++i) {
    if (!items.empty()) items += ",";
    items += "{\"id\":\"desk-" + std::to_string(i) + "\",\"name\":\"Financeiro " +
             std::to_string(i) +
             "\",\"type\":\"rdp\",\"online\":true,\"favorite\":false,\"platform\":\"windows\","
             "\"category\":{\"id\":\"cat-1\",\"name\":\"Escritório\",\"position\":1}}";
  }
  return std::string(R"({"context":{"user":{"name":"Ana Souza","email":"ana@example.com"},)") +
         R"("organizations":[{"alias":"acme","name":"Acme Ltda","workspaceProvisioned":true},)" +
         R"({"alias":")" + kLongAlias + R"(","name":")" + kLongName +
         R"(","workspaceProvisioned":true}]},"catalogs":{"acme":[)" + items + "],\"" + kLongAlias +
         R"(":[]},"credentials":{"acme":[)" +
         R"({"id":"cred-pw","username":"ana","domain":"ACME","kind":"password",)" +
         R"("createdAt":"2026-01-10T12:00:00Z","updatedAt":"2026-01-10T12:00:00Z"},)" +
         R"({"id":"cred-key","username":"deploy","domain":"","kind":"key","origin":"generated",)" +
         R"("publicKey":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeKeyForTestsOnly deploy",)" +
         R"("fingerprint":")" + kFingerprint +
         R"(","createdAt":"2026-01-12T10:00:00Z","updatedAt":"2026-01-12T10:00:00Z"}],)" + "\"" +
         kLongAlias + "\":[]}}";
}

QWidget* focused() {
  return QApplication::focusWidget();
}

std::string focus_name() {
  QWidget* w = focused();
  if (!w) return "nothing";
  const QVariant tag = w->property("tag");
  return (tag.isValid() ? tag.toString() : w->objectName()).toStdString();
}

// Signed in once with the browser stand-in; every test then starts the window afresh with the
// saved login, as a person starting the program.
class RealKeyboard : public RealCatalog {
 protected:
  void SetUp() override {
    TH_REQUIRE_KEYRING();
    ASSERT_NO_FATAL_FAILURE(start_service(fixture()));
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(sign_in(std::chrono::minutes(1)));
    window->close();
    window.reset();
  }

  // The window as a person starts it: signed in from the saved login.
  void start() {
    open_window();
    ASSERT_TRUE(wait_long([&] { return window->isActiveWindow(); }, 30000));
  }
  // Keys from the server's keyboard, to wherever the server's focus is.
  void keys(const QStringList& names) {
    QProcess xdotool;
    xdotool.start("xdotool", QStringList{"key", "--clearmodifiers", "--delay", "60"} + names);
    ASSERT_TRUE(wait_long([&] { return xdotool.state() == QProcess::NotRunning; }, 30000));
    ASSERT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();
  }
  void type(const QString& text) {
    QProcess xdotool;
    xdotool.start("xdotool", {"type", "--delay", "60", text});
    ASSERT_TRUE(wait_long([&] { return xdotool.state() == QProcess::NotRunning; }, 30000));
    ASSERT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();
  }
  // Tab until the focus is on the control named (by tag or object name); each Tab is waited
  // for, so no key is sent ahead of the window.
  bool tab_to(const std::string& name, int limit = 30) {
    for (int i = 0; i < limit; ++i) {
      if (focus_name() == name) return true;
      QWidget* before = focused();
      keys({"Tab"});
      if (!wait_long([&] { return focused() != before; }, 20000)) return false;
    }
    return focus_name() == name;
  }
  // The account button from anywhere in the window: Ctrl+F to the search box, then back one.
  void to_account() {
    keys({"ctrl+f"});
    auto* box = window->findChild<QLineEdit*>("searchBox");
    ASSERT_TRUE(wait_long([&] { return box->hasFocus(); })) << focus_name();
    keys({"shift+Tab"});
    ASSERT_TRUE(wait_long([&] { return window->account_button()->hasFocus(); })) << focus_name();
  }
  bool last(const std::function<bool(const catalog::Snapshot&)>& holds) {
    return wait_long([&] { return window->last_snapshot() && holds(*window->last_snapshot()); });
  }
  // A picture of the whole screen, as the X server shows it.
  QImage screen_picture(const std::string& name) {
    const QString path = QString(TARNHOLLOW_TEST_OUTPUT) + "/" + QString::fromStdString(name);
    fs::create_directories(TARNHOLLOW_TEST_OUTPUT);
    QProcess import;
    import.start("import", {"-window", "root", path});
    if (!wait_long([&] { return import.state() == QProcess::NotRunning; }, 30000)) return {};
    return QImage(path);
  }
};

TEST_F(RealKeyboard, EveryActionByTheKeyboardAlone) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Typed right after the window appears: the search box has the keyboard.
  type("fin");
  auto* box = window->findChild<QLineEdit*>("searchBox");
  EXPECT_TRUE(wait_long([&] { return box->text() == "fin"; })) << box->text().toStdString();
  EXPECT_TRUE(last([](const catalog::Snapshot& s) { return s.search == "fin"; })) << shown();
  // Escape empties it.
  keys({"Escape"});
  EXPECT_TRUE(last([](const catalog::Snapshot& s) { return s.search.empty(); })) << shown();
  EXPECT_TRUE(box->text().isEmpty());

  // The arrow keys between cards: right to the next, down a row.
  ASSERT_TRUE(wait_long([&] { return cards().size() >= 10; })) << shown();
  ASSERT_TRUE(tab_to("desk-0")) << focus_name();
  keys({"Right"});
  EXPECT_TRUE(wait_long([&] { return focus_name() == "desk-1"; })) << focus_name();
  const int per_row = [&] {
    int n = 0;
    for (QFrame* c : cards())
      if (c->y() == cards().front()->y()) ++n;
    return n;
  }();
  keys({"Down"});
  EXPECT_TRUE(wait_long([&] { return focus_name() == "desk-" + std::to_string(1 + per_row); }))
      << focus_name() << " with " << per_row << " a row";

  // The workspace switch: the panel from the account button, its switch entry, the search
  // and Enter on the first result.
  ASSERT_NO_FATAL_FAILURE(to_account());
  keys({"space"});
  ASSERT_TRUE(last([](const catalog::Snapshot& s) { return s.panel_open; })) << shown();
  ASSERT_TRUE(tab_to("switchButton")) << focus_name();
  keys({"space"});
  auto* search = window->findChild<QLineEdit*>("workspaceSearch");
  ASSERT_TRUE(wait_long([&] { return search->hasFocus(); })) << focus_name();
  type("curitiba");
  keys({"Return"});
  EXPECT_TRUE(last([](const catalog::Snapshot& s) {
    return s.current_workspace && s.current_workspace->alias == kLongAlias && !s.panel_open;
  })) << shown();

  // The long name: elided in the panel, whole in its tool tip; the same in the switcher.
  ASSERT_NO_FATAL_FAILURE(to_account());
  keys({"space"});
  ASSERT_TRUE(last([](const catalog::Snapshot& s) { return s.panel_open; })) << shown();
  auto* name = window->findChild<QLabel*>("workspaceName");
  EXPECT_TRUE(wait_long([&] { return name->isVisible() && name->text().endsWith(QChar(0x2026)); }))
      << name->text().toStdString();
  EXPECT_EQ(name->toolTip(), QString(kLongName));
  ASSERT_TRUE(tab_to("switchButton")) << focus_name();
  keys({"space"});
  ASSERT_TRUE(wait_long([&] { return search->hasFocus(); })) << focus_name();
  QLabel* row_name = nullptr;
  EXPECT_TRUE(wait_long([&] {
    for (auto* l : window->findChildren<QLabel*>("workspaceRowLabel"))
      if (l->isVisible() && l->toolTip() == kLongName) row_name = l;
    return row_name && row_name->text().endsWith(QChar(0x2026));
  }));
  screen_picture("keyboard-switcher.png");
  // Back to the first workspace, by its name and Enter.
  type("acme");
  keys({"Return"});
  EXPECT_TRUE(last([](const catalog::Snapshot& s) {
    return s.current_workspace && s.current_workspace->alias == "acme" && !s.panel_open;
  })) << shown();

  // The saved credentials: each page typed into at once.
  ASSERT_NO_FATAL_FAILURE(to_account());
  keys({"space"});
  ASSERT_TRUE(last([](const catalog::Snapshot& s) { return s.panel_open; })) << shown();
  ASSERT_TRUE(tab_to("credentialsButton")) << focus_name();
  keys({"space"});
  auto* sheet = window->findChild<QDialog*>("sheetDialog");
  ASSERT_TRUE(wait_long([&] { return sheet->isVisible() && sheet->isActiveWindow(); }));
  ASSERT_TRUE(last([](const catalog::Snapshot& s) { return s.credentials.size() == 2; }));
  QLabel* fingerprint = nullptr;
  ASSERT_TRUE(wait_long([&] {
    fingerprint = sheet->findChild<QLabel*>("credentialFingerprint");
    return fingerprint && fingerprint->isVisible();
  }));
  EXPECT_TRUE(fingerprint->text().endsWith(QChar(0x2026))) << fingerprint->text().toStdString();
  EXPECT_EQ(fingerprint->toolTip(), QString(kFingerprint));
  screen_picture("keyboard-credentials.png");
  ASSERT_TRUE(tab_to("generateKeyButton")) << focus_name();
  keys({"space"});
  auto* user = sheet->findChild<QLineEdit*>("keyUsernameBox");
  ASSERT_TRUE(wait_long([&] { return user->isVisible() && user->hasFocus(); })) << focus_name();
  type("ops");
  EXPECT_TRUE(last([](const catalog::Snapshot& s) {
    return s.new_key_dialog && s.new_key_dialog->username == "ops";
  })) << shown();
  keys({"Escape"});
  ASSERT_TRUE(last([](const catalog::Snapshot& s) { return !s.new_key_dialog; })) << shown();
  ASSERT_TRUE(tab_to("changePasswordButton")) << focus_name();
  keys({"space"});
  auto* password = sheet->findChild<QLineEdit*>("newPasswordBox");
  ASSERT_TRUE(wait_long([&] { return password->isVisible() && password->hasFocus(); }))
      << focus_name();
  type("x");
  EXPECT_TRUE(wait_long([&] { return password->text() == "x"; }));
  keys({"Escape"});
  ASSERT_TRUE(last([](const catalog::Snapshot& s) { return !s.change_password_dialog; }));
  keys({"Escape"});
  ASSERT_TRUE(last([](const catalog::Snapshot& s) { return !s.credentials_open; })) << shown();
  ASSERT_TRUE(wait_long([&] { return !sheet->isVisible() && !window->open_dialog(); }));

  // Preferences: the options take the arrow keys; the dark theme's chosen option stands out
  // on the screen.
  ASSERT_TRUE(wait_long([&] { return window->isActiveWindow(); }));
  ASSERT_NO_FATAL_FAILURE(to_account());
  keys({"space"});
  ASSERT_TRUE(last([](const catalog::Snapshot& s) { return s.panel_open; })) << shown();
  ASSERT_TRUE(tab_to("preferencesButton")) << focus_name();
  keys({"space"});
  auto* prefs = window->findChild<QDialog*>("prefsDialog");
  ASSERT_TRUE(wait_long([&] { return prefs->isVisible() && prefs->isActiveWindow(); }));
  ASSERT_TRUE(wait_long([&] { return focus_name() == "themeSystemOption"; })) << focus_name();
  keys({"Right", "Right"});
  ASSERT_TRUE(last([](const catalog::Snapshot& s) {
    return s.preferences.theme == catalog::Theme::Dark;
  })) << shown();
  auto* dark = prefs->findChild<QRadioButton*>("themeDarkOption");
  auto* system = prefs->findChild<QRadioButton*>("themeSystemOption");
  ASSERT_TRUE(wait_long([&] { return dark->isChecked() && !system->isChecked(); }));
  // The dark colours drawn and on the screen.
  ASSERT_TRUE(wait_long([&] {
    const QImage shot = screen_picture("keyboard-preferences-dark.png");
    if (shot.isNull()) return false;
    const QPoint at = prefs->mapToGlobal(QPoint(4, prefs->height() / 2));
    return shot.valid(at) && luminance(shot.pixelColor(at)) < 0.1;
  }));
  const QImage shot = screen_picture("keyboard-preferences-dark.png");
  auto at = [&](QRadioButton* b) {
    return shot.pixelColor(b->mapToGlobal(indicator_point(b)) * b->screen()->devicePixelRatio());
  };
  EXPECT_GE(contrast(at(dark), at(system)), 3.0)
      << at(dark).name().toStdString() << " against " << at(system).name().toStdString();
  keys({"Escape"});
  EXPECT_TRUE(last([](const catalog::Snapshot& s) { return !s.prefs_open; })) << shown();
}

TEST_F(RealKeyboard, WindowWithItsFrameFitsTheScreenAtAnyScale) {
  ASSERT_NO_FATAL_FAILURE(start());
  QScreen* screen = window->screen();
  const QRect area = screen->availableGeometry();
  // The window manager frames the window and may move it: the frame ends inside the screen.
  EXPECT_TRUE(wait_long([&] {
    const QRect frame = window->frameGeometry();
    return frame != window->geometry() && area.contains(frame);
  })) << "frame "
      << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " at "
      << window->frameGeometry().x() << "," << window->frameGeometry().y() << " on " << area.width()
      << "x" << area.height() << " (scale " << screen->devicePixelRatio() << ")";
  auto* refresh = window->findChild<QWidget*>("refreshButton");
  ASSERT_TRUE(wait_long([&] { return refresh->isVisible(); }));
  EXPECT_TRUE(area.contains(QRect(refresh->mapToGlobal(QPoint(0, 0)), refresh->size())));
  screen_picture("window-on-screen@" + std::to_string(int(screen->devicePixelRatio())) + "x.png");
}

}  // namespace
}  // namespace tarnhollow::app::test
