// The catalog's cards and rows, the credential dialog, the account panel with the workspace
// switcher, the saved credentials sheet and the preferences, driven as a person uses them on
// the stand-in library: every gesture checked through the actions the stand-in records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>

#include "app/account_panel.hpp"
#include "app/catalog_window.hpp"
#include "app/credential_dialog.hpp"
#include "app/credentials_sheet.hpp"
#include "app/icon_tile.hpp"
#include "app/icons.hpp"
#include "app/tests/cards.hpp"
#include "app/tests/contrast.hpp"
#include "app/tests/fixture.hpp"
#include "app/theme.hpp"

namespace tarnhollow::app::test {
namespace {

using catalog::Action;
namespace act = catalog::action;
namespace st = catalog::status;

// A 2 x 2 PNG of the given size class.
std::vector<uint8_t> png(int side) {
  QImage image(side, side, QImage::Format_ARGB32);
  image.fill(QColor(30, 144, 255));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return {bytes.begin(), bytes.end()};
}

catalog::AccessItem item(std::string id, catalog::ConnectionKind kind, bool online, bool fav) {
  catalog::AccessItem i;
  i.id = id;
  i.name = "Name of " + id;
  i.kind = kind;
  i.online = online;
  i.favorite = fav;
  return i;
}

catalog::Snapshot catalog_snapshot() {
  catalog::Snapshot s = snapshot(st::Ready{});
  s.empty = false;
  s.current_workspace = catalog::WorkspaceItem{"acme", "Acme Corp"};
  catalog::SectionSnapshot favs{"favorites", "Favoritos", false, {}};
  auto desk = item("desk-1", catalog::ConnectionKind::Desktop, true, true);
  desk.icon = catalog::Icon{png(8), "image/png"};
  favs.items.push_back(desk);
  catalog::SectionSnapshot all{"all", "Todos", false, {}};
  all.items.push_back(desk);
  all.items.push_back(item("app-1", catalog::ConnectionKind::App, false, false));
  all.items.push_back(item("term-1", catalog::ConnectionKind::Terminal, true, false));
  catalog::SectionSnapshot closed{"closed", "Fechada", true, {}};
  closed.items.push_back(item("desk-2", catalog::ConnectionKind::Desktop, true, false));
  s.sections = {favs, all, closed};
  return s;
}

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_standin_log();
    window = std::make_unique<CatalogWindow>(std::nullopt, false);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    observer = last_observer();
    ASSERT_NE(observer, 0u);
  }
  void TearDown() override {
    window->close();
    window.reset();
  }
  void show(const catalog::Snapshot& s) {
    deliver(observer, s);
    ASSERT_TRUE(wait_until([&] { return window->last_snapshot() == s; }));
    QCoreApplication::processEvents();  // the queued passes after a dialog closed
  }
  template <class W>
  W* find(const char* name) {
    return window->findChild<W*>(name);
  }
  template <class W>
  QList<W*> all(const char* name) {
    return window->findChildren<W*>(name);
  }
  std::vector<Action> actions() { return recorded_actions(); }
  bool wait_actions(size_t n) {
    return wait_until([&] { return recorded_actions().size() >= n; });
  }
  void expect_actions(const std::vector<Action>& expected) {
    ASSERT_TRUE(wait_actions(expected.size()));
    EXPECT_EQ(actions(), expected);
  }
  // The offscreen platform does not keep the window active across every change: ask again.
  void give_focus(QWidget* w) {
    w->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w->window()));
    w->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(wait_until([&] { return w->hasFocus(); }));
  }
  // Until the card boxes have built every card they keep near the view, the layout passes
  // waiting now handled first.
  bool cards_built() {
    if (!handle_posted_events(window.get())) return false;
    return wait_until([&] {
      for (const char* box : {"accessGrid", "accessList"})
        for (auto* w : all<QWidget>(box))
          if (w->property("building").toBool()) return false;
      return true;
    });
  }
  QDialog* dialog(const char* name) { return find<QDialog>(name); }
  void save(QWidget* w, const std::string& name) {
    QDir().mkpath(TARNHOLLOW_TEST_OUTPUT);
    w->grab().save(QString(TARNHOLLOW_TEST_OUTPUT) + "/" + QString::fromStdString(name) +
                   scale_suffix() + ".png");
  }
  // Every visible widget of the window lies inside it.
  void expect_inside(QWidget* top) {
    const QRect bounds = top->rect();
    for (QWidget* w : top->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(top) || w->isWindow()) continue;
      bool in_scroll = false;
      for (QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget())
        if (p->objectName() == "qt_scrollarea_viewport") in_scroll = true;
      if (in_scroll) continue;  // scrolled content is clipped by its viewport
      QRect r(w->mapTo(top, QPoint(0, 0)), w->size());
      EXPECT_TRUE(bounds.contains(r))
          << w->metaObject()->className() << " " << w->objectName().toStdString() << " at " << r.x()
          << "," << r.y() << " " << r.width() << "x" << r.height();
    }
  }

  std::unique_ptr<CatalogWindow> window;
  uint64_t observer = 0;
};

QWidget* card_of(const QList<QFrame*>& cards, const QString& id, int nth = 0) {
  for (QFrame* c : cards)
    if (c->property("tag").toString() == id && nth-- == 0) return c;
  return nullptr;
}

TEST_F(ScreensTest, SectionsDrawCardsAndTheirGesturesSendOneActionEach) {
  auto s = catalog_snapshot();
  show(s);
  auto cards = all<QFrame>("accessCard");
  // The favourite shows twice; the closed section's card is built when it opens.
  ASSERT_EQ(cards.size(), 4);
  for (QFrame* c : cards) EXPECT_EQ(c->size(), QSize(240, 150));
  // Headers: title and count; the closed section is drawn closed.
  auto headers = all<QToolButton>("sectionHeader");
  ASSERT_EQ(headers.size(), 3);
  EXPECT_EQ(headers[1]->accessibleName(), "Todos 3");
  EXPECT_FALSE(headers[2]->isChecked());
  EXPECT_EQ(card_of(cards, "desk-2"), nullptr);
  // Offline access faded, still clickable; favourite star filled.
  QWidget* app = card_of(cards, "app-1");
  auto* fade = qobject_cast<QGraphicsOpacityEffect*>(app->graphicsEffect());
  ASSERT_NE(fade, nullptr);
  EXPECT_DOUBLE_EQ(fade->opacity(), 0.6);
  EXPECT_EQ(app->accessibleName(),
            "Name of app-1, catalog.item.kind.app, catalog.item.unavailable");
  auto* star = card_of(cards, "desk-1")->findChild<QToolButton*>("starButton");
  EXPECT_TRUE(star->property("favorite").toBool());
  EXPECT_EQ(star->toolTip(), "catalog.item.unfavorite");
  EXPECT_EQ(card_of(cards, "desk-1")->findChild<QLabel*>("iconTile")->property("glyph"), "image");
  EXPECT_EQ(app->findChild<QLabel*>("iconTile")->property("glyph"),
            "application-x-executable-symbolic");
  EXPECT_TRUE(actions().empty());  // building sends nothing
  save(window.get(), "catalog-grid-light");

  QTest::mouseClick(app, Qt::LeftButton);
  QTest::mouseClick(star, Qt::LeftButton);
  QTest::mouseClick(headers[2], Qt::LeftButton);  // open
  QWidget* opened = card_of(all<QFrame>("accessCard"), "desk-2");
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->isVisibleTo(window.get()));
  EXPECT_EQ(opened->size(), QSize(240, 150));
  QTest::mouseClick(headers[2], Qt::LeftButton);  // and close again
  EXPECT_FALSE(opened->isVisibleTo(window.get()));
  QWidget* term = card_of(cards, "term-1");
  term->setFocus();
  QTest::keyClick(term, Qt::Key_Return);
  expect_actions({act::AccessClicked{"app-1"}, act::ToggleFavorite{"desk-1"},
                  act::SectionToggled{"closed"}, act::SectionToggled{"closed"},
                  act::AccessClicked{"term-1"}});
}

TEST_F(ScreensTest, ContextMenuOffersFavouriteCopyLinkAndAnotherCredential) {
  auto s = catalog_snapshot();
  show(s);
  auto cards = all<QFrame>("accessCard");
  auto open_menu = [&](QWidget* card) {
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(10, 10),
                            card->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(card, &event);
    QMenu* menu = nullptr;
    EXPECT_TRUE(wait_until([&] {
      for (QMenu* m : card->findChildren<QMenu*>("itemMenu"))
        if (m->isVisible()) menu = m;
      return menu != nullptr;
    }));
    return menu;
  };
  QMenu* term_menu = open_menu(card_of(cards, "term-1"));
  ASSERT_NE(term_menu, nullptr);
  EXPECT_EQ(term_menu->actions().size(), 2);  // no other credential for a terminal
  EXPECT_EQ(term_menu->actions()[0]->text(), "catalog.item.favorite");
  term_menu->close();

  QMenu* menu = open_menu(card_of(cards, "desk-1"));
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 3);
  EXPECT_EQ(menu->actions()[0]->text(), "catalog.item.unfavorite");
  QGuiApplication::clipboard()->setText("before");
  menu->findChild<QAction*>("menuCopyLink")->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "tarnhollow://connect/acme/desk-1");
  menu->findChild<QAction*>("menuFavorite")->trigger();
  menu->findChild<QAction*>("menuUseOther")->trigger();
  menu->close();
  expect_actions({act::ToggleFavorite{"desk-1"}, act::UseOtherCredentialRequested{"desk-1"}});

  // Without a current workspace the clipboard stays as it was.
  s.current_workspace.reset();
  show(s);
  QGuiApplication::clipboard()->setText("before");
  menu = open_menu(card_of(all<QFrame>("accessCard"), "desk-1"));
  ASSERT_NE(menu, nullptr);
  menu->findChild<QAction*>("menuCopyLink")->trigger();
  menu->close();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
}

TEST_F(ScreensTest, ListRowsBareSectionIconsAndFocusAfterRebuild) {
  auto s = catalog_snapshot();
  s.preferences.view = catalog::View::List;
  s.preferences.theme = catalog::Theme::Dark;
  show(s);
  auto rows = all<QFrame>("accessRow");
  ASSERT_EQ(rows.size(), 4);  // the closed section's row is built when it opens
  for (QFrame* r : rows) EXPECT_EQ(r->height(), 56);
  save(window.get(), "catalog-list-dark");
  expect_inside(window.get());

  // A star focused by the keyboard keeps the focus on the same access's star after the
  // rebuild: the last occurrence when it shows twice.
  QToolButton* star = card_of(rows, "desk-1", 1)->findChild<QToolButton*>("starButton");
  give_focus(star);
  const int builds = window->content_builds();
  s.sections[0].items[0].favorite = false;
  s.sections[1].items[0].favorite = false;
  show(s);
  EXPECT_EQ(window->content_builds(), builds + 1);
  auto rebuilt = all<QFrame>("accessRow");
  QToolButton* again = card_of(rebuilt, "desk-1", 1)->findChild<QToolButton*>("starButton");
  // The window's focus goes to it (the offscreen window may be inactive meanwhile).
  EXPECT_TRUE(wait_until([&] { return window->focusWidget() == again; }));

  // Icons: decoded once per length, off the UI thread, at 64 pixels; no icon or empty data
  // shows the kind glyph.
  auto& cache = window->icon_cache();
  auto decoded = [&] { return window->icons_pending() == 0; };
  ASSERT_TRUE(wait_until(decoded));
  const qint64 first = cache.at("desk-1").pixmap.cacheKey();
  EXPECT_EQ(cache.at("desk-1").pixmap.width(), 64);
  std::vector<uint8_t> flipped = s.sections[0].items[0].icon->data.vector();
  flipped[30] ^= 1;  // same length: the old picture stays
  s.sections[0].items[0].icon->data = std::move(flipped);
  s.sections[0].items[0].name = "renamed";
  show(s);
  EXPECT_EQ(window->icons_pending(), 0);
  EXPECT_EQ(cache.at("desk-1").pixmap.cacheKey(), first);
  s.sections[0].items[0].icon = catalog::Icon{png(16), "image/png"};
  show(s);
  ASSERT_TRUE(wait_until(decoded));
  EXPECT_NE(cache.at("desk-1").pixmap.cacheKey(), first);
  s.sections[1].items[1].icon = catalog::Icon{{}, "image/png"};
  s.sections[1].items[2].icon = catalog::Icon{{1, 2, 3}, "image/png"};  // does not decode
  show(s);
  ASSERT_TRUE(wait_until(decoded));
  rows = all<QFrame>("accessRow");
  EXPECT_EQ(card_of(rows, "app-1")->findChild<QLabel*>("iconTile")->property("glyph"),
            "application-x-executable-symbolic");
  EXPECT_EQ(card_of(rows, "term-1")->findChild<QLabel*>("iconTile")->property("glyph"), "image");

  // One untitled section: a bare list, nothing to collapse.
  auto bare = ready({3});
  show(bare);
  EXPECT_TRUE(all<QToolButton>("sectionHeader").isEmpty());
  EXPECT_EQ(all<QFrame>("accessCard").size(), 3);
  EXPECT_TRUE(actions().empty());
}

TEST_F(ScreensTest, LargeCatalogsBuildTheCardsInSightAndTheKeyboardStillWalksEveryCard) {
  for (const auto view : {catalog::View::Grid, catalog::View::List}) {
    SCOPED_TRACE(view == catalog::View::Grid ? "grid" : "list");
    const char* name = view == catalog::View::Grid ? "accessCard" : "accessRow";
    auto s = ready({3, 400});
    s.preferences.view = view;
    show(s);
    // The cards in sight at once, a view more a slice at a time, not the whole catalog.
    ASSERT_FALSE(all<QFrame>(name).isEmpty());
    ASSERT_TRUE(cards_built());
    // Fewer than the walk below goes through: it reaches cards built on its way.
    EXPECT_LT(all<QFrame>(name).size(), 45);
    auto* area = find<QScrollArea>("sections");
    const int range = area->verticalScrollBar()->maximum();
    EXPECT_GT(range, 400 * 50 / (view == catalog::View::Grid ? 4 : 1));  // the whole height

    // From the first header, Tab reaches every access's card and star in order, far past the
    // cards built when the walk began, and Backtab walks back the same way.
    std::vector<QString> expected = {"section:section-0"};
    for (int i = 0; i < 45; ++i) {
      if (i == 3) expected.push_back("section:section-1");
      const QString id = QString("access-%1").arg(i);
      expected.push_back(id);
      expected.push_back("star:" + id);
    }
    give_focus(all<QToolButton>("sectionHeader")[0]);
    std::vector<QString> walked = {QApplication::focusWidget()->property("tag").toString()};
    while (walked.size() < expected.size()) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      walked.push_back(QApplication::focusWidget()->property("tag").toString());
    }
    EXPECT_EQ(walked, expected);
    QWidget* deep = QApplication::focusWidget();
    EXPECT_TRUE(deep->visibleRegion().boundingRect().height() > 0);  // scrolled into sight
    for (int i = 0; i < 4; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->property("tag").toString(),
              expected[expected.size() - 5]);

    // A rebuild gives the focus back to the same card, however deep it was.
    const QString tag = QApplication::focusWidget()->property("tag").toString();
    s.sections[1].items[0].favorite = true;
    show(s);
    EXPECT_TRUE(wait_until([&] {
      QWidget* f = window->focusWidget();
      return f && f->property("tag").toString() == tag;
    }));

    // Scrolled to the end, the last card is in its place of the grid or the list, and the
    // cards the view left far behind are freed: far fewer than the catalog's.
    auto card = [&](const char* tag) -> QFrame* {
      for (QFrame* c : all<QFrame>(name))
        if (c->property("tag") == tag && c->isVisible()) return c;
      return nullptr;
    };
    ASSERT_TRUE(wait_until([&] {
      scroll_to_end(window.get());
      return card("access-402") != nullptr && card("access-3") == nullptr;
    }));
    QFrame* last = card("access-402");
    const bool grid = view == catalog::View::Grid;
    const int box_width = last->parentWidget()->width();
    EXPECT_EQ(last->size(), grid ? QSize(240, 150) : QSize(box_width, 56));
    const int per_row = grid ? std::max(1, (box_width + 16) / 256) : 1;
    EXPECT_EQ(last->y(), (399 / per_row) * (grid ? 166 : 58));
    EXPECT_EQ(last->x(), grid ? (399 % per_row) * 256 : 0);
    EXPECT_GT(last->visibleRegion().boundingRect().height(), 0);
    ASSERT_TRUE(wait_until([&] { return all<QFrame>(name).size() < 150; }));

    // An icon for a freed card goes nowhere; back at the top the card is built again with it.
    s.sections[1].items[0].icon = catalog::Icon{png(8), "image/png"};
    show(s);
    ASSERT_TRUE(wait_until([&] { return window->icons_pending() == 0; }));
    find<QScrollArea>("sections")->verticalScrollBar()->setValue(0);
    ASSERT_TRUE(wait_until([&] {
      QFrame* first = card("access-3");
      return first && first->findChild<IconTile*>("iconTile")->shows_picture();
    }));
    s.sections[1].items[0].icon.reset();
  }
  EXPECT_TRUE(actions().empty());  // walking and scrolling send nothing
}

// A favourite toggled or a section closed far down a long catalog rebuilds the content: the
// view stays where the person scrolled to, and a focused star comes back in sight with its
// whole card, wherever the view was; another search starts at the top.
TEST_F(ScreensTest, RebuildsKeepTheViewInPlaceAndTheFocusedCardInSight) {
  for (const auto view : {catalog::View::Grid, catalog::View::List}) {
    SCOPED_TRACE(view == catalog::View::Grid ? "grid" : "list");
    const char* name = view == catalog::View::Grid ? "accessCard" : "accessRow";
    auto s = ready({3, 400});
    s.preferences.view = view;
    show(s);
    auto bar = [&] { return find<QScrollArea>("sections")->verticalScrollBar(); };
    auto wholly_in_sight = [&](QWidget* w) {
      return w->visibleRegion().boundingRect().size() == w->size();
    };
    // The first card of section 1 that is wholly in sight.
    auto card_in_sight = [&]() -> QFrame* {
      for (QFrame* c : all<QFrame>(name))
        if (c->isVisible() && c->property("tag").toString() != "access-0" && wholly_in_sight(c))
          return c;
      return nullptr;
    };
    auto index_of = [](QWidget* card) {
      return card->property("tag").toString().mid(QString("access-").size()).toInt();
    };
    const int middle = bar()->maximum() / 2;
    bar()->setValue(middle);
    ASSERT_TRUE(wait_until([&] { return card_in_sight() != nullptr; }));

    // Nothing of the catalog focused: a toggle elsewhere leaves the view in place.
    give_focus(find<QLineEdit>("searchBox"));
    int builds = window->content_builds();
    s.sections[0].items[0].favorite = !s.sections[0].items[0].favorite;
    show(s);
    ASSERT_EQ(window->content_builds(), builds + 1);
    EXPECT_EQ(bar()->value(), middle);

    // A star toggled by the keyboard: same place, its card wholly in sight, its ring drawn.
    struct Case {
      const char* what;
      int scroll_away_to;  // where the view goes before the toggle; -1: it stays
    };
    for (const Case& c : {Case{"in sight", -1}, Case{"scrolled away", 0}}) {
      SCOPED_TRACE(c.what);
      give_focus(find<QLineEdit>("searchBox"));
      QFrame* card = card_in_sight();
      ASSERT_NE(card, nullptr);
      const int at = bar()->value();
      auto* star = card->findChild<QToolButton*>("starButton");
      const QString tag = star->property("tag").toString();
      const QImage without = star->grab().toImage();
      give_focus(star);
      EXPECT_NE(star->grab().toImage(), without);  // the focus shows
      if (c.scroll_away_to >= 0) bar()->setValue(c.scroll_away_to);
      auto& item = s.sections[1].items[static_cast<size_t>(index_of(card) - 3)];
      item.favorite = !item.favorite;
      builds = window->content_builds();
      show(s);
      ASSERT_EQ(window->content_builds(), builds + 1);
      ASSERT_TRUE(wait_until([&] {
        QWidget* f = window->focusWidget();
        return f && f->property("tag").toString() == tag && wholly_in_sight(f->parentWidget());
      }));
      if (c.scroll_away_to < 0) {
        EXPECT_EQ(bar()->value(), at);
      }
    }

    // Another search, typed in the box, shows its results from the top.
    give_focus(find<QLineEdit>("searchBox"));
    s.search = "access";
    s.sections[1].items.pop_back();
    show(s);
    EXPECT_EQ(bar()->value(), 0);
  }
  EXPECT_EQ(actions().size(), 0u);
}

// A burst of scrolling (a held key, a spun wheel) is handled without the event loop turning in
// between: the cards each step frees must go then, not pile up for later.
TEST_F(ScreensTest, CardsFreedInABurstOfScrollingDoNotPileUp) {
  for (const auto view : {catalog::View::Grid, catalog::View::List}) {
    SCOPED_TRACE(view == catalog::View::Grid ? "grid" : "list");
    const char* name = view == catalog::View::Grid ? "accessCard" : "accessRow";
    auto s = ready({3, 2000});
    s.preferences.view = view;
    show(s);
    QScrollBar* bar = find<QScrollArea>("sections")->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 120 * bar->pageStep());
    qsizetype most = 0;
    for (int step = 1; step <= 120; ++step) {  // a page at a time, no event in between
      bar->setValue(step * bar->pageStep());
      most = std::max(most, all<QFrame>(name).size());
    }
    EXPECT_LT(most, 150);
  }
  EXPECT_TRUE(actions().empty());
}

TEST(ThemeGlyphs, AreDrawnOncePerNameSizeAndColourAndShared) {
  const QPixmap star = theme_pixmap("starred-symbolic", QColor(200, 150, 0), 14);
  EXPECT_EQ(star.size(), QSize(28, 28));  // twice the size for dense screens
  EXPECT_EQ(theme_pixmap("starred-symbolic", QColor(200, 150, 0), 14).cacheKey(), star.cacheKey());
  EXPECT_NE(theme_pixmap("starred-symbolic", QColor(0, 0, 0), 14).cacheKey(), star.cacheKey());
  EXPECT_NE(theme_pixmap("starred-symbolic", QColor(200, 150, 0), 16).cacheKey(), star.cacheKey());
  EXPECT_NE(theme_pixmap("computer-symbolic", QColor(200, 150, 0), 14).cacheKey(), star.cacheKey());
}

TEST_F(ScreensTest, ArrivingIconsGoIntoEveryTileOfTheirAccessWithoutARebuild) {
  auto s = catalog_snapshot();
  s.sections[0].items[0].icon.reset();
  s.sections[1].items[0].icon.reset();
  show(s);
  const int builds = window->content_builds();
  auto tiles = [&] {
    QList<IconTile*> out;
    for (QFrame* c : all<QFrame>("accessCard"))
      if (c->property("tag").toString() == "desk-1") out << c->findChild<IconTile*>("iconTile");
    return out;
  };
  ASSERT_EQ(tiles().size(), 2);  // a favourite shows twice
  for (IconTile* t : tiles()) EXPECT_EQ(t->property("glyph"), "computer-symbolic");

  s.sections[0].items[0].icon = catalog::Icon{png(8), "image/png"};
  s.sections[1].items[0].icon = s.sections[0].items[0].icon;
  show(s);
  EXPECT_EQ(window->content_builds(), builds);
  ASSERT_TRUE(wait_until([&] {
    for (IconTile* t : tiles())
      if (!t->shows_picture()) return false;
    return true;
  }));
  // The picture is painted in the middle of the tile.
  const QImage shot = tiles()[1]->grab().toImage();
  EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2).rgb(), QColor(30, 144, 255).rgb());
  EXPECT_EQ(window->icon_cache().size(), 1u);
}

catalog::StoredCredential stored(std::string id, std::string user, std::string domain,
                                 catalog::CredentialKind kind = catalog::CredentialKind::Password) {
  catalog::StoredCredential c;
  c.id = id;
  c.username = user;
  c.domain = domain;
  c.kind = kind;
  c.created_at = c.updated_at = "2026-01-02T03:04:05Z";
  return c;
}

catalog::Snapshot with_form() {
  auto s = catalog_snapshot();
  catalog::CredentialDialog d;
  d.access_id = "desk-1";
  d.stored = std::vector{stored("c1", "ana", "CORP"), stored("c2", "bob", "")};
  d.store_available = true;
  d.store_label = "Guardar esta credencial";
  d.can_submit = false;
  s.credential_dialog = d;
  return s;
}

TEST_F(ScreensTest, CredentialFormDrawsTheSnapshotAndReportsEveryEdit) {
  auto s = with_form();
  show(s);
  QDialog* d = dialog("connectDialog");
  ASSERT_TRUE(d->isVisible());
  auto* picker = find<QComboBox>("credentialPicker");
  ASSERT_TRUE(picker->isVisibleTo(d));
  ASSERT_EQ(picker->count(), 3);
  EXPECT_EQ(picker->itemText(0), "CORP\\ana");
  EXPECT_EQ(picker->itemText(1), "bob");
  EXPECT_EQ(picker->itemText(2), "dialogs.credential.otherCredential");
  EXPECT_EQ(picker->currentIndex(), 2);
  auto* user = find<QLineEdit>("usernameBox");
  auto* password = find<QLineEdit>("passwordBox");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(find<QCheckBox>("storeBox")->isVisibleTo(d));
  EXPECT_EQ(find<QCheckBox>("storeBox")->text(), "Guardar esta credencial");
  EXPECT_FALSE(find<QPushButton>("connectSubmit")->isEnabled());
  save(d, "credential-form-light");

  user->setFocus();
  QTest::keyClicks(user, "jo");
  password->setFocus();
  QTest::keyClicks(password, "pw");
  QTest::mouseClick(find<QCheckBox>("storeBox"), Qt::LeftButton);
  picker->setFocus();
  QTest::keyClick(picker, Qt::Key_Home);  // the first saved credential
  expect_actions({act::CredentialUsernameChanged{"j"}, act::CredentialUsernameChanged{"jo"},
                  act::CredentialPasswordChanged{SecretString("p")},
                  act::CredentialPasswordChanged{SecretString("pw")},
                  act::CredentialStoreToggled{true}, act::CredentialSelected{"c1"}});

  // While a field has the focus the snapshot leaves it alone; afterwards it applies.
  clear_standin_log();
  user->setFocus();
  s.credential_dialog->username = "library";
  s.credential_dialog->password = SecretString("pw");
  show(s);
  EXPECT_EQ(user->text(), "jo");
  picker->setFocus();
  show(s);
  EXPECT_EQ(user->text(), "library");
  // A saved credential selected: typed fields and store box go, nothing is echoed back.
  s.credential_dialog->selected_id = "c2";
  s.credential_dialog->can_submit = true;
  show(s);
  EXPECT_EQ(picker->currentIndex(), 1);
  EXPECT_FALSE(user->isVisibleTo(d));
  EXPECT_FALSE(find<QCheckBox>("storeBox")->isVisibleTo(d));
  EXPECT_TRUE(actions().empty());

  // Enter submits; the typed password does not stay in the closed dialog.
  QTest::keyClick(d, Qt::Key_Return);
  expect_actions({act::CredentialSubmitted{}});
  EXPECT_TRUE(password->text().isEmpty());
  // The library still asks for the credential: the dialog comes back; Escape cancels.
  ASSERT_TRUE(wait_until([&] { return d->isVisible(); }));
  QTest::keyClick(d, Qt::Key_Escape);
  expect_actions({act::CredentialSubmitted{}, act::CredentialCancelled{}});
  ASSERT_TRUE(wait_until([&] { return d->isVisible(); }));
  QTest::mouseClick(find<QPushButton>("manageLink"), Qt::LeftButton);
  expect_actions({act::CredentialSubmitted{}, act::CredentialCancelled{},
                  act::CredentialCancelled{}, act::CredentialsOpened{}});
  // The snapshot drops the dialog: the window closes it and sends nothing.
  s.credential_dialog.reset();
  show(s);
  EXPECT_FALSE(d->isVisible());
  ASSERT_TRUE(handle_posted_events(window.get()));
  EXPECT_EQ(actions().size(), 4u);
}

TEST_F(ScreensTest, CredentialFormLoadingAndEmptyLists) {
  auto s = with_form();
  s.credential_dialog->stored.reset();
  s.credential_dialog->store_available = false;
  s.credential_dialog->error = "Credencial recusada";
  show(s);
  QDialog* d = dialog("connectDialog");
  EXPECT_TRUE(find<QWidget>("credentialLoading")->isVisibleTo(d));
  EXPECT_FALSE(find<QComboBox>("credentialPicker")->isVisibleTo(d));
  EXPECT_TRUE(find<QLineEdit>("usernameBox")->isVisibleTo(d));
  EXPECT_FALSE(find<QCheckBox>("storeBox")->isVisibleTo(d));
  EXPECT_EQ(find<QLabel>("credentialError")->text(), "Credencial recusada");
  s.credential_dialog->stored = std::vector<catalog::StoredCredential>{};
  s.preferences.theme = catalog::Theme::Dark;
  show(s);
  EXPECT_FALSE(find<QWidget>("credentialLoading")->isVisibleTo(d));
  EXPECT_FALSE(find<QComboBox>("credentialPicker")->isVisibleTo(d));
  save(d, "credential-form-dark");
}

TEST_F(ScreensTest, ConnectingNoticeWaitsFourHundredMilliseconds) {
  auto s = catalog_snapshot();
  s.connecting_as = catalog::ConnectingAs{"desk-1", "CORP\\ana"};
  show(s);
  QDialog* d = dialog("connectDialog");
  QTimer* timer = window->credential_view()->connecting_timer();
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 400);
  EXPECT_TRUE(timer->isSingleShot());
  EXPECT_FALSE(d->isVisible());
  // A later snapshot of the same opening does not restart the wait... and an opening that
  // ends in time never shows the notice.
  show(s);
  EXPECT_FALSE(d->isVisible());
  auto done = s;
  done.connecting_as.reset();
  show(done);
  EXPECT_FALSE(timer->isActive());
  window->credential_view()->connecting_timer_tick();
  EXPECT_FALSE(d->isVisible());

  // A slow one: shown when the timer fires.
  show(s);
  EXPECT_TRUE(timer->isActive());
  window->credential_view()->connecting_timer_tick();
  ASSERT_TRUE(d->isVisible());
  EXPECT_EQ(find<QLabel>("connectingText")->text(),
            "dialogs.credential.connectingAs identity=CORP\\ana");
  EXPECT_FALSE(find<QPushButton>("connectSubmit")->isVisible());
  EXPECT_EQ(find<QPushButton>("connectClose")->text(), "dialogs.credential.useOtherCredential");
  // Its window is named like the catalog's, and its one button sits in the middle.
  EXPECT_EQ(d->windowTitle(), window->windowTitle());
  QCoreApplication::processEvents();
  auto* other = find<QPushButton>("connectClose");
  const int button_centre = other->mapTo(d, other->rect().center()).x();
  EXPECT_NEAR(button_centre, d->rect().center().x(), 2);
  save(d, "connecting-as");
  // The next access's notice follows at once.
  s.connecting_as = catalog::ConnectingAs{"app-1", "bob"};
  show(s);
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(find<QLabel>("connectingText")->text(), "dialogs.credential.connectingAs identity=bob");
  // Both in one snapshot: the form.
  auto both = with_form();
  both.connecting_as = s.connecting_as;
  show(both);
  EXPECT_TRUE(find<QWidget>("credentialForm")->isVisible());
  // The form's buttons go back to the right.
  QCoreApplication::processEvents();
  EXPECT_GT(other->mapTo(d, QPoint(other->width(), 0)).x(), d->width() - 40);
  show(s);
  QTest::keyClick(d, Qt::Key_Escape);
  expect_actions({act::UseOtherCredentialRequested{"app-1"}});
}

catalog::Snapshot panel_snapshot() {
  auto s = catalog_snapshot();
  s.panel_open = true;
  s.update_notice = catalog::UpdateNotice{"0.8.0", false, false, false};
  return s;
}

TEST_F(ScreensTest, AccountPanelShowsThePersonAndItsEntriesSendTheirActions) {
  auto s = panel_snapshot();
  show(s);
  auto* flyout = find<QFrame>("panelFlyout");
  ASSERT_TRUE(flyout->isVisible());
  EXPECT_TRUE(find<QLabel>("updateBadge")->isVisible());
  EXPECT_EQ(find<QLabel>("userName")->text(), "Ana Souza");
  EXPECT_EQ(find<QLabel>("userEmail")->text(), "ana@example.test");
  EXPECT_EQ(find<QLabel>("workspaceName")->text(), "Acme Corp");
  EXPECT_EQ(find<QLabel>("workspacePicture")->property("initials"), "A");
  EXPECT_EQ(find<QLabel>("versionText")->text(), "account.version version=0.7.2");
  EXPECT_TRUE(find<QLabel>("productName")->isVisible());  // no logo file here
  EXPECT_EQ(find<QPushButton>("updateButton")->text(), "account.update.action version=0.8.0");
  save(flyout, "account-panel-light");

  for (const char* name :
       {"updateButton", "switchButton", "credentialsButton", "preferencesButton", "logoutButton"})
    QTest::mouseClick(find<QPushButton>(name), Qt::LeftButton);
  expect_actions({act::UpdatePressed{}, act::WorkspaceSwitchOpened{}, act::CredentialsOpened{},
                  act::PreferencesOpened{}, act::LogoutPressed{}});

  // Downloading: the button is disabled and the hint hidden; no user name, e-mail stays.
  s.update_notice->downloading = true;
  s.user.name.clear();
  s.current_workspace.reset();
  show(s);
  EXPECT_FALSE(find<QPushButton>("updateButton")->isEnabled());
  EXPECT_FALSE(find<QLabel>("updateHint")->isVisible());
  EXPECT_FALSE(find<QLabel>("userName")->isVisible());
  EXPECT_TRUE(find<QLabel>("userEmail")->isVisible());
  EXPECT_EQ(find<QLabel>("workspacePicture")->property("initials"), "");

  // Closed by the library: no echo. Dismissed by the person: one PanelToggled.
  clear_standin_log();
  s.panel_open = false;
  show(s);
  EXPECT_FALSE(flyout->isVisible());
  s.panel_open = true;
  show(s);
  ASSERT_TRUE(flyout->isVisible());
  show(s);  // already open: nothing changes
  flyout->close();
  expect_actions({act::PanelToggled{}});
}

TEST_F(ScreensTest, WorkspaceSwitcherSearchesListsAndSelects) {
  auto s = panel_snapshot();
  s.workspace_query = "";
  s.switch_recent = {{"acme", "Acme Corp"}};
  s.switch_results = {{"acme", "Acme Corp"}, {"beta", "beta labs"}, {"zeta", "Zeta"}};
  deliver_event(observer, catalog::ShellEvent::FocusWorkspaceSearch);
  show(s);
  auto* search = find<QLineEdit>("workspaceSearch");
  EXPECT_TRUE(find<QWidget>("panelSwitch")->isVisible());
  EXPECT_FALSE(find<QWidget>("panelMain")->isVisible());
  window->activateWindow();
  EXPECT_TRUE(wait_until([&] { return search->hasFocus(); }));
  auto* recent = find<QListWidget>("recentList");
  auto* results = find<QListWidget>("resultsList");
  EXPECT_EQ(recent->count(), 1);
  ASSERT_EQ(results->count(), 3);
  EXPECT_EQ(results->item(1)->toolTip(), "beta labs · beta");
  // The avatar shows the label's initial by the library's own rule.
  EXPECT_EQ(results->itemWidget(results->item(1))
                ->findChild<QLabel*>("workspaceRowPicture")
                ->property("initials"),
            "B");
  EXPECT_NE(results->itemWidget(results->item(0))->findChild<QLabel*>("currentMark"), nullptr);
  EXPECT_EQ(results->itemWidget(results->item(1))->findChild<QLabel*>("currentMark"), nullptr);
  EXPECT_EQ(find<QLabel>("allHeader")->text(), "workspaceSwitch.all");
  save(find<QFrame>("panelFlyout"), "workspace-switcher-light");

  QTest::keyClicks(search, "be");
  // What is being typed stays while snapshots arrive.
  s.workspace_query = "b";
  s.switch_recent.clear();
  s.switch_results = {{"beta", "beta labs"}};
  show(s);
  EXPECT_EQ(search->text(), "be");
  EXPECT_FALSE(find<QLabel>("recentHeader")->isVisible());
  EXPECT_FALSE(find<QLabel>("allHeader")->isVisible());
  results = find<QListWidget>("resultsList");
  QRect row = results->visualItemRect(results->item(0));
  QTest::mouseClick(results->viewport(), Qt::LeftButton, {}, row.center());
  QTest::mouseClick(find<QToolButton>("backButton"), Qt::LeftButton);
  expect_actions({act::WorkspaceQueryChanged{"b"}, act::WorkspaceQueryChanged{"be"},
                  act::WorkspaceSelected{"beta"}, act::WorkspaceSwitchClosed{}});
  s.switch_results.clear();
  show(s);
  EXPECT_TRUE(find<QLabel>("noResultsText")->isVisible());
  EXPECT_FALSE(find<QListWidget>("resultsList")->isVisible());
}

TEST(LastUsedMoment, NeedsAnOffsetAndTakesZAsUtc) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: never used
  };
  for (const auto& c : std::vector<Case>{
           {"2026-02-01T09:15:00Z", "2026-02-01T09:15:00Z"},
           {"2026-02-01T09:15:00.250Z", "2026-02-01T09:15:00Z"},
           {"2026-03-04T10:20:30+01:00", "2026-03-04T09:20:30Z"},
           {"2026-03-04T10:20:30-03:30", "2026-03-04T13:50:30Z"},
           {"2026-03-04T10:20:30", nullptr},  // no offset: no one moment
           {"2026-02-30T10:20:30Z", nullptr},
           {"yesterday", nullptr},
           {"", nullptr},
       }) {
    SCOPED_TRACE(c.text);
    const auto at = last_used_moment(c.text);
    ASSERT_EQ(at.has_value(), c.utc != nullptr);
    if (at) {
      EXPECT_EQ(at->toUTC().toString(Qt::ISODate), c.utc);
    }
  }
}

TEST_F(ScreensTest, CredentialsSheetListsAndSwitchesBetweenItsFourModes) {
  auto s = catalog_snapshot();
  s.credentials_open = true;
  s.credentials_status = catalog::credentials_status::Loading{};
  show(s);
  QDialog* d = dialog("sheetDialog");
  ASSERT_TRUE(d->isVisible());
  struct Expect {
    const char* what;
    catalog::CredentialsStatus status;
    bool progress, toolbar, retry, list;
    QString message;
  };
  auto key = stored("k1", "deploy", "", catalog::CredentialKind::Key);
  key.origin = catalog::CredentialOrigin::Generated;
  key.public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB deploy@acme";
  key.fingerprint = "SHA256:abc";
  auto pw = stored("p1", "ana", "CORP");
  pw.last_used_at = "2026-03-04T10:20:30Z";  // the service's own form
  auto odd = stored("p2", "bob", "");
  odd.last_used_at = "yesterday";
  for (const auto& e : std::vector<Expect>{
           {"loading", catalog::credentials_status::Loading{}, true, false, false, false, ""},
           {"not configured", catalog::credentials_status::NotConfigured{}, false, false, false,
            false, "credentials.unavailable"},
           {"error", catalog::credentials_status::Error{"boom"}, false, false, true, false,
            "credentials.error"},
           {"empty", catalog::credentials_status::Ready{}, false, true, false, false,
            "credentials.empty"},
       }) {
    SCOPED_TRACE(e.what);
    s.credentials_status = e.status;
    show(s);
    EXPECT_EQ(find<QWidget>("sheetProgress")->isVisible(), e.progress);
    EXPECT_EQ(find<QWidget>("sheetToolbar")->isVisible(), e.toolbar);
    EXPECT_EQ(find<QWidget>("retryButton")->isVisible(), e.retry);
    EXPECT_EQ(find<QWidget>("credentialList")->isVisible(), e.list);
    auto* message = find<QLabel>("sheetMessage");
    EXPECT_EQ(message->isVisible() ? message->text() : QString(), e.message);
  }
  QTest::mouseClick(find<QPushButton>("importKeyButton"), Qt::LeftButton);
  QTest::mouseClick(find<QPushButton>("generateKeyButton"), Qt::LeftButton);
  s.credentials = {pw, key, odd};
  show(s);
  auto* list = find<QListWidget>("credentialList");
  ASSERT_EQ(list->count(), 3);
  QWidget* pw_row = list->itemWidget(list->item(0));
  QWidget* key_row = list->itemWidget(list->item(1));
  EXPECT_NE(pw_row->findChild<QPushButton*>("changePasswordButton"), nullptr);
  EXPECT_EQ(key_row->findChild<QPushButton*>("changePasswordButton"), nullptr);
  EXPECT_EQ(key_row->findChild<QLabel*>("credentialKind")->text(), "credentials.kind.keyGenerated");
  EXPECT_EQ(key_row->findChild<QLabel*>("credentialDomain")->text(), "credentials.noDomain");
  EXPECT_EQ(key_row->findChild<QLabel*>("credentialFingerprint")->text(), "SHA256:abc");
  EXPECT_TRUE(pw_row->findChild<QLabel*>("credentialLastUsed")
                  ->text()
                  .startsWith("credentials.lastUsedAt date="));
  // The date follows the window's language, not the system's locale.
  for (const auto& [language, form] : std::vector<std::pair<catalog::Language, QString>>{
           {catalog::Language::En,
            R"(^credentials\.lastUsedAt date=\d{1,2}/\d{1,2}/\d{2},? \d{1,2}:\d{2}.?[AP]M$)"},
           {catalog::Language::Pt,
            R"(^credentials\.lastUsedAt date=\d{2}/\d{2}/\d{4},? \d{2}:\d{2}$)"}}) {
    s.language = language;
    show(s);
    auto* row = list->itemWidget(list->item(0));
    const QString text = row->findChild<QLabel*>("credentialLastUsed")->text();
    EXPECT_TRUE(QRegularExpression(form).match(text).hasMatch()) << text.toStdString();
  }
  s.language = catalog::Language::Pt;
  show(s);
  pw_row = list->itemWidget(list->item(0));
  key_row = list->itemWidget(list->item(1));
  EXPECT_EQ(list->itemWidget(list->item(2))->findChild<QLabel*>("credentialLastUsed")->text(),
            "credentials.neverUsed");
  QTest::mouseClick(key_row->findChild<QToolButton*>("copyPublicKey"), Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(*key.public_key));
  save(d, "credentials-list-light");
  QTest::mouseClick(pw_row->findChild<QPushButton*>("changePasswordButton"), Qt::LeftButton);
  QTest::mouseClick(key_row->findChild<QPushButton*>("removeButton"), Qt::LeftButton);
  expect_actions({act::NewKeyOpened{catalog::KeyDialogMode::Paste},
                  act::NewKeyOpened{catalog::KeyDialogMode::Generate},
                  act::ChangePasswordOpened{"p1"}, act::RemoveCredentialRequested{"k1"}});

  // Change password: typed secrets reported, the buttons never close the dialog.
  clear_standin_log();
  s.change_password_dialog =
      catalog::ChangePasswordDialog{"p1", "ana", "CORP", {}, {}, true, false};
  show(s);
  EXPECT_EQ(find<QLabel>("sheetTitle")->text(),
            "credentials.changePasswordDialog.title identity=CORP\\ana");
  EXPECT_TRUE(find<QLabel>("mismatchText")->isVisible());
  auto* fresh = find<QLineEdit>("newPasswordBox");
  EXPECT_EQ(fresh->echoMode(), QLineEdit::Password);
  fresh->setFocus();
  QTest::keyClicks(fresh, "n");
  auto* confirm = find<QLineEdit>("confirmPasswordBox");
  confirm->setFocus();
  QTest::keyClicks(confirm, "n");
  QTest::mouseClick(find<QPushButton>("sheetPrimary"), Qt::LeftButton);
  QTest::keyClick(d, Qt::Key_Escape);
  EXPECT_TRUE(d->isVisible());
  save(d, "credentials-change-password");
  expect_actions({act::ChangePasswordChanged{SecretString("n")},
                  act::ChangePasswordConfirmChanged{SecretString("n")},
                  act::ChangePasswordSubmitted{}, act::ChangePasswordClosed{}});
  // Back to the list: the typed passwords are gone from the page.
  s.change_password_dialog.reset();
  show(s);
  EXPECT_TRUE(fresh->text().isEmpty());

  clear_standin_log();
  s.remove_credential_confirm = odd;
  show(s);
  EXPECT_EQ(find<QLabel>("sheetTitle")->text(), "credentials.removeTitle identity=bob");
  QTest::mouseClick(find<QPushButton>("sheetPrimary"), Qt::LeftButton);
  QTest::mouseClick(find<QPushButton>("sheetClose"), Qt::LeftButton);
  EXPECT_TRUE(d->isVisible());
  expect_actions({act::RemoveCredentialConfirmed{}, act::RemoveCredentialCancelled{}});
  s.remove_credential_confirm.reset();

  // New key, pasted: the submit button follows the rule the library acts on, and rests while
  // a key is being sent.
  clear_standin_log();
  catalog::NewKeyDialog nk;
  nk.mode = catalog::KeyDialogMode::Paste;
  nk.username = "deploy";
  s.new_key_dialog = nk;
  show(s);
  auto* primary = find<QPushButton>("sheetPrimary");
  EXPECT_FALSE(primary->isEnabled());
  s.new_key_dialog->private_key = SecretString(" ");
  s.new_key_dialog->submitting = true;
  show(s);
  EXPECT_FALSE(primary->isEnabled());
  s.new_key_dialog->submitting = false;
  show(s);
  EXPECT_TRUE(primary->isEnabled());
  auto* pk = find<QPlainTextEdit>("privateKeyBox");
  pk->setFocus();
  pk->selectAll();
  QTest::keyClicks(pk, "K");
  auto* phrase = find<QLineEdit>("passphraseBox");
  EXPECT_EQ(phrase->echoMode(), QLineEdit::Password);
  phrase->setFocus();
  QTest::keyClicks(phrase, "x");
  QTest::keyClick(d, Qt::Key_Return);
  expect_actions({act::NewKeyPrivateKeyChanged{SecretString("K")},
                  act::NewKeyPassphraseChanged{SecretString("x")}, act::NewKeySubmitted{}});
  // Generated: no key fields; the result shows the public half only and no secret remains.
  s.new_key_dialog->mode = catalog::KeyDialogMode::Generate;
  s.new_key_dialog->private_key = SecretString("-----BEGIN OPENSSH PRIVATE KEY-----");
  show(s);
  EXPECT_FALSE(pk->isVisible());
  s.new_key_dialog->result = catalog::SavedCredential{"k2",
                                                      "deploy",
                                                      "",
                                                      catalog::CredentialKind::Key,
                                                      catalog::CredentialOrigin::Generated,
                                                      "ssh-ed25519 AAAAnew",
                                                      "SHA256:new"};
  show(s);
  EXPECT_EQ(find<QLabel>("publicKeyText")->text(), "ssh-ed25519 AAAAnew");
  EXPECT_FALSE(primary->isVisible());
  EXPECT_TRUE(pk->toPlainText().isEmpty());
  EXPECT_TRUE(phrase->text().isEmpty());
  for (QLabel* l : d->findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains("PRIVATE KEY"));
  save(d, "credentials-new-key-result");
  QTest::mouseClick(find<QToolButton>("copyKeyButton"), Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "ssh-ed25519 AAAAnew");

  // The list's Done closes the sheet and says so once.
  clear_standin_log();
  s.new_key_dialog.reset();
  show(s);
  QTest::mouseClick(find<QPushButton>("sheetClose"), Qt::LeftButton);
  expect_actions({act::CredentialsClosed{}});
  EXPECT_FALSE(d->isVisible());
}

TEST_F(ScreensTest, PreferencesFollowTheSnapshotAndOneDialogShowsAtATime) {
  // The credential form is open: the preferences wait for it.
  auto s = with_form();
  s.preferences.theme = catalog::Theme::Light;
  show(s);
  s.prefs_open = true;
  show(s);
  QDialog* prefs = dialog("prefsDialog");
  EXPECT_TRUE(dialog("connectDialog")->isVisible());
  EXPECT_FALSE(prefs->isVisible());
  s.credential_dialog.reset();
  show(s);
  ASSERT_TRUE(wait_until([&] { return prefs->isVisible(); }));
  EXPECT_TRUE(find<QRadioButton>("themeLightOption")->isChecked());
  EXPECT_EQ(find<QComboBox>("languageChoice")->currentIndex(), 0);  // stored System
  EXPECT_EQ(find<QLabel>("prefsVersionText")->text(), "preferences.updates.version version=0.7.2");
  EXPECT_FALSE(find<QLabel>("updateStatusText")->isVisible());
  EXPECT_TRUE(find<QPushButton>("agentsButton")->isEnabled());
  EXPECT_TRUE(actions().empty());
  save(prefs, "preferences-light");

  QTest::mouseClick(find<QRadioButton>("themeDarkOption"), Qt::LeftButton);
  auto* language = find<QComboBox>("languageChoice");
  language->setFocus();
  QTest::keyClick(language, Qt::Key_End);
  QTest::mouseClick(find<QPushButton>("checkUpdateButton"), Qt::LeftButton);
  expect_actions({act::ThemeSelected{catalog::Theme::Dark},
                  act::LanguageSelected{catalog::Language::En}, act::CheckUpdatePressed{}});

  s.preferences.theme = catalog::Theme::Dark;
  s.update_notice = catalog::UpdateNotice{"0.9.0", false, true, false};
  s.current_workspace.reset();
  show(s);
  EXPECT_TRUE(find<QRadioButton>("themeDarkOption")->isChecked());
  EXPECT_EQ(find<QLabel>("updateStatusText")->text(), "account.update.downloading version=0.9.0");
  EXPECT_FALSE(find<QPushButton>("agentsButton")->isEnabled());
  save(prefs, "preferences-dark");
  EXPECT_EQ(actions().size(), 3u);

  // Closed by the library: no echo. Closed by the person: PreferencesClosed once.
  s.prefs_open = false;
  show(s);
  EXPECT_FALSE(prefs->isVisible());
  s.prefs_open = true;
  show(s);
  ASSERT_TRUE(wait_until([&] { return prefs->isVisible(); }));
  QTest::mouseClick(find<QPushButton>("prefsDone"), Qt::LeftButton);
  expect_actions({act::ThemeSelected{catalog::Theme::Dark},
                  act::LanguageSelected{catalog::Language::En}, act::CheckUpdatePressed{},
                  act::PreferencesClosed{}});
}

TEST_F(ScreensTest, DialogsTakeTheSizeOfWhatTheyShowAndFocusTheirFirstField) {
  RealTexts texts;
  // The credential form: typed fields, then a saved credential without them.
  auto s = with_form();
  show(s);
  QDialog* form = dialog("connectDialog");
  ASSERT_TRUE(form->isVisible());
  EXPECT_EQ(form->focusWidget(), find<QComboBox>("credentialPicker"));
  EXPECT_THAT(cut_texts(form), ::testing::IsEmpty());
  const int typed_height = form->height();
  s.credential_dialog->selected_id = "c1";
  show(s);
  // (The window system applies a new size at its own pace.)
  const int fields = 3 * find<QLineEdit>("usernameBox")->height();
  EXPECT_TRUE(wait_until([&] { return form->height() < typed_height - fields; }))
      << form->height() << " of " << typed_height;
  EXPECT_THAT(cut_texts(form), ::testing::IsEmpty());
  save(form, "credential-form-saved");
  s.credential_dialog.reset();
  show(s);
  ASSERT_TRUE(wait_until([&] { return !form->isVisible() && !window->open_dialog(); }));

  // The sheet: the list, then the change-password page at its own smaller size.
  s.credentials_open = true;
  s.credentials_status = catalog::credentials_status::Ready{};
  auto key = stored("k1", "deploy", "", catalog::CredentialKind::Key);
  key.public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB deploy@acme";
  s.credentials = {stored("p1", "ana", "CORP"), key, stored("p2", "bob", "")};
  show(s);
  QDialog* sheet = dialog("sheetDialog");
  ASSERT_TRUE(wait_until([&] { return sheet->isVisible(); }));
  EXPECT_EQ(sheet->focusWidget(), find<QPushButton>("importKeyButton"));
  EXPECT_THAT(cut_texts(sheet), ::testing::IsEmpty());
  const QSize list_size = sheet->size();
  s.change_password_dialog =
      catalog::ChangePasswordDialog{"p1", "ana", "CORP", {}, {}, false, false};
  show(s);
  EXPECT_TRUE(wait_until([&] {
    return sheet->height() < list_size.height() && sheet->width() < list_size.width();
  })) << sheet->width()
      << "x" << sheet->height();
  EXPECT_THAT(cut_texts(sheet), ::testing::IsEmpty());
  save(sheet, "credentials-change-password-sized");
  s.change_password_dialog.reset();
  show(s);
  EXPECT_THAT(cut_texts(sheet), ::testing::IsEmpty());
  s.credentials_open = false;
  show(s);
  ASSERT_TRUE(wait_until([&] { return !sheet->isVisible() && !window->open_dialog(); }));

  // Preferences: the panel at its width, nothing scrolls sideways, even walking it with Tab.
  s.prefs_open = true;
  s.update_notice = catalog::UpdateNotice{"0.9.0", false, false, false};
  show(s);
  QDialog* prefs = dialog("prefsDialog");
  ASSERT_TRUE(wait_until([&] { return prefs->isVisible(); }));
  auto* scroll = prefs->findChild<QScrollArea*>();
  EXPECT_GE(scroll->widget()->width(), 380);
  EXPECT_LE(scroll->widget()->width(), 420);
  EXPECT_EQ(prefs->focusWidget(), find<QRadioButton>("themeSystemOption"));
  EXPECT_THAT(cut_texts(prefs), ::testing::IsEmpty());
  for (int i = 0; i < 8; ++i) {
    QTest::keyClick(prefs->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(scroll->horizontalScrollBar()->value(), 0) << i;
  }
  EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
  save(prefs, "preferences-sized");
}

TEST_F(ScreensTest, PanelOpenedByTheMouseTakesTheKeyboardAndClosesWithEscape) {
  auto s = panel_snapshot();
  s.panel_open = false;
  show(s);
  QTest::mouseClick(window->account_button(), Qt::LeftButton);
  expect_actions({act::PanelToggled{}});
  s.panel_open = true;
  show(s);
  auto* flyout = find<QFrame>("panelFlyout");
  ASSERT_TRUE(flyout->isVisible());
  QWidget* focused = window->focusWidget();
  ASSERT_NE(focused, nullptr);
  EXPECT_TRUE(flyout->isAncestorOf(focused)) << focused->objectName().toStdString();
  QTest::keyClick(focused, Qt::Key_Escape);
  EXPECT_FALSE(flyout->isVisible());
  expect_actions({act::PanelToggled{}, act::PanelToggled{}});
  EXPECT_EQ(window->focusWidget(), window->account_button());
}

TEST_F(ScreensTest, AccountButtonShowsAFocusRingInsideItsCircle) {
  for (auto theme : {catalog::Theme::Light, catalog::Theme::Dark}) {
    auto s = catalog_snapshot();
    s.preferences.theme = theme;
    show(s);
    QToolButton* account = window->account_button();
    give_focus(find<QLineEdit>("searchBox"));
    const QImage without = account->grab().toImage();
    give_focus(account);
    const QImage with = account->grab().toImage();
    EXPECT_NE(with, without);
    // The ring is drawn in the text colour on the circle's edge, not as a border that grows it.
    const QColor text = window->colors().text;
    const QColor edge = with.pixelColor(with.width() / 2, 1);
    EXPECT_LT(std::abs(edge.lightness() - text.lightness()), 40) << edge.name().toStdString();
    EXPECT_EQ(account->size(), QSize(32, 32));
    EXPECT_THAT(cut_texts(find<QWidget>("titleBar")), ::testing::IsEmpty());
    save(account, theme == catalog::Theme::Dark ? "account-focus-dark" : "account-focus-light");
  }
}

TEST_F(ScreensTest, NamesShowOnOneLineWithAnEllipsisAndKindPillsAreRound) {
  struct Case {
    std::string name;
    QString shown;  // empty: too wide, shown cut with an ellipsis
  };
  const std::vector<Case> cases = {
      {"Servidor\tde arquivos", "Servidor de arquivos"},
      {"Linha um\nlinha dois", "Linha um linha dois"},
      {"Sino\x07 e apagar\x7f", "Sino  e apagar "},
      {"Separador\u2028de linha", "Separador de linha"},
      {"Banco de dados de produção do datacenter de São Paulo, réplica 2, com o nome inteiro "
       "do sistema de faturamento e do seu ambiente de homologação",
       ""},
      {"Nome\tcom tabulação e muito comprido para caber no cartão inteiro ou mesmo na linha "
       "da lista, que é bem mais larga do que um cartão da grade",
       ""},
  };
  for (auto view : {catalog::View::Grid, catalog::View::List}) {
    auto s = snapshot(st::Ready{});
    s.empty = false;
    s.preferences.view = view;
    catalog::SectionSnapshot only{"all", std::nullopt, false, {}};
    for (size_t i = 0; i < cases.size(); ++i) {
      auto it = item("n" + std::to_string(i), catalog::ConnectionKind::Desktop, true, false);
      it.name = cases[i].name;
      only.items.push_back(it);
    }
    s.sections = {only};
    window->resize(1040, 700);
    show(s);
    QCoreApplication::processEvents();
    const auto labels = all<QLabel>("accessName");
    ASSERT_EQ(labels.size(), static_cast<qsizetype>(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      QLabel* l = labels[static_cast<qsizetype>(i)];
      const QString text = l->text();
      for (QChar c : text)
        EXPECT_NE(c.category(), QChar::Other_Control) << static_cast<int>(c.unicode());
      if (!cases[i].shown.isEmpty()) {
        EXPECT_EQ(text, cases[i].shown);
      } else {
        EXPECT_TRUE(text.endsWith(QChar(0x2026))) << text.toStdString();
        EXPECT_GT(text.size(), 3);
      }
      EXPECT_LE(l->fontMetrics().horizontalAdvance(text), l->contentsRect().width());
    }
    EXPECT_THAT(cut_texts(window.get()),
                ::testing::Not(::testing::Contains(::testing::StartsWith("accessName"))));
    // The pill's corners are round: its top-left pixel is the card's, not the pill's.
    QLabel* pill = all<QLabel>("kindPill").front();
    EXPECT_GE(pill->height(), 20);
    const QImage image = pill->grab().toImage();
    const QColor middle = image.pixelColor(image.width() / 2, 1);
    const QColor corner = image.pixelColor(0, 0);
    EXPECT_NE(corner, middle);
    save(window.get(), view == catalog::View::Grid ? "names-grid" : "names-list");
  }
}

TEST_F(ScreensTest, OpenedListsAndMenusTakeTheChosenTheme) {
  // Each opens as a window of its own: its background must follow the theme chosen after the
  // window was built, both ways.
  auto dark_enough = [](QWidget* popup, bool dark) {
    const QImage image = popup->grab().toImage();
    image.save(QString(TARNHOLLOW_TEST_OUTPUT) + "/popup-" + popup->metaObject()->className() +
               (dark ? "-dark" : "-light") + ".png");
    const int lightness = image.pixelColor(image.width() - 3, image.height() / 2).lightness();
    return dark ? lightness < 100 : lightness > 160;
  };
  for (auto theme : {catalog::Theme::Dark, catalog::Theme::Light, catalog::Theme::Dark}) {
    const bool dark = theme == catalog::Theme::Dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    auto s = catalog_snapshot();
    s.preferences.theme = theme;
    s.prefs_open = true;
    show(s);
    ASSERT_TRUE(wait_until([&] { return dialog("prefsDialog")->isVisible(); }));
    auto* language = find<QComboBox>("languageChoice");
    language->showPopup();
    ASSERT_TRUE(wait_until([&] { return language->view()->isVisible(); }));
    EXPECT_TRUE(dark_enough(language->view()->window(), dark));
    language->hidePopup();
    s.prefs_open = false;
    show(s);

    auto f = with_form();
    f.preferences.theme = theme;
    show(f);
    auto* picker = find<QComboBox>("credentialPicker");
    ASSERT_TRUE(wait_until([&] { return picker->isVisible(); }));
    picker->showPopup();
    ASSERT_TRUE(wait_until([&] { return picker->view()->isVisible(); }));
    EXPECT_TRUE(dark_enough(picker->view()->window(), dark));
    picker->hidePopup();
    f.credential_dialog.reset();
    show(f);

    QWidget* card = card_of(all<QFrame>("accessCard"), "desk-1");
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(10, 10),
                            card->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(card, &event);
    QMenu* menu = nullptr;
    ASSERT_TRUE(wait_until([&] {
      for (QMenu* m : card->findChildren<QMenu*>("itemMenu"))
        if (m->isVisible()) menu = m;
      return menu != nullptr;
    }));
    EXPECT_TRUE(dark_enough(menu, dark));
    menu->close();
  }
}

// The Tab order as a person walks it from the focused control, each stop named by its tag or,
// without one, its object name.
std::vector<std::string> tab_walk(int steps) {
  std::vector<std::string> stops;
  for (int i = 0; i < steps; ++i) {
    QWidget* w = QApplication::focusWidget();
    if (!w) break;
    const QVariant tag = w->property("tag");
    stops.push_back(tag.isValid() ? tag.toString().toStdString() : w->objectName().toStdString());
    QTest::keyClick(w, Qt::Key_Tab);
  }
  return stops;
}

TEST_F(ScreensTest, TabWalksTheToolbarThenEachSectionHeaderBeforeItsCards) {
  // The toolbar first, then each section: its header, then its cards with their stars. A
  // collapsed section offers only its header. The same after the content is built again.
  const std::vector<std::string> expected = {
      "accountButton", "searchBox",   "gridItem",    "refreshButton", "section:favorites",
      "desk-1",        "star:desk-1", "section:all", "desk-1",        "star:desk-1",
      "app-1",         "star:app-1",  "term-1",      "star:term-1",   "section:closed",
      "accountButton"};
  auto s = catalog_snapshot();
  show(s);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    give_focus(window->account_button());
    EXPECT_EQ(tab_walk(static_cast<int>(expected.size())), expected);
    show(snapshot(st::Loading{}));
    show(s);
  }
}

TEST_F(ScreensTest, EveryScreenStaysInsideTheWindowInLightAndDark) {
  EXPECT_EQ(window->size(), QSize(1040, 700));
  for (auto theme : {catalog::Theme::Light, catalog::Theme::Dark}) {
    const std::string suffix = theme == catalog::Theme::Dark ? "-dark" : "-light";
    for (auto view : {catalog::View::Grid, catalog::View::List}) {
      auto s = catalog_snapshot();
      s.preferences.theme = theme;
      s.preferences.view = view;
      s.warning = "Aviso de teste";
      s.update_notice = catalog::UpdateNotice{"0.8.0", false, false, false};
      show(s);
      expect_inside(window.get());
      save(window.get(),
           std::string("window-") + (view == catalog::View::Grid ? "grid" : "list") + suffix);
    }
    auto s = panel_snapshot();
    s.preferences.theme = theme;
    show(s);
    save(find<QFrame>("panelFlyout"), "account-panel" + suffix);
    s.panel_open = false;
    s.credentials_open = true;
    s.credentials_status = catalog::credentials_status::Ready{};
    s.credentials = {stored("p1", "ana", "CORP")};
    show(s);
    save(dialog("sheetDialog"), "credentials-list" + suffix);
    s.credentials_open = false;
    s.prefs_open = true;
    show(s);
    ASSERT_TRUE(wait_until([&] { return dialog("prefsDialog")->isVisible(); }));
    save(dialog("prefsDialog"), "preferences" + suffix);
    s.prefs_open = false;
    show(s);
  }
}

TEST_F(ScreensTest, WorkspacesAreChosenWithTheKeyboardAlone) {
  // Enter or Space on a row chooses it; Enter in the search box chooses the first result, once
  // the library's results are for what was typed.
  struct Case {
    const char* what;
    int key;
    bool in_search;
    const char* chosen;
  };
  for (const Case& c : {Case{"Enter on a row", Qt::Key_Return, false, "beta"},
                        Case{"Space on a row", Qt::Key_Space, false, "beta"},
                        Case{"Enter in the search", Qt::Key_Return, true, "zeta"}}) {
    SCOPED_TRACE(c.what);
    clear_standin_log();
    auto s = panel_snapshot();
    s.workspace_query = "";
    s.switch_results = {{"acme", "Acme Corp"}, {"beta", "beta labs"}, {"zeta", "Zeta"}};
    deliver_event(observer, catalog::ShellEvent::FocusWorkspaceSearch);
    show(s);
    auto* search = find<QLineEdit>("workspaceSearch");
    window->activateWindow();
    ASSERT_TRUE(wait_until([&] { return search->hasFocus(); }));
    if (c.in_search) {
      QTest::keyClicks(search, "z");
      QTest::keyClick(search, Qt::Key_Return);
      // The results on screen are still those of the empty query: nothing chosen yet.
      QCoreApplication::processEvents();
      EXPECT_EQ(actions(), (std::vector<Action>{act::WorkspaceQueryChanged{"z"}}));
      s.workspace_query = "z";
      s.switch_results = {{"zeta", "Zeta"}, {"acme", "Acme Corp"}};
      show(s);
      expect_actions({act::WorkspaceQueryChanged{"z"}, act::WorkspaceSelected{c.chosen}});
    } else {
      QTest::keyClick(search, Qt::Key_Tab);
      auto* results = find<QListWidget>("resultsList");
      ASSERT_TRUE(wait_until([&] { return results->hasFocus(); }));
      QTest::keyClick(results, Qt::Key_Down);
      QTest::keyClick(results, static_cast<Qt::Key>(c.key));
      expect_actions({act::WorkspaceSelected{c.chosen}});
    }
  }
}

TEST_F(ScreensTest, LongWorkspaceNamesAndFingerprintsEndInAnEllipsisAndShowWhole) {
  const std::string name = "Filial Curitiba — Operações de Atendimento ao Cliente Regional Sul";
  const std::string alias = "filial-curitiba-operacoes-regional-sul";
  const std::string fingerprint = "SHA256:" + std::string(60, 'x') + "Zq9";
  auto s = panel_snapshot();
  s.current_workspace = catalog::WorkspaceItem{alias, name};
  show(s);
  std::vector<QLabel*> labels{find<QLabel>("workspaceName")};
  s.workspace_query = "";
  s.switch_results = {{alias, name}, {"acme", "Acme Corp"}};
  show(s);
  auto* results = find<QListWidget>("resultsList");
  QWidget* row = results->itemWidget(results->item(0));
  // A short alias beside them shows whole.
  EXPECT_EQ(results->itemWidget(results->item(1))->findChild<QLabel*>("workspaceRowAlias")->text(),
            "acme");
  labels.push_back(row->findChild<QLabel*>("workspaceRowLabel"));
  labels.push_back(row->findChild<QLabel*>("workspaceRowAlias"));
  s.workspace_query.reset();
  s.panel_open = false;
  s.credentials_open = true;
  s.credentials_status = catalog::credentials_status::Ready{};
  auto key = stored("k1", "deploy", "", catalog::CredentialKind::Key);
  key.public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB deploy@acme";
  key.fingerprint = fingerprint;
  s.credentials = {key};
  show(s);
  ASSERT_TRUE(wait_until([&] { return dialog("sheetDialog")->isVisible(); }));
  labels.push_back(find<QLabel>("credentialFingerprint"));
  const std::vector<std::string> whole = {name, name, alias, fingerprint};
  for (size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(whole[i]);
    ASSERT_NE(labels[i], nullptr);
    EXPECT_TRUE(labels[i]->text().endsWith(QChar(0x2026))) << labels[i]->text().toStdString();
    EXPECT_LE(labels[i]->fontMetrics().horizontalAdvance(labels[i]->text()),
              labels[i]->contentsRect().width());
    EXPECT_EQ(labels[i]->toolTip().toStdString(), whole[i]);
  }
}

TEST_F(ScreensTest, ArrowKeysMoveTheFocusBetweenCardsInReadingOrder) {
  // Ten cards of one section, three to a row in a window 1040 wide: 0-2, 3-5, 6-8, 9.
  auto s = catalog_snapshot();
  catalog::SectionSnapshot section{"all", std::nullopt, false, {}};
  for (int i = 0; i < 10; ++i)
    section.items.push_back(
        item("c" + std::to_string(i), catalog::ConnectionKind::Desktop, true, false));
  s.sections = {section};
  struct Case {
    catalog::View view;
    const char* from;
    Qt::Key key;
    const char* to;
  };
  const auto grid = catalog::View::Grid, list = catalog::View::List;
  for (const Case& c : {Case{grid, "c1", Qt::Key_Right, "c2"}, Case{grid, "c3", Qt::Key_Left, "c2"},
                        Case{grid, "c1", Qt::Key_Down, "c4"}, Case{grid, "c5", Qt::Key_Up, "c2"},
                        Case{grid, "c7", Qt::Key_Down, "c9"}, Case{grid, "c0", Qt::Key_Left, "c0"},
                        Case{grid, "c9", Qt::Key_Right, "c9"}, Case{grid, "c2", Qt::Key_Up, "c2"},
                        Case{list, "c3", Qt::Key_Down, "c4"}, Case{list, "c3", Qt::Key_Up, "c2"},
                        Case{list, "c3", Qt::Key_Right, "c3"}}) {
    SCOPED_TRACE(std::string(c.from) + " " + QKeySequence(c.key).toString().toStdString());
    s.preferences.view = c.view;
    show(s);
    const char* kind = c.view == grid ? "accessCard" : "accessRow";
    QWidget* from = card_of(all<QFrame>(kind), c.from);
    ASSERT_NE(from, nullptr);
    give_focus(from);
    auto* area = find<QScrollArea>("sections");
    const int scrolled = area->verticalScrollBar()->value();
    QTest::keyClick(from, c.key);
    QWidget* now = QApplication::focusWidget();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->property("tag").toString().toStdString(), c.to);
    EXPECT_EQ(now->objectName().toStdString(), kind);
    if (std::string(c.from) == c.to) {
      EXPECT_EQ(area->verticalScrollBar()->value(), scrolled);
    }
    // From the star the same: its arrows belong to the card.
    auto* star = from->findChild<QToolButton*>("starButton");
    if (std::string(c.from) != c.to && star) {
      give_focus(star);
      QTest::keyClick(star, c.key);
      EXPECT_EQ(QApplication::focusWidget()->property("tag").toString().toStdString(), c.to);
    }
  }
}

TEST_F(ScreensTest, EveryDialogPageTakesTheKeyboardAndEnterPressesTheFocusedButton) {
  auto s = catalog_snapshot();
  s.credentials_open = true;
  s.credentials_status = catalog::credentials_status::Ready{};
  s.credentials = {stored("p1", "ana", "CORP")};
  show(s);
  QDialog* sheet = dialog("sheetDialog");
  ASSERT_TRUE(wait_until([&] { return sheet->isVisible(); }));
  struct Page {
    const char* what;
    std::function<void(catalog::Snapshot&)> set;
    const char* focused;
    Action on_enter;  // Enter on the focused control
  };
  const std::vector<Page> pages = {
      {"change password",
       [](catalog::Snapshot& x) {
         x.change_password_dialog =
             catalog::ChangePasswordDialog{"p1", "ana", "CORP", {}, {}, false, false};
       },
       "newPasswordBox", act::ChangePasswordChanged{SecretString(std::string_view("a"))}},
      {"remove",
       [](catalog::Snapshot& x) { x.remove_credential_confirm = stored("p1", "ana", "CORP"); },
       "sheetPrimary", act::RemoveCredentialConfirmed{}},
      {"generate key",
       [](catalog::Snapshot& x) {
         x.new_key_dialog = catalog::NewKeyDialog{};
         x.new_key_dialog->mode = catalog::KeyDialogMode::Generate;
       },
       "keyUsernameBox", act::NewKeyUsernameChanged{"a"}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.what);
    auto page = s;
    p.set(page);
    show(page);
    sheet->activateWindow();
    ASSERT_TRUE(wait_until([&] {
      return QApplication::focusWidget() && QApplication::focusWidget()->objectName() == p.focused;
    })) << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                        : "none");
    clear_standin_log();
    // Typed straight away, without a click; a button takes Enter.
    if (auto* box = qobject_cast<QLineEdit*>(QApplication::focusWidget()))
      QTest::keyClicks(box, "a");
    else
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    expect_actions({p.on_enter});
    show(s);
  }
  // The saved key: Enter on the focused button presses it, also on the one Tab reaches.
  auto done = s;
  done.new_key_dialog = catalog::NewKeyDialog{};
  done.new_key_dialog->mode = catalog::KeyDialogMode::Generate;
  done.new_key_dialog->result = catalog::SavedCredential{"k9",
                                                         "deploy",
                                                         "",
                                                         catalog::CredentialKind::Key,
                                                         catalog::CredentialOrigin::Generated,
                                                         "ssh-ed25519 AAAAC3 deploy@acme",
                                                         std::nullopt};
  show(done);
  auto* copy = find<QToolButton>("copyKeyButton");
  ASSERT_TRUE(wait_until([&] { return copy->hasFocus(); }));
  QTest::keyClick(copy, Qt::Key_Return);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "ssh-ed25519 AAAAC3 deploy@acme");
  clear_standin_log();
  QTest::keyClick(copy, Qt::Key_Tab);
  auto* close = find<QPushButton>("sheetClose");
  ASSERT_TRUE(close->hasFocus()) << QApplication::focusWidget()->objectName().toStdString();
  QTest::keyClick(close, Qt::Key_Return);
  expect_actions({act::NewKeyClosed{}});
}

TEST_F(ScreensTest, PreferencesTabOrderFollowsTheLayoutWithNoHiddenStop) {
  auto s = catalog_snapshot();
  s.prefs_open = true;
  show(s);
  QDialog* prefs = dialog("prefsDialog");
  ASSERT_TRUE(wait_until([&] { return prefs->isVisible(); }));
  prefs->activateWindow();
  ASSERT_TRUE(wait_until([&] { return prefs->focusWidget() && prefs->focusWidget()->hasFocus(); }));
  EXPECT_EQ(tab_walk(6),
            (std::vector<std::string>{"themeSystemOption", "languageChoice", "checkUpdateButton",
                                      "agentsButton", "prefsDone", "themeSystemOption"}));
}

TEST_F(ScreensTest, OptionsScrollBarsAndToolTipsTakeTheThemeClearly) {
  for (auto theme : {catalog::Theme::Light, catalog::Theme::Dark}) {
    const bool is_dark = theme == catalog::Theme::Dark;
    SCOPED_TRACE(is_dark ? "dark" : "light");
    auto s = catalog_snapshot();
    for (int i = 0; i < 40; ++i)
      s.sections[1].items.push_back(
          item("more-" + std::to_string(i), catalog::ConnectionKind::Desktop, true, false));
    s.preferences.theme = theme;
    show(s);
    EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase), theme_colors(is_dark).surface);
    EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipText), theme_colors(is_dark).text);
    // The catalog's scroll bar: its handle stands out from the groove below it.
    QScrollBar* bar = find<QScrollArea>("sections")->verticalScrollBar();
    ASSERT_TRUE(wait_until([&] { return bar->isVisible() && bar->maximum() > 0; }));
    const QImage track = bar->grab().toImage();
    const int x = track.width() / 2;
    const QColor handle = track.pixelColor(x, 40 * track.devicePixelRatio());
    const QColor groove = track.pixelColor(x, track.height() - 4);
    EXPECT_GE(contrast(handle, groove), 2.0)
        << handle.name().toStdString() << " on " << groove.name().toStdString();
    s.prefs_open = true;
    s.preferences.theme = theme;
    show(s);
    QDialog* prefs = dialog("prefsDialog");
    ASSERT_TRUE(wait_until([&] { return prefs->isVisible(); }));
    auto* chosen =
        find<QRadioButton>(theme == catalog::Theme::Dark ? "themeDarkOption" : "themeLightOption");
    auto* other = find<QRadioButton>("themeSystemOption");
    save(prefs,
         std::string("preferences-options-") + (theme == catalog::Theme::Dark ? "dark" : "light"));
    auto at = [](QRadioButton* b) {
      const QImage image = b->grab().toImage();
      const QPoint p = indicator_point(b) * image.devicePixelRatio();
      return image.pixelColor(p);
    };
    EXPECT_GE(contrast(at(chosen), at(other)), 3.0)
        << at(chosen).name().toStdString() << " " << at(other).name().toStdString();
    s.prefs_open = false;
    show(s);
    ASSERT_TRUE(wait_until([&] { return !prefs->isVisible() && !window->open_dialog(); }));
  }
}

}  // namespace
}  // namespace tarnhollow::app::test
