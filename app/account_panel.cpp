/*
 * Builds the floating account panel once, then redraws it from library snapshots. Clicks, typed
 * text and row choices become actions sent through the window, and their effect appears when a
 * later snapshot reaches render(). That method opens or closes the flyout, shows one of its two
 * pages, fills it and sizes the panel to fit. In the other direction the flyout reports hides to
 * on_hidden(), which uses syncing_ and the last snapshot to tell a dismissal by the person from a
 * close ordered by the library. Enter in the search box may wait in enter_pending_ until matching
 * results arrive.
 */
#include "app/account_panel.hpp"

#include <algorithm>
#include <functional>

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/bindings/library.hpp"
#include "app/catalog_window.hpp"
#include "app/elided_label.hpp"
#include "app/icons.hpp"
#include "app/screen_util.hpp"
#include "app/theme.hpp"
#include "catalog-core/shown.hpp"

namespace tarnhollow::app {

namespace {

namespace act = catalog::action;

// The flyout: a panel floating over the window under the account button. A press anywhere
// else in the application or Escape dismisses it; it reports every hide, whoever hid it.
class Flyout : public QFrame {
 public:
  Flyout(QWidget* parent, QWidget* opener, std::function<void()> on_hidden)
      : QFrame(parent), opener_(opener), on_hidden_(std::move(on_hidden)) {
    // The filter sits on the application because the events that dismiss the panel go to widgets
    // outside it.
    qApp->installEventFilter(this);
  }

 protected:
  // Sees the events of the whole application and lets through what it does not handle. A key or
  // press also arrives for the native window object, which is not a QWidget: the cast gives null
  // and the event travels on to its real widget.
  bool eventFilter(QObject* watched, QEvent* e) override {
    // Escape closes the panel wherever in the window the keyboard focus is.
    if (e->type() == QEvent::KeyPress && isVisible() &&
        static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
      auto* target = qobject_cast<QWidget*>(watched);
      // The panel is a child widget, so window() is the window it floats over. Escape in a
      // separate window, such as a dialog, is left to that window.
      if (target && target->window() == window()) {
        // If the keyboard was elsewhere in the window it stays there. The opener gets the focus
        // only after hide(), because hiding a widget that holds the focus makes Qt move it.
        const bool inside = target == this || isAncestorOf(target);
        hide();
        // The keyboard goes back where the panel was opened.
        if (inside) opener_->setFocus(Qt::OtherFocusReason);
        return true;
      }
    }
    if (e->type() == QEvent::MouseButtonPress && isVisible()) {
      auto* target = qobject_cast<QWidget*>(watched);
      // Unless it hit the opener, the press still goes on to its widget, so one click both
      // dismisses the panel and acts.
      if (target && target != this && !isAncestorOf(target) && target->isWindow() == false &&
          target->window() == window()) {
        hide();
        // The press that dismissed the panel from its own button only closes it: the button
        // must not toggle it open again.
        if (target == opener_ || opener_->isAncestorOf(target)) return true;
      } else if (target && target->window() != window() && !isAncestorOf(target)) {
        hide();
      }
    }
    return false;
  }
  // The report is made here and not beside each hide() call, so it also covers hides by render()
  // and by the parent window being hidden.
  void hideEvent(QHideEvent* e) override {
    QFrame::hideEvent(e);
    on_hidden_();
  }
  // A panel floating over the catalog needs an edge of its own in either theme.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.setPen(palette().color(QPalette::Mid));
    // A one-pixel pen draws the right and bottom edges one pixel beyond the rectangle, so it is
    // shrunk by one: at a width of 300 the right edge lands on the last column, 299.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }

 private:
  QWidget* opener_;
  std::function<void()> on_hidden_;
};

// The pixmap has twice the pixels each way and a device pixel ratio of 2, so painting still uses
// logical coordinates: size 32 makes a 64 by 64 image that shows as 32 by 32 and stays sharp on
// dense screens.
QPixmap avatar(const QString& initials, int size, const ThemeColors& c) {
  QPixmap pm(size * 2, size * 2);
  pm.setDevicePixelRatio(2.0);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // A nearly transparent fill would leave the circle hard to see, so below alpha 60 the border
  // colour takes its place.
  p.setBrush(c.subtle_fill.alpha() < 60 ? c.border : c.subtle_fill);
  p.drawEllipse(QRectF(0, 0, size, size));
  QFont f;
  // Two fifths of the circle in whole numbers, but at least 8 pixels: 32 gives 12, 24 gives 9 and
  // 22 gives 8.
  f.setPixelSize(std::max(8, size * 2 / 5));
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(c.text);
  p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, initials);
  return pm;
}

// The fixed size matters beyond layout: set_avatar() reads the label's width as the diameter to
// draw.
QLabel* picture(const char* name, int size, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setFixedSize(size, size);
  return l;
}

void set_avatar(QLabel* label, const QString& initials, const ThemeColors& c) {
  label->setProperty("initials", initials);
  label->setPixmap(avatar(initials, label->width(), c));
}

// A hairline in the theme's divider colour (the palette's Mid), not in the text colour.
QFrame* separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName("separator");
  line->setFixedHeight(1);
  // A plain frame does not paint its background role by itself; without this the line would not
  // show.
  line->setAutoFillBackground(true);
  line->setBackgroundRole(QPalette::Mid);
  return line;
}

// Made without text: render_main() sets the words on each pass, so they follow the translations
// the window currently gives.
QPushButton* entry(const char* name, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  b->setAutoDefault(false);
  return b;
}

// With selection off, the current item still exists and marks the row that RowKeys acts on.
QListWidget* workspace_list(const char* name, QWidget* parent) {
  auto* list = new QListWidget(parent);
  list->setObjectName(name);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setFrameShape(QFrame::NoFrame);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return list;
}

// Enter, Return and Space on a list's current row choose it, as a click does.
class RowKeys : public QObject {
 public:
  // The list is the parent, so this object is deleted with it: callers need not keep the pointer.
  RowKeys(QListWidget* list, std::function<void(QListWidgetItem*)> choose)
      : QObject(list), list_(list), choose_(std::move(choose)) {
    list->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(e)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space) return false;
    // Without a current row nothing is chosen, yet the key is still consumed, so the list's own
    // key handling does not see it.
    if (QListWidgetItem* item = list_->currentItem()) choose_(item);
    return true;
  }

 private:
  QListWidget* list_;
  std::function<void(QListWidgetItem*)> choose_;
};

}  // namespace

// Creates both pages and ties their signals to actions. Qt parents own the widgets, so the raw
// pointers need no delete. These widgets last as long as the panel; only the list rows are
// rebuilt.
AccountPanel::AccountPanel(CatalogWindow& window) : QObject(&window), window_(window) {
  QToolButton* account = window.account_button();
  badge_ = new QLabel(account);
  badge_->setObjectName("updateBadge");
  badge_->setFixedSize(9, 9);
  // Placed in the top right corner from the width the button has now; render() later changes only
  // the badge's visibility.
  badge_->move(account->width() - 9, 0);
  badge_->setStyleSheet("QLabel { background: rgb(139, 92, 246); border-radius: 4px; }");
  badge_->hide();

  flyout_ = new Flyout(&window, account, [this] { on_hidden(); });
  // Qt shows child widgets along with their parent unless they were hidden explicitly, so this
  // keeps the panel down until a snapshot opens it.
  flyout_->hide();
  flyout_->setAutoFillBackground(true);
  flyout_->setObjectName("panelFlyout");
  flyout_->setFrameShape(QFrame::StyledPanel);
  flyout_->setFixedWidth(300);
  // Both pages share one column. A hidden widget takes no room in a layout, so the panel's height
  // follows the page that is visible.
  auto* stack = new QVBoxLayout(flyout_);
  stack->setContentsMargins(0, 0, 0, 0);

  // Main page.
  main_ = new QWidget(flyout_);
  main_->setObjectName("panelMain");
  auto* ml = new QVBoxLayout(main_);
  ml->setContentsMargins(0, 0, 0, 0);
  ml->setSpacing(0);
  auto* header = new QWidget(main_);
  auto* hl = new QVBoxLayout(header);
  hl->setContentsMargins(12, 12, 12, 12);
  hl->setSpacing(6);
  logo_ = new QLabel(header);
  logo_->setObjectName("logoImage");
  logo_->setFixedHeight(22);
  // Stands in for the logo: render_main() shows one of the two, depending on whether the image
  // file exists.
  product_ = strong("productName", header, Lines::One);
  product_->setText("Tarn Hollow");
  set_text_color(product_, QColor(139, 92, 246));
  version_ = caption("versionText", header, Lines::One);
  legal_ = caption("legalLine", header, Lines::One);
  update_row_ = new QWidget(header);
  update_row_->setObjectName("updateRow");
  auto* ul = new QHBoxLayout(update_row_);
  ul->setContentsMargins(0, 6, 0, 0);
  ul->setSpacing(8);
  update_button_ = entry("updateButton", update_row_);
  update_hint_ = caption("updateHint", update_row_, Lines::One);
  update_hint_->setWordWrap(true);
  ul->addWidget(update_button_);
  ul->addWidget(update_hint_, 1);
  update_row_->hide();
  for (QWidget* w : {static_cast<QWidget*>(logo_), static_cast<QWidget*>(product_),
                     static_cast<QWidget*>(version_), static_cast<QWidget*>(legal_), update_row_})
    hl->addWidget(w);
  ml->addWidget(header);
  ml->addWidget(separator(main_));

  auto* user_row = new QWidget(main_);
  auto* url = new QHBoxLayout(user_row);
  url->setContentsMargins(12, 12, 12, 12);
  url->setSpacing(12);
  user_picture_ = picture("userPicture", 32, user_row);
  url->addWidget(user_picture_);
  auto* who = new QVBoxLayout();
  who->setSpacing(1);
  user_name_ = strong("userName", user_row, Lines::One);
  user_email_ = caption("userEmail", user_row, Lines::One);
  who->addWidget(user_name_);
  who->addWidget(user_email_);
  url->addLayout(who, 1);
  ml->addWidget(user_row);
  ml->addWidget(separator(main_));

  auto* ws_row = new QWidget(main_);
  auto* wl = new QGridLayout(ws_row);
  wl->setContentsMargins(12, 12, 12, 12);
  wl->setHorizontalSpacing(10);
  workspace_picture_ = picture("workspacePicture", 24, ws_row);
  wl->addWidget(workspace_picture_, 0, 0);
  auto* ws_text = new QVBoxLayout();
  ws_text->setSpacing(1);
  workspace_caption_ = caption("workspaceCaption", ws_row, Lines::One);
  // Kept in a QLabel pointer but cast back in render_main(), so it must remain an ElidedLabel.
  auto* ws_name = new ElidedLabel(QString(), ws_row);
  ws_name->setObjectName("workspaceName");
  ws_name->set_with_tooltip(true);
  QFont ws_font = ws_name->font();
  ws_font.setWeight(QFont::DemiBold);
  ws_name->setFont(ws_font);
  workspace_name_ = ws_name;
  ws_text->addWidget(workspace_caption_);
  ws_text->addWidget(workspace_name_);
  wl->addLayout(ws_text, 0, 1);
  wl->setColumnStretch(1, 1);
  switch_button_ = entry("switchButton", ws_row);
  wl->addWidget(switch_button_, 0, 2, Qt::AlignVCenter);
  ml->addWidget(ws_row);
  ml->addWidget(separator(main_));

  auto* cred_row = new QWidget(main_);
  auto* crl = new QVBoxLayout(cred_row);
  crl->setContentsMargins(12, 12, 12, 12);
  credentials_button_ = entry("credentialsButton", cred_row);
  crl->addWidget(credentials_button_, 0, Qt::AlignLeft);
  ml->addWidget(cred_row);
  ml->addWidget(separator(main_));

  auto* bottom = new QWidget(main_);
  auto* bl = new QHBoxLayout(bottom);
  bl->setContentsMargins(12, 12, 12, 12);
  preferences_button_ = entry("preferencesButton", bottom);
  logout_button_ = entry("logoutButton", bottom);
  bl->addWidget(preferences_button_, 0, Qt::AlignLeft);
  bl->addStretch(1);
  bl->addWidget(logout_button_);
  ml->addWidget(bottom);
  stack->addWidget(main_);

  // Switch page.
  switch_ = new QWidget(flyout_);
  switch_->setObjectName("panelSwitch");
  auto* sl = new QVBoxLayout(switch_);
  sl->setContentsMargins(0, 0, 0, 8);
  sl->setSpacing(0);
  auto* top = new QHBoxLayout();
  top->setContentsMargins(6, 8, 10, 6);
  top->setSpacing(6);
  back_button_ = new QToolButton(switch_);
  back_button_->setObjectName("backButton");
  back_button_->setAutoRaise(true);
  switch_title_ = strong("switchTitle", switch_, Lines::One);
  top->addWidget(back_button_);
  top->addWidget(switch_title_, 1);
  sl->addLayout(top);
  search_ = new QLineEdit(switch_);
  search_->setObjectName("workspaceSearch");
  search_->setClearButtonEnabled(true);
  auto* sw = new QHBoxLayout();
  sw->setContentsMargins(10, 0, 10, 6);
  sw->addWidget(search_);
  sl->addLayout(sw);
  // The left margin of 10 equals that of the rows in fill_list(), so headings and row pictures
  // line up.
  auto headed = [&](const char* name, int bottom_margin) {
    QLabel* l = caption(name, switch_, Lines::One);
    l->setContentsMargins(10, 4, 10, bottom_margin);
    return l;
  };
  recent_header_ = headed("recentHeader", 2);
  recent_list_ = workspace_list("recentList", switch_);
  all_header_ = headed("allHeader", 2);
  results_list_ = workspace_list("resultsList", switch_);
  // Keeps the panel from resizing as the number of matches changes. At 32 per row it shows seven
  // and a half rows, and the rest scroll.
  results_list_->setFixedHeight(240);
  no_results_ = headed("noResultsText", 0);
  for (QWidget* w : {static_cast<QWidget*>(recent_header_), static_cast<QWidget*>(recent_list_),
                     static_cast<QWidget*>(all_header_), static_cast<QWidget*>(results_list_),
                     static_cast<QWidget*>(no_results_)})
    sl->addWidget(w);
  sl->addStretch(1);
  switch_->hide();
  stack->addWidget(switch_);

  // These handlers only dispatch and change no widget themselves, so the panel does not get ahead
  // of the library's state.
  QObject::connect(update_button_, &QPushButton::clicked, this,
                   [this] { window_.dispatch(act::UpdatePressed{}); });
  QObject::connect(switch_button_, &QPushButton::clicked, this,
                   [this] { window_.dispatch(act::WorkspaceSwitchOpened{}); });
  QObject::connect(credentials_button_, &QPushButton::clicked, this,
                   [this] { window_.dispatch(act::CredentialsOpened{}); });
  QObject::connect(preferences_button_, &QPushButton::clicked, this,
                   [this] { window_.dispatch(act::PreferencesOpened{}); });
  QObject::connect(logout_button_, &QPushButton::clicked, this,
                   [this] { window_.dispatch(act::LogoutPressed{}); });
  QObject::connect(back_button_, &QToolButton::clicked, this,
                   [this] { window_.dispatch(act::WorkspaceSwitchClosed{}); });
  // textEdited fires for typing but not for setText(), so the query that render_switch() writes
  // into the box is not sent back as a new one. Typing on also withdraws a waiting Enter, since
  // its text has changed.
  QObject::connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
    enter_pending_ = false;
    window_.dispatch(act::WorkspaceQueryChanged{text.toStdString()});
  });
  // Enter chooses the first result of what was typed: once the library's results are for
  // that text, which the keystroke before Enter may not have reached yet.
  QObject::connect(search_, &QLineEdit::returnPressed, this, [this] {
    // The last snapshot is tried at once. If its query is for other text, the flag stays set and
    // render_switch() tries again with later snapshots.
    enter_pending_ = true;
    if (const auto& last = window_.last_snapshot()) choose_first_result(*last);
  });
  // Shared by mouse and keys in both lists. fill_list() stores the alias as a string under
  // UserRole; a null item yields an invalid variant, and nothing is dispatched.
  auto choose = [this](QListWidgetItem* item) {
    const QVariant tag = item ? item->data(Qt::UserRole) : QVariant();
    if (tag.typeId() == QMetaType::QString)
      window_.dispatch(act::WorkspaceSelected{tag.toString().toStdString()});
  };
  for (QListWidget* list : {recent_list_, results_list_}) {
    QObject::connect(list, &QListWidget::itemClicked, this, choose);
    new RowKeys(list, choose);
  }
}

// Example: "ab" is typed and Enter pressed while the snapshot still answers "a". The texts differ,
// so the Enter keeps waiting; the snapshot for "ab" then selects its first alias.
void AccountPanel::choose_first_result(const catalog::Snapshot& s) {
  if (!enter_pending_ || !s.workspace_query) return;
  if (*s.workspace_query != search_->text().toStdString()) return;  // results of older text
  // Cleared before the dispatch, so a render that follows from it cannot choose a second time. An
  // empty result spends the Enter too: later results for the same text choose nothing.
  enter_pending_ = false;
  if (!s.switch_results.empty())
    window_.dispatch(act::WorkspaceSelected{s.switch_results.front().alias});
}

void AccountPanel::on_hidden() {
  // Cleared first, so render() compares the next snapshot with what is really on screen.
  shown_ = false;
  enter_pending_ = false;
  if (syncing_) return;
  // The action is a toggle, so it is sent only if the last snapshot has the panel open; otherwise
  // it would ask the library to open a panel it already holds closed.
  const auto& last = window_.last_snapshot();
  // The person dismissed it (click outside, Escape): tell the library.
  if (last && last->panel_open) window_.dispatch(act::PanelToggled{});
}

// Brings the panel in line with one snapshot. The page is filled even while the flyout is hidden.
void AccountPanel::render(const catalog::Snapshot& s) {
  const ThemeColors& c = window_.colors();
  bool focus_on_open = false;
  if (s.panel_open != shown_) {
    // The hide event arrives during hide() itself, so raising the flag around the call is enough
    // for on_hidden() to recognise it and not answer with a toggle.
    syncing_ = true;
    if (s.panel_open) {
      QToolButton* account = window_.account_button();
      // Set before showing, so the first paint already has the theme's colours. The same call
      // further down serves snapshots that arrive while the panel stays open.
      flyout_->setPalette(palette_for(c));
      flyout_->move(account->mapTo(&window_, QPoint(0, account->height() + 4)));
      flyout_->show();
      flyout_->raise();
      focus_on_open = true;
    } else {
      flyout_->hide();
    }
    syncing_ = false;
    shown_ = s.panel_open;
  }
  flyout_->setPalette(palette_for(c));
  badge_->setVisible(s.update_notice.has_value());
  // A query that is present, even an empty one, means the switch page is open.
  const bool switching = s.workspace_query.has_value();
  main_->setVisible(!switching);
  switch_->setVisible(switching);
  if (switching)
    render_switch(s);
  else
    render_main(s);
  // Visibility and texts have just changed, so the layout is recalculated before its height hint
  // is used.
  flyout_->layout()->activate();
  flyout_->resize(300, flyout_->sizeHint().height());
  // Above a catalog rebuilt in this same pass.
  if (flyout_->isVisible()) flyout_->raise();
  // However it was opened (mouse, Space, Enter), the keyboard enters the panel: Tab walks its
  // entries and Escape closes it. The switch page puts its search box first on its own.
  if (focus_on_open && !switching) {
    // The focus chain is a ring through the whole window, so the walk skips widgets outside the
    // panel and ends on coming back to the flyout. isVisibleTo() leaves out entries of the hidden
    // page. If nothing qualifies, the focus stays where it was.
    for (QWidget* w = flyout_->nextInFocusChain(); w && w != flyout_; w = w->nextInFocusChain()) {
      if (!flyout_->isAncestorOf(w) || !w->isVisibleTo(flyout_) || !w->isEnabled() ||
          !(w->focusPolicy() & Qt::TabFocus))
        continue;
      w->setFocus(Qt::TabFocusReason);
      break;
    }
  }
}

void AccountPanel::render_main(const catalog::Snapshot& s) {
  const ThemeColors& c = window_.colors();
  const QString path = qstr((bindings::executable_dir() /
                             (window_.dark() ? "logo-horizontal-dark.svg" : "logo-horizontal.svg"))
                                .string());
  if (QFile::exists(path)) {
    // The image is rendered again only when the path changes, as it does when the theme turns dark
    // or light; logo_path_ remembers which file the label holds.
    if (path != logo_path_) {
      logo_path_ = path;
      QIcon svg(path);
      QSize size = svg.actualSize(QSize(400, 22));
      logo_->setPixmap(svg.pixmap(size));
    }
    logo_->show();
    product_->hide();
  } else {
    logo_->hide();
    product_->show();
  }
  version_->setText(qstr(window_.tr_key("account.version", "version", s.version)));
  set_text_color(version_, c.text_secondary);
  legal_->setText(qstr(window_.tr_key("account.copyright")));
  set_text_color(legal_, c.text_secondary);

  update_row_->setVisible(s.update_notice.has_value());
  if (s.update_notice) {
    const auto& n = *s.update_notice;
    update_button_->setText(
        qstr(window_.tr_key(n.downloading ? "account.update.downloading" : "account.update.action",
                            "version", n.version)));
    // During a download the button serves as a status line: disabled, with other words and no hint
    // beside it.
    update_button_->setEnabled(!n.downloading);
    update_hint_->setText(qstr(window_.tr_key("account.update.hint")));
    set_text_color(update_hint_, c.text_secondary);
    update_hint_->setVisible(!n.downloading);
  }

  set_avatar(user_picture_, qstr(s.initials), c);
  user_name_->setText(qstr(s.user.name));
  // An empty name would leave a blank line above the e-mail address.
  user_name_->setVisible(!s.user.name.empty());
  user_email_->setText(qstr(s.user.email));
  set_text_color(user_email_, c.text_secondary);

  // With no current workspace the name is empty and the picture is a circle without a letter.
  const QString label = s.current_workspace ? qstr(s.current_workspace->label) : QString();
  set_avatar(
      workspace_picture_,
      s.current_workspace ? qstr(catalog::label_initial(s.current_workspace->label)) : QString(),
      c);
  static_cast<ElidedLabel*>(workspace_name_)->set_full_text(label);
  workspace_caption_->setText(qstr(window_.tr_key("account.workspace.label")));
  set_text_color(workspace_caption_, c.text_secondary);

  switch_button_->setText(qstr(window_.tr_key("account.workspace.switch")));
  const QString aria = qstr(window_.tr_key("account.workspace.switchAria"));
  switch_button_->setAccessibleName(aria);
  switch_button_->setToolTip(aria);
  credentials_button_->setText(qstr(window_.tr_key("account.credentials")));
  preferences_button_->setText(qstr(window_.tr_key("account.preferences")));
  logout_button_->setText(qstr(window_.tr_key("account.logout")));
}

// The lists are filled before a waiting Enter is tried and the focus is served, so both act on the
// page as this snapshot describes it.
void AccountPanel::render_switch(const catalog::Snapshot& s) {
  const ThemeColors& c = window_.colors();
  switch_title_->setText(qstr(window_.tr_key("workspaceSwitch.title")));
  const QString back = qstr(window_.tr_key("workspaceSwitch.back"));
  back_button_->setAccessibleName(back);
  back_button_->setToolTip(back);
  back_button_->setIcon(theme_icon("go-previous-symbolic", c.text));
  search_->setPlaceholderText(qstr(window_.tr_key("workspaceSwitch.searchPlaceholder")));
  search_->setAccessibleName(qstr(window_.tr_key("workspaceSwitch.searchAria")));
  // Added only while the box has no action; otherwise each render would append another icon.
  if (search_->actions().isEmpty())
    search_->addAction(theme_icon("system-search-symbolic", c.text_secondary),
                       QLineEdit::LeadingPosition);
  // The box is written only while it lacks the focus: a snapshot may answer an earlier keystroke
  // and would take back the later ones.
  const QString query = qstr(s.workspace_query.value_or(""));
  // What the person is typing stays as typed.
  if (!search_->hasFocus() && search_->text() != query) search_->setText(query);

  std::optional<std::string> current;
  if (s.current_workspace) current = s.current_workspace->alias;
  // Without recent workspaces their header and list go, and so does the header of the second list,
  // which then has nothing to be set apart from.
  const bool recent = !s.switch_recent.empty();
  recent_header_->setText(qstr(window_.tr_key("workspaceSwitch.recent")));
  set_text_color(recent_header_, c.text_secondary);
  recent_header_->setVisible(recent);
  recent_list_->setVisible(recent);
  fill_list(recent_list_, s.switch_recent, current);
  // Measures row 0, so it must follow fill_list(). Three rows of 32 give 100; with no rows the
  // product is zero, and the list is hidden anyway.
  recent_list_->setFixedHeight(recent_list_->sizeHintForRow(0) * int(s.switch_recent.size()) + 4);
  all_header_->setText(recent ? qstr(window_.tr_key("workspaceSwitch.all")) : QString());
  set_text_color(all_header_, c.text_secondary);
  all_header_->setVisible(recent);
  results_list_->setVisible(!s.switch_results.empty());
  fill_list(results_list_, s.switch_results, current);
  no_results_->setText(qstr(window_.tr_key("workspaceSwitch.noResults")));
  set_text_color(no_results_, c.text_secondary);
  no_results_->setVisible(s.switch_results.empty());
  // The row in the keyboard's hands is ringed; rows draw no highlight of their own.
  const QString ring =
      QString("QListWidget::item:focus { border: 2px solid %1; border-radius: 4px; }")
          .arg(c.accent.name());
  for (QListWidget* list : {recent_list_, results_list_}) {
    // Setting a style sheet makes Qt restyle the widget, so it is done only when the accent colour
    // has changed the text.
    if (list->styleSheet() != ring) list->setStyleSheet(ring);
    style_scroll_bar(list->verticalScrollBar(), c);
  }
  choose_first_result(s);

  // Comparing with the value last served moves the focus once for a request and leaves it alone in
  // later renders. Several requests between two renders count as one.
  if (window_.focus_requests() != focus_served_) {
    focus_served_ = window_.focus_requests();
    // Once the page has been laid out and shown.
    QTimer::singleShot(0, search_, [this] {
      // The page may have closed by the time the event loop gets here.
      if (switch_->isVisible()) search_->setFocus(Qt::TabFocusReason);
    });
  }
}

// clear() deletes the old items and their row widgets, so no pointer to a row may be kept from one
// render to the next.
void AccountPanel::fill_list(QListWidget* list, const std::vector<catalog::WorkspaceItem>& items,
                             const std::optional<std::string>& current) {
  const ThemeColors& c = window_.colors();
  list->clear();
  for (const auto& w : items) {
    auto* row = new QWidget();
    row->setObjectName("workspaceRow");
    row->setProperty("tag", qstr(w.alias));
    auto* g = new QHBoxLayout(row);
    g->setContentsMargins(10, 4, 10, 4);
    g->setSpacing(10);
    auto* pic = picture("workspaceRowPicture", 22, row);
    set_avatar(pic, qstr(catalog::label_initial(w.label)), c);
    g->addWidget(pic);
    auto* label = new ElidedLabel(qstr(w.label), row);
    label->setObjectName("workspaceRowLabel");
    label->set_with_tooltip(true);
    label->setMinimumWidth(10);
    // The label's own width is ignored, so a long name cannot widen the row; it gets what the
    // picture, alias and mark leave over.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    g->addWidget(label, 1);
    auto* alias = new ElidedLabel(qstr(w.alias), row);
    alias->setObjectName("workspaceRowAlias");
    alias->set_with_tooltip(true);
    QFont small = alias->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    // The smaller font must be in place before the width is measured: text 60 wide gives 62, and
    // text 200 wide is held to 110.
    alias->setFont(small);
    // Its own width up to 110: the name beside it takes the rest and never squeezes it.
    alias->setFixedWidth(
        std::min(alias->fontMetrics().horizontalAdvance(alias->full_text()) + 2, 110));
    set_text_color(alias, c.text_secondary);
    g->addWidget(alias);
    // Matched by alias, the same value that a choice dispatches. With no current workspace, no row
    // gets the mark.
    if (current && *current == w.alias) {
      auto* check = new QLabel(row);
      check->setObjectName("currentMark");
      check->setPixmap(theme_pixmap("object-select-symbolic", c.accent, 16));
      g->addWidget(check);
    }
    // Constructing the item with the list appends it, which setItemWidget() relies on. The item
    // has no text of its own: the row widget shows the words, and the roles carry the alias for
    // choosing and a text for screen readers.
    auto* item = new QListWidgetItem(list);
    item->setData(Qt::UserRole, qstr(w.alias));
    item->setData(Qt::AccessibleTextRole, qstr(w.label + ", " + w.alias));
    item->setToolTip(qstr(w.label + " · " + w.alias));
    item->setSizeHint(QSize(0, 32));
    // The list takes ownership of the row, which was created without a parent.
    list->setItemWidget(item, row);
  }
}

}  // namespace tarnhollow::app
