// The window on the stand-in library: every gesture becomes one action, every snapshot is drawn,
// and nothing drawn comes back as an action.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include "app/catalog_window.hpp"
#include "app/content_area.hpp"
#include "app/tests/cards.hpp"
#include "app/tests/fixture.hpp"
#include "app/theme.hpp"

namespace tarnhollow::app::test {
namespace {

using catalog::Action;
namespace st = catalog::status;
namespace act = catalog::action;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_standin_log();
    window = std::make_unique<CatalogWindow>(std::nullopt, false);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    observer = last_observer();
    ASSERT_NE(observer, 0u);
  }
  void TearDown() override {
    window->close();
    window.reset();
  }

  // Delivers the snapshot through the library's path and waits until it has been drawn.
  void show(const catalog::Snapshot& s) {
    deliver(observer, s);
    ASSERT_TRUE(wait_until([&] { return window->last_snapshot() == s; }));
  }
  template <class W>
  W* find(const char* name) {
    return window->findChild<W*>(name);
  }
  QString text_of(const char* name) {
    if (auto* label = find<QLabel>(name))
      return label->isVisibleTo(window.get()) ? label->text() : QString();
    auto* text = find<QTextEdit>(name);
    return text && text->isVisibleTo(window.get()) ? text->toPlainText() : QString();
  }
  std::vector<Action> actions() { return recorded_actions(); }
  bool wait_actions(size_t n) {
    return wait_until([&] { return recorded_actions().size() >= n; });
  }
  QImage screenshot(const std::string& name) {
    // Layouts settle through posted events: the picture is what a person sees once they have,
    // not a window between two of them.
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      QCoreApplication::processEvents();
    }
    QImage image = window->grab().toImage();
    QDir().mkpath(TARNHOLLOW_TEST_OUTPUT);
    image.save(QString(TARNHOLLOW_TEST_OUTPUT) + "/" + QString::fromStdString(name) +
               scale_suffix() + ".png");
    return image;
  }

  std::unique_ptr<CatalogWindow> window;
  uint64_t observer = 0;
};

TEST_F(WindowTest, StatusScreensShowTheirTextsAndButtons) {
  struct Case {
    std::string name;
    catalog::Snapshot snapshot;
    QString title, description, notice, button;
  };
  catalog::Snapshot signed_out = snapshot(st::LoggedOut{});
  signed_out.notice = "Sessão encerrada";
  catalog::Snapshot nothing_found = ready({});
  nothing_found.search = "zzz";
  std::vector<Case> cases = {
      {"logged-out", signed_out, "catalog.states.login.title", "catalog.states.login.description",
       "Sessão encerrada", "catalog.states.login.action"},
      {"logged-out-no-notice", snapshot(st::LoggedOut{}), "catalog.states.login.title",
       "catalog.states.login.description", "", "catalog.states.login.action"},
      {"logging-in", snapshot(st::LoggingIn{"https://id.example.test/auth?x=1"}),
       "catalog.states.loggingIn.title",
       "catalog.states.loggingIn.hint url=https://id.example.test/auth?x=1", "",
       "catalog.states.loggingIn.cancel"},
      {"logging-in-no-url", snapshot(st::LoggingIn{}), "catalog.states.loggingIn.title", "", "",
       "catalog.states.loggingIn.cancel"},
      {"error", snapshot(st::Error{"falha de rede"}), "catalog.states.error.title",
       "catalog.states.error.description", "", "catalog.states.error.retry"},
      {"empty", ready({}), "catalog.states.empty.title", "catalog.states.empty.description", "",
       ""},
      {"no-results", nothing_found, "catalog.states.noResults.title",
       "catalog.states.noResults.description", "", ""},
  };
  std::vector<QImage> images;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show(c.snapshot);
    EXPECT_EQ(text_of("stateTitle"), c.title);
    EXPECT_EQ(text_of("stateDescription"), c.description);
    EXPECT_EQ(text_of("stateNotice"), c.notice);
    auto* button = find<QPushButton>("stateButton");
    EXPECT_EQ(button ? button->text() : QString(), c.button);
    // The error's own message is not shown anywhere on the screen.
    for (auto* label : window->findChildren<QLabel*>())
      EXPECT_FALSE(label->text().contains("falha de rede"));
    images.push_back(screenshot(c.name));
  }
  // The signing-in address can be selected for copying, and only read.
  show(cases[2].snapshot);
  auto* hint = find<QTextEdit>("stateDescription");
  ASSERT_NE(hint, nullptr);
  EXPECT_TRUE(hint->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(hint->textInteractionFlags() & Qt::TextSelectableByKeyboard);
  EXPECT_TRUE(hint->isReadOnly());
  // Each screen looks different from the one before it.
  for (size_t i = 1; i < images.size(); ++i) EXPECT_NE(images[i], images[i - 1]) << i;
}

TEST_F(WindowTest, StateScreensShowTheirRealTextsWhole) {
  RealTexts texts;
  catalog::Snapshot signed_out = snapshot(st::LoggedOut{});
  signed_out.notice =
      "Sua sessão terminou porque a conta foi usada em outro computador; entre "
      "de novo para ver os seus acessos.";
  catalog::Snapshot nothing_found = ready({});
  nothing_found.search = "relatório do trimestre";
  // A real sign-in address: one word far wider than the panel.
  std::string long_url =
      "https://id.example.test/realms/acme/protocol/openid-connect/auth?"
      "client_id=desktop&code_challenge=";
  long_url += std::string(180, 'Q') + "&state=" + std::string(60, 'z');
  const std::vector<std::pair<std::string, catalog::Snapshot>> screens = {
      {"logged-out", signed_out},
      {"logging-in", snapshot(st::LoggingIn{"https://id.example.test/auth?client=desktop&x=1"})},
      {"logging-in-long", snapshot(st::LoggingIn{long_url})},
      {"error", snapshot(st::Error{"falha de rede"})},
      {"empty", ready({})},
      {"no-results", nothing_found},
  };
  for (const int width : {1040, 360}) {
    window->resize(width, 700);
    for (const auto& [name, s] : screens) {
      SCOPED_TRACE(name + " at " + std::to_string(width));
      show(s);
      QCoreApplication::processEvents();
      auto* panel = find<QWidget>("statePanel");
      ASSERT_NE(panel, nullptr);
      EXPECT_LE(panel->width(), 440);
      EXPECT_THAT(cut_texts(window.get()), ::testing::IsEmpty());
      screenshot("real-" + name + "-" + std::to_string(width));
    }
  }
}

TEST_F(WindowTest, LoadingShowsTheSkeletonAndReadyTheSections) {
  show(snapshot(st::Loading{}));
  auto* skeleton = find<QWidget>("skeleton");
  ASSERT_NE(skeleton, nullptr);
  EXPECT_EQ(skeleton->accessibleName(), "catalog.states.loading");
  EXPECT_EQ(find<QPushButton>("stateButton"), nullptr);
  QImage loading = screenshot("loading");

  show(ready({2, 0, 5}));
  EXPECT_EQ(find<QWidget>("skeleton"), nullptr);
  QStringList names;
  for (auto* label : window->findChildren<QLabel*>("accessName")) names << label->text();
  EXPECT_EQ(names.size(), 7);
  EXPECT_NE(screenshot("ready"), loading);
}

TEST_F(WindowTest, StateButtonsDispatchTheirActions) {
  std::vector<std::pair<catalog::Snapshot, Action>> cases = {
      {snapshot(st::LoggedOut{}), act::LoginPressed{}},
      {snapshot(st::LoggingIn{"https://id.example.test/"}), act::CancelLogin{}},
      {snapshot(st::Error{"x"}), act::RetryPressed{}},
  };
  std::vector<Action> expected;
  for (auto& [s, action] : cases) {
    show(s);
    QTest::mouseClick(find<QPushButton>("stateButton"), Qt::LeftButton);
    expected.push_back(action);
    ASSERT_TRUE(wait_actions(expected.size()));
  }
  EXPECT_EQ(actions(), expected);
}

// A service that fails at once answers "Try again" before anything could be drawn: the
// content shows the loading placeholder all the same, then the answer.
TEST_F(WindowTest, TryAgainShowsThatItIsLoadingAgain) {
  show(snapshot(st::Error{"x"}));
  QTest::mouseClick(find<QPushButton>("stateButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_actions(1));
  EXPECT_TRUE(wait_until([&] { return find<QWidget>("skeleton") != nullptr; }));
  show(snapshot(st::Error{"y"}));
  EXPECT_TRUE(wait_until([&] { return find<QWidget>("skeleton") == nullptr; }));
  EXPECT_NE(find<QPushButton>("stateButton"), nullptr);
}

TEST_F(WindowTest, SearchBoxSendsKeystrokesAndNeverEchoesSnapshots) {
  // (The box has the first focus; a snapshot sets its text once the focus is elsewhere.)
  find<QToolButton>("refreshButton")->setFocus();
  auto s = ready({3});
  s.search = "from the library";
  show(s);
  auto* box = find<QLineEdit>("searchBox");
  EXPECT_EQ(box->text(), "from the library");
  EXPECT_TRUE(actions().empty());

  box->clear();
  box->setFocus();
  QTest::keyClicks(box, "ab");
  ASSERT_TRUE(wait_actions(2));
  EXPECT_EQ(actions(), (std::vector<Action>{act::SearchChanged{"a"}, act::SearchChanged{"ab"}}));

  // While the person types, a snapshot with another text leaves the box alone.
  s.search = "other";
  show(s);
  EXPECT_EQ(box->text(), "ab");
  // Even without the focus, snapshots made before the library saw the last keystroke do not
  // put an older text back.
  find<QToolButton>("refreshButton")->setFocus();
  s.search = "a";
  show(s);
  EXPECT_EQ(box->text(), "ab");
  // Once the library has the typed text and the focus has left, the next snapshot sets it.
  s.search = "ab";
  show(s);
  s.search = "other again";
  show(s);
  EXPECT_EQ(box->text(), "other again");
  EXPECT_EQ(actions().size(), 2u);

  // Ctrl+F brings the focus back to the box.
  QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_TRUE(wait_until([&] { return box->hasFocus(); }));
}

TEST_F(WindowTest, ContentIsRebuiltOnlyWhenItsKeyChanges) {
  auto s = ready({2, 1});
  show(s);
  const int builds = window->content_builds();

  // Nothing the content shows: the search text, panel, update notice, dialogs.
  auto same = s;
  same.search = "acc";
  same.panel_open = true;
  same.update_notice = catalog::UpdateNotice{"0.8.0", false, false, false};
  same.warning = "aviso";
  show(same);
  EXPECT_EQ(window->content_builds(), builds);
  // Icons go into the tiles that show them, whatever their size.
  same.sections[1].items[0].icon = catalog::Icon{{1, 2, 3}, "image/png"};
  show(same);
  same.sections[1].items[0].icon = catalog::Icon{{1, 2, 3, 4}, "image/png"};
  show(same);
  EXPECT_EQ(window->content_builds(), builds);

  struct Change {
    const char* what;
    std::function<void(catalog::Snapshot&)> apply;
  };
  std::vector<Change> changes = {
      {"favorite", [](auto& x) { x.sections[0].items[0].favorite = true; }},
      {"online", [](auto& x) { x.sections[0].items[0].online = !x.sections[0].items[0].online; }},
      {"collapsed", [](auto& x) { x.sections[0].collapsed = true; }},
      {"view", [](auto& x) { x.preferences.view = catalog::View::List; }},
      {"language", [](auto& x) { x.language = catalog::Language::En; }},
      {"notice", [](auto& x) { x.notice = "n"; }},
  };
  int expected = builds;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.apply(same);
    show(same);
    EXPECT_EQ(window->content_builds(), ++expected);
  }
  // A new error message or sign-in address is a new screen, even when it looks the same.
  show(snapshot(st::Error{"a"}));
  show(snapshot(st::Error{"b"}));
  show(snapshot(st::LoggingIn{"https://a.test/"}));
  show(snapshot(st::LoggingIn{"https://b.test/"}));
  EXPECT_EQ(window->content_builds(), expected + 4);
  EXPECT_TRUE(actions().empty());
}

TEST_F(WindowTest, OnlyTheNewestWaitingSnapshotIsDrawnAndEventsComeAfterIt) {
  show(ready({1}));
  const int builds = window->content_builds();
  // Delivered while the UI thread is busy here: each one a different content.
  catalog::Snapshot last;
  for (size_t i = 2; i <= 40; ++i) {
    last = ready({i});
    deliver(observer, last);
  }
  deliver_event(observer, catalog::ShellEvent::FocusWorkspaceSearch);
  // One more after the event: drawn after it, never before.
  const catalog::Snapshot after = ready({41});
  deliver(observer, after);
  // The newest of the forty is drawn before the event, the last one after it: two builds, and
  // the last one stays.
  ASSERT_TRUE(wait_until(
      [&] { return window->focus_requests() == 1 && window->last_snapshot() == after; }));
  ASSERT_TRUE(handle_posted_events(window.get()));
  EXPECT_EQ(window->last_snapshot(), after);
  EXPECT_EQ(window->content_builds(), builds + 2);
  EXPECT_TRUE(wait_until([&] {
    scroll_to_end(window.get());
    return window->findChildren<QFrame*>("accessCard").size() == 41;
  }));
}

TEST_F(WindowTest, WindowCarriesTheIconShippedBesideTheProgram) {
  const QIcon icon = window->windowIcon();
  ASSERT_FALSE(icon.isNull());
  // The program's own picture, not a theme's generic one: its purple fills the middle edge.
  const QImage image = icon.pixmap(64, 64).toImage();
  ASSERT_FALSE(image.isNull());
  const QColor edge = image.pixelColor(image.width() / 2, image.height() - 8);
  EXPECT_GT(edge.blue(), edge.green() + 60) << edge.name().toStdString();
  EXPECT_EQ(edge.alpha(), 255);
}

TEST_F(WindowTest, ContentKeyKeepsDifferentValuesApart) {
  auto a = ready({1});
  auto b = a;
  a.sections[0].items[0].name = "x/y";
  b.sections[0].items[0].name = "x";
  b.sections[0].items[0].id += "/y";
  EXPECT_NE(content_key(a), content_key(b));
  // Nothing found: one screen for every query, another for an empty workspace.
  auto none = ready({});
  auto found_none_a = none, found_none_ab = none;
  found_none_a.search = "a";
  found_none_ab.search = "ab";
  EXPECT_EQ(content_key(found_none_a), content_key(found_none_ab));
  EXPECT_NE(content_key(found_none_a), content_key(none));
}

TEST_F(WindowTest, ToolbarAndWarningBarDispatchAndFollowTheSnapshot) {
  auto s = ready({1});
  s.warning = "Não foi possível atualizar";
  show(s);
  auto* bar = find<QFrame>("warningBar");
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(text_of("warningText"), "Não foi possível atualizar");
  auto* grid = find<QToolButton>("gridItem");
  auto* list = find<QToolButton>("listItem");
  EXPECT_TRUE(grid->isChecked());
  EXPECT_TRUE(find<QWidget>("viewSelector")->isEnabled());
  screenshot("warning");

  QTest::mouseClick(find<QToolButton>("warningClose"), Qt::LeftButton);
  QTest::mouseClick(list, Qt::LeftButton);
  QTest::mouseClick(find<QToolButton>("refreshButton"), Qt::LeftButton);
  QTest::keyClick(window.get(), Qt::Key_F5);
  QTest::mouseClick(find<QToolButton>("accountButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_actions(5));

  // The library's answer selects the list item and drops the warning: nothing is sent back.
  s.warning.reset();
  s.preferences.view = catalog::View::List;
  s.update_notice = catalog::UpdateNotice{"0.8.0", false, true, false};
  show(s);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_TRUE(list->isChecked());
  EXPECT_EQ(find<QToolButton>("accountButton")->accessibleName(),
            "catalog.toolbar.accountUpdateAvailable");
  EXPECT_EQ(find<QToolButton>("accountButton")->text(), "AS");
  // A click on the item already shown sends nothing.
  QTest::mouseClick(list, Qt::LeftButton);
  QTest::mouseClick(grid, Qt::LeftButton);
  ASSERT_TRUE(wait_actions(6));
  EXPECT_EQ(actions(),
            (std::vector<Action>{act::WarningDismissed{}, act::ViewChanged{catalog::View::List},
                                 act::RefreshPressed{}, act::RefreshPressed{}, act::PanelToggled{},
                                 act::ViewChanged{catalog::View::Grid}}));

  // The view selector works only on a ready catalog; refresh always.
  for (catalog::Status status :
       {catalog::Status{st::LoggedOut{}}, catalog::Status{st::Loading{}},
        catalog::Status{st::Error{"e"}}, catalog::Status{st::LoggingIn{}}}) {
    show(snapshot(status));
    EXPECT_FALSE(find<QWidget>("viewSelector")->isEnabled());
    EXPECT_TRUE(find<QToolButton>("refreshButton")->isEnabled());
  }
}

TEST_F(WindowTest, ThemeFollowsThePreference) {
  auto s = ready({1});
  s.preferences.theme = catalog::Theme::Dark;
  show(s);
  EXPECT_LT(window->palette().color(QPalette::Window).lightness(), 100);
  QImage dark = screenshot("dark");
  s.preferences.theme = catalog::Theme::Light;
  show(s);
  EXPECT_GT(window->palette().color(QPalette::Window).lightness(), 200);
  // System follows the desktop, which reports light here.
  s.preferences.theme = catalog::Theme::System;
  show(s);
  EXPECT_GT(window->palette().color(QPalette::Window).lightness(), 200);
  EXPECT_NE(screenshot("light"), dark);
}

TEST_F(WindowTest, ChosenThemeRedrawsHeadersAndKindLabelsInItsColours) {
  auto s = ready({1, 2});
  s.preferences.theme = catalog::Theme::Dark;
  show(s);
  auto drawn_in = [&](bool dark) {
    const QString text = theme_colors(dark).text.name();
    auto headers = window->findChildren<QToolButton*>("sectionHeader");
    auto kinds = window->findChildren<QLabel*>("kindPill");
    if (headers.size() != 2 || kinds.size() != 3) return false;
    for (QWidget* w : headers) {
      if (!w->styleSheet().contains("color: " + text)) return false;
    }
    for (QWidget* w : kinds) {
      if (w->palette().color(QPalette::WindowText).name() != text) return false;
    }
    return true;
  };
  EXPECT_TRUE(drawn_in(true));
  const int builds = window->content_builds();
  s.preferences.theme = catalog::Theme::Light;  // nothing of the content key changes
  show(s);
  EXPECT_EQ(window->content_builds(), builds + 1);
  EXPECT_TRUE(drawn_in(false));
  // The same theme again leaves the content as it is.
  s.search = "x";
  show(s);
  EXPECT_EQ(window->content_builds(), builds + 1);
}

TEST_F(WindowTest, DesktopThemeChangeRebuildsTheContent) {
  show(ready({1}));
  const int builds = window->content_builds();
  QEvent change(QEvent::ApplicationPaletteChange);
  QApplication::sendEvent(window.get(), &change);
  EXPECT_EQ(window->content_builds(), builds + 1);
}

TEST_F(WindowTest, ShellEventsAndClosing) {
  show(snapshot(st::LoggedOut{}));
  deliver_event(observer, catalog::ShellEvent::FocusWorkspaceSearch);
  deliver_event(observer, catalog::ShellEvent::FocusWorkspaceSearch);
  ASSERT_TRUE(wait_until([&] { return window->focus_requests() == 2; }));

  deliver_event(observer, catalog::ShellEvent::Quit);
  ASSERT_TRUE(wait_until([&] { return window->closed(); }));
  auto frees = [] {
    auto log = standin_log();
    return std::count(log.begin(), log.end(), "free");
  };
  EXPECT_EQ(frees(), 1);
  // Late snapshots draw nothing; gestures send nothing.
  auto late = ready({4});
  deliver(observer, late);
  ASSERT_TRUE(handle_posted_events(window.get()));
  EXPECT_NE(window->last_snapshot(), late);
  window->dispatch(act::RefreshPressed{});
  window->close();
  EXPECT_EQ(frees(), 1);
  EXPECT_TRUE(actions().empty());
}

TEST_F(WindowTest, MalformedSnapshotsAreRefusedWithTheirReason) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  auto junk = encode(ready({1}));
  junk.push_back(0);
  auto shortened = encode(ready({1}));
  shortened.resize(shortened.size() - 3);
  std::vector<Case> cases = {
      {junk, "callback-failed 2 junk remaining in buffer after lifting, something is very wrong!!"},
      {shortened, "callback-failed 2 not enough bytes remaining in buffer"},
      {{0, 0, 0, 9}, "callback-failed 2 "},
  };
  for (const auto& c : cases) {
    clear_standin_log();
    deliver(observer, c.bytes);
    auto log = standin_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], ::testing::StartsWith(c.text));
  }
  // An observer handle the application never gave out.
  clear_standin_log();
  deliver(999999, encode(ready({1})));
  EXPECT_EQ(standin_log(),
            std::vector<std::string>{"callback-failed 2 No callback in handlemap '999999'"});
}

TEST_F(WindowTest, SearchBoxHasTheFirstFocusAndEscapeEmptiesIt) {
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  auto* box = find<QLineEdit>("searchBox");
  EXPECT_EQ(QApplication::focusWidget(), box);
  show(ready({3}));
  QTest::keyClicks(box, "ab");
  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_TRUE(box->text().isEmpty());
  QTest::keyClick(box, Qt::Key_Escape);  // already empty: nothing to send
  ASSERT_TRUE(wait_actions(3));
  QCoreApplication::processEvents();
  EXPECT_EQ(actions(), (std::vector<Action>{act::SearchChanged{"a"}, act::SearchChanged{"ab"},
                                            act::SearchChanged{""}}));
}

}  // namespace
}  // namespace tarnhollow::app::test
