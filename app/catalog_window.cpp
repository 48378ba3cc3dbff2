#include "app/catalog_window.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QFileSystemWatcher>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "app/account_panel.hpp"
#include "app/bindings/library.hpp"
#include "app/bridge.hpp"
#include "app/content_area.hpp"
#include "app/credential_dialog.hpp"
#include "app/credentials_sheet.hpp"
#include "app/icon_decode.hpp"
#include "app/icon_tile.hpp"
#include "app/icons.hpp"
#include "app/preferences_dialog.hpp"
#include "app/screen_util.hpp"
#include "app/shell.hpp"
#include "app/theme.hpp"

namespace tarnhollow::app {

namespace {

// How long the loading placeholder stays after "Try again" at the least (milliseconds).
constexpr int kRetryShown = 600;

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

QToolButton* tool_button(QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::StrongFocus);
  return b;
}

// The round account button. Its focus ring is painted over the circle's edge: a style sheet
// border would make the button want more than its fixed 32 x 32.
class AvatarButton : public QToolButton {
 public:
  using QToolButton::QToolButton;
  void set_ring_color(const QColor& c) {
    ring_ = c;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QToolButton::paintEvent(e);
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ring_, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  }

 private:
  QColor ring_ = Qt::black;
};

// The inode and change time of the hand-off file, when there is one.
std::optional<std::pair<uint64_t, int64_t>> handoff_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<uint64_t, int64_t>{st.st_ino,
                                      int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

// The snapshot's status, for the start-up trace.
std::string status_name(const catalog::Snapshot& s) {
  static const char* const names[] = {"signed out", "signing in", "loading", "ready", "error"};
  const size_t i = s.status.index();
  return i < std::size(names) ? names[i] : "?";
}

// Changes of the menus' colours made by the theme and not yet announced to the window.
int own_palette_changes = 0;

}  // namespace

CatalogWindow::CatalogWindow(std::optional<std::string> link, bool smoke) : smoke_mode_(smoke) {
  setObjectName("catalogWindow");
  own_palette_changes = 0;  // announcements to an earlier window went with it
  build_chrome();
  panel_ = new AccountPanel(*this);
  prefs_ = new PreferencesDialog(*this);
  credential_ = new CredentialDialogView(*this);
  sheet_ = new CredentialsSheet(*this);

  setWindowTitle("Tarn Hollow");
  // The program's icon ships beside it; the window manager gets it as the window's icon.
  const QString icon_path = qs((bindings::executable_dir() / "tarnhollow.png").string());
  if (QFile::exists(icon_path)) setWindowIcon(QIcon(icon_path));
  // Logical pixels: Qt scales them to the screen's density. Never more than the screen's work
  // area: at a large scale 1040 x 700 can exceed a whole screen.
  QSize initial(1040, 700);
  if (QScreen* s = screen()) initial = initial.boundedTo(s->availableGeometry().size());
  resize(initial);
  apply_theme(effective_dark(catalog::Theme::System));

  // Icons are decoded off the UI thread, two at a time: enough to keep up with the library on
  // a small machine while leaving it and the UI thread their cores.
  icon_pool_ = new QThreadPool(this);
  icon_pool_->setMaxThreadCount(2);

  if (smoke_mode_) {
    const char* icons = std::getenv("TARNHOLLOW_SMOKE_ICONS");
    smoke_icons_ = icons != nullptr && *icons != '\0';
    QTimer::singleShot(smoke_icons_ ? 120000 : 30000, this,
                       [this] { smoke_exit(1, "tempo esgotado"); });
    if (smoke_icons_) {
      // A beat every 10 ms: a longer gap is time the UI thread was held.
      auto* beat = new QTimer(this);
      beat->setInterval(10);
      connect(beat, &QTimer::timeout, this, [this] {
        const auto now = static_cast<int64_t>(ms_since_process_start());
        if (smoke_last_beat_ms_ != 0) {
          const int64_t stall = now - smoke_last_beat_ms_ - 10;
          smoke_max_stall_ms_ = std::max(smoke_max_stall_ms_, stall);
          if (stall >= 50) smoke_mark("stall of " + std::to_string(stall) + " ms");
        }
        smoke_last_beat_ms_ = now;
      });
      beat->start();
    }
  } else {
    init_single_instance();
  }

  // While the library fetches the catalog, the symbols and fonts every card uses are made
  // ready: otherwise the first catalog frame pays for them, all in one turn of the UI thread.
  QTimer::singleShot(0, this, [this] { warm_up(); });

  // The search box is where a person starts typing: it has the keyboard once the window shows.
  search_box_->setFocus(Qt::OtherFocusReason);

  // The library object comes last, once every control and handler exists.
  queue_ = std::make_shared<UiQueue>(this);
  smoke_mark("window built");
  catalog_ = std::make_unique<bindings::Catalog>(std::make_shared<Bridge>(this, queue_), link);
  smoke_mark("library started");
}

CatalogWindow::~CatalogWindow() {
  if (queue_) queue_->close();
  if (catalog_) catalog_->destroy();
  // Decodes not yet started are dropped; running ones finish and post into the closed queue.
  icon_pool_->clear();
  icon_pool_->waitForDone();
  icon_tiles_.clear();
}

void CatalogWindow::build_chrome() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Title bar: the account button on the left, the search box centred on the whole window.
  title_bar_ = new QWidget(this);
  title_bar_->setObjectName("titleBar");
  auto* tb = new QGridLayout(title_bar_);
  tb->setContentsMargins(7, 6, 7, 6);
  account_button_ = new AvatarButton(title_bar_);
  account_button_->setObjectName("accountButton");
  account_button_->setAutoRaise(true);
  account_button_->setFocusPolicy(Qt::StrongFocus);
  account_button_->setFixedSize(32, 32);
  search_box_ = new QLineEdit(title_bar_);
  search_box_->setObjectName("searchBox");
  search_box_->setClearButtonEnabled(true);
  tb->addWidget(search_box_, 0, 0, 1, 3, Qt::AlignCenter);
  tb->addWidget(account_button_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  tb->setColumnStretch(1, 1);
  root->addWidget(title_bar_);

  connect(account_button_, &QToolButton::clicked, this,
          [this] { dispatch(catalog::action::PanelToggled{}); });
  // Only the person's edits: text set by the render pass never comes back as an action.
  connect(search_box_, &QLineEdit::textEdited, this, [this](const QString& text) {
    typed_search_ = text.toStdString();
    dispatch(catalog::action::SearchChanged{*typed_search_});
  });
  search_box_->installEventFilter(this);  // Escape empties it

  // Warning bar.
  warning_bar_ = new QFrame(this);
  warning_bar_->setObjectName("warningBar");
  warning_bar_->setFrameShape(QFrame::StyledPanel);
  warning_bar_->setAutoFillBackground(true);
  auto* wb = new QHBoxLayout(warning_bar_);
  wb->setContentsMargins(12, 8, 8, 8);
  warning_text_ = new QLabel(warning_bar_);
  warning_text_->setObjectName("warningText");
  warning_text_->setWordWrap(true);
  warning_text_->setTextFormat(Qt::PlainText);
  warning_close_ = tool_button(warning_bar_, "warningClose");
  wb->addWidget(warning_text_, 1);
  wb->addWidget(warning_close_, 0, Qt::AlignTop);
  auto* warning_row = new QHBoxLayout();
  warning_row->setContentsMargins(24, 0, 24, 8);
  warning_row->addWidget(warning_bar_);
  root->addLayout(warning_row);
  warning_bar_->hide();
  connect(warning_close_, &QToolButton::clicked, this,
          [this] { dispatch(catalog::action::WarningDismissed{}); });

  // Toolbar: the view selector on the left, the refresh command on the right.
  toolbar_ = new QWidget(this);
  toolbar_->setObjectName("toolbar");
  auto* tl = new QHBoxLayout(toolbar_);
  tl->setContentsMargins(24, 4, 16, 8);
  view_selector_ = new QWidget(toolbar_);
  view_selector_->setObjectName("viewSelector");
  auto* vl = new QHBoxLayout(view_selector_);
  vl->setContentsMargins(0, 0, 0, 0);
  grid_item_ = tool_button(view_selector_, "gridItem");
  list_item_ = tool_button(view_selector_, "listItem");
  view_group_ = new QButtonGroup(this);
  view_group_->setExclusive(true);
  for (QToolButton* b : {grid_item_, list_item_}) {
    b->setCheckable(true);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    vl->addWidget(b);
  }
  view_group_->addButton(grid_item_, 0);
  view_group_->addButton(list_item_, 1);
  grid_item_->setChecked(true);
  refresh_button_ = tool_button(toolbar_, "refreshButton");
  refresh_button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  tl->addWidget(view_selector_);
  tl->addStretch(1);
  tl->addWidget(refresh_button_);
  root->addWidget(toolbar_);

  // A change of selection by the person; the render pass's own selection is ignored, and a
  // click on the item already selected changes nothing and sends nothing.
  connect(view_group_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
    if (rendering_ || !checked) return;
    dispatch(catalog::action::ViewChanged{id == 1 ? catalog::View::List : catalog::View::Grid});
  });
  connect(refresh_button_, &QToolButton::clicked, this,
          [this] { dispatch(catalog::action::RefreshPressed{}); });

  auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
  f5->setContext(Qt::WindowShortcut);
  connect(f5, &QShortcut::activated, this, [this] { dispatch(catalog::action::RefreshPressed{}); });
  auto* find = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
  find->setContext(Qt::WindowShortcut);
  connect(find, &QShortcut::activated, this,
          [this] { search_box_->setFocus(Qt::ShortcutFocusReason); });

  // Content host.
  content_host_ = new QWidget(this);
  content_host_->setObjectName("contentHost");
  content_host_->setFocusPolicy(Qt::NoFocus);
  content_layout_ = new QVBoxLayout(content_host_);
  content_layout_->setContentsMargins(0, 0, 0, 0);
  root->addWidget(content_host_, 1);
}

void CatalogWindow::warm_up() {
  if (closed_) return;
  const ThemeColors& c = colors();
  (void)theme_pixmap("starred-symbolic", c.favorite, 14);
  (void)theme_pixmap("non-starred-symbolic", c.text_secondary, 14);
  for (const char* kind :
       {"computer-symbolic", "application-x-executable-symbolic", "utilities-terminal-symbolic"})
    for (int size : {22, 16}) (void)theme_pixmap(kind, c.accent, size);
  QFont bold = font();
  bold.setWeight(QFont::DemiBold);
  QFont small = font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  for (const QFont& f : {bold, small}) (void)QFontMetrics(f).horizontalAdvance("Ag");
  smoke_mark("warmed up");
}

bool CatalogWindow::apply_theme(bool dark) {
  if (dark_ == dark) return false;
  dark_ = dark;
  const ThemeColors& c = theme_colors(dark);
  setPalette(palette_for(c));
  // Menus, and the lists of combo boxes (which open as menus), are windows of their own and take
  // the application's colours for their class rather than their parent's. Set only on a change:
  // the change is announced to every window, this one included, which draws again.
  if (const QPalette menus = palette_for(c); QApplication::palette("QMenu") != menus) {
    ++own_palette_changes;
    QApplication::setPalette(menus, "QMenu");
  }
  // Tool tips are windows of their own with one palette for the whole application.
  QToolTip::setPalette(palette_for(c));
  QPalette wp = warning_bar_->palette();
  wp.setColor(QPalette::Window, c.info_background);
  warning_bar_->setPalette(wp);
  account_button_->setStyleSheet(
      QString(
          "QToolButton { border-radius: 16px; background: %1; color: white; font-weight: 600; }")
          .arg(c.accent.name()));
  static_cast<AvatarButton*>(account_button_)->set_ring_color(c.text);
  grid_item_->setIcon(symbol_icon(Symbol::Grid, c.text));
  list_item_->setIcon(symbol_icon(Symbol::List, c.text));
  refresh_button_->setIcon(symbol_icon(Symbol::Refresh, c.text));
  warning_close_->setIcon(symbol_icon(Symbol::Close, c.text));
  for (QAction* a : search_box_->actions()) search_box_->removeAction(a);
  search_box_->addAction(symbol_icon(Symbol::Find, c.text_secondary), QLineEdit::TrailingPosition);
  return true;
}

catalog::Language CatalogWindow::language() const {
  return last_snapshot_ ? last_snapshot_->language : catalog::Language::System;
}

std::string CatalogWindow::tr_key(const std::string& key) const {
  return bindings::t(language(), key);
}

std::string CatalogWindow::tr_key(const std::string& key, const std::string& name,
                                  const std::string& value) const {
  return bindings::t_with(language(), key, {{name, value}});
}

void CatalogWindow::dispatch(const catalog::Action& action) {
  if (closed_ || !catalog_) return;
  if (std::holds_alternative<catalog::action::RetryPressed>(action) && last_snapshot_ &&
      std::holds_alternative<catalog::status::Error>(last_snapshot_->status)) {
    retry_shown_ = true;
    const uint64_t press = ++retry_presses_;
    // Not from here: the button that was pressed belongs to the content being replaced.
    QTimer::singleShot(0, this, [this] { redraw_content(); });
    QTimer::singleShot(kRetryShown, this, [this, press] {
      if (press != retry_presses_) return;  // a later press keeps it longer
      retry_shown_ = false;
      redraw_content();
    });
  }
  catalog_->dispatch(action);
}

void CatalogWindow::render(catalog::Snapshot snapshot) {
  if (closed_) return;
  // Kept, not copied: a snapshot carries every icon of the catalog.
  last_snapshot_ = std::move(snapshot);
  const catalog::Snapshot& s = *last_snapshot_;
  rendering_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{rendering_};
  render_chrome(s);
  render_content(s);
  panel_->render(s);
  prefs_->render(s);
  credential_->render(s);
  sheet_->render(s);
  rendering_ = false;
  if (smoke_mode_) {
    smoke_with_icon_.reset();  // a new snapshot: counted again when needed
    smoke_check(s);
  }
}

void CatalogWindow::render_chrome(const catalog::Snapshot& s) {
  // The content is drawn in the colours of its build: a new theme builds it again.
  if (apply_theme(effective_dark(s.preferences.theme))) content_key_.clear();

  const QString placeholder = qs(tr_key("catalog.toolbar.searchPlaceholder"));
  search_box_->setPlaceholderText(placeholder);
  search_box_->setAccessibleName(placeholder);
  // What the person is typing is never overwritten: neither while the box has the focus nor
  // by snapshots made before the library saw the last keystroke.
  if (typed_search_ && *typed_search_ == s.search) typed_search_.reset();
  if (!search_box_->hasFocus() && !typed_search_ && search_box_->text() != qs(s.search))
    search_box_->setText(qs(s.search));

  account_button_->setText(qs(s.initials));
  const QString account = qs(tr_key(s.update_notice ? "catalog.toolbar.accountUpdateAvailable"
                                                    : "catalog.toolbar.account"));
  account_button_->setAccessibleName(account);
  account_button_->setToolTip(account);

  warning_text_->setText(s.warning ? qs(*s.warning) : QString());
  warning_bar_->setVisible(s.warning.has_value());

  grid_item_->setText(qs(tr_key("catalog.toolbar.grid")));
  list_item_->setText(qs(tr_key("catalog.toolbar.list")));
  view_selector_->setAccessibleName(qs(tr_key("catalog.toolbar.view")));
  (s.preferences.view == catalog::View::List ? list_item_ : grid_item_)->setChecked(true);
  view_selector_->setEnabled(std::holds_alternative<catalog::status::Ready>(s.status));

  const QString refresh = qs(tr_key("catalog.toolbar.refresh"));
  refresh_button_->setText(refresh);
  refresh_button_->setToolTip(refresh);
  refresh_button_->setAccessibleName(refresh);
}

void CatalogWindow::redraw_content() {
  if (closed_ || !last_snapshot_ || rendering_) return;
  rendering_ = true;
  render_content(*last_snapshot_);
  rendering_ = false;
}

void CatalogWindow::render_content(const catalog::Snapshot& shown) {
  std::optional<catalog::Snapshot> retrying;
  if (retry_shown_ && std::holds_alternative<catalog::status::Error>(shown.status)) {
    retrying = shown;
    retrying->status = catalog::status::Loading{};
  }
  const catalog::Snapshot& s = retrying ? *retrying : shown;
  std::string key = app::content_key(s);
  if (key == content_key_) {
    render_icons(s);
    return;
  }
  content_key_ = std::move(key);

  std::optional<QString> focus_tag;
  if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
    QVariant tag = focused->property("tag");
    if (tag.typeId() == QMetaType::QString) focus_tag = tag.toString();
  }

  // A rebuild of the catalog the person is looking at (a favourite toggled, a section opened
  // or closed) keeps the view where it was; another search or view starts at the top.
  std::optional<int> scrolled;
  auto* old_area = qobject_cast<QScrollArea*>(content_);
  if (old_area && content_scope_ && *content_scope_ == std::pair(s.search, s.preferences.view))
    scrolled = old_area->verticalScrollBar()->value();

  // The tiles of the old content go with it; the new content registers its own.
  icon_tiles_.clear();
  BuiltContent built = build_content(*this, s, focus_tag);
  replace_content(built.widget);
  ++content_builds_;
  auto* area = qobject_cast<QScrollArea*>(built.widget);
  content_scope_.reset();
  if (area) {
    content_scope_.emplace(s.search, s.preferences.view);
    if (scrolled) area->verticalScrollBar()->setValue(*scrolled);
  }
  smoke_mark("content built: " + status_name(s));
  if (built.focus_target) {
    QWidget* target = built.focus_target;
    QTimer::singleShot(0, target, [target, area] {
      target->setFocus(Qt::TabFocusReason);
      // And in sight: the new view may start far from it. A star shows with its whole card.
      if (area) {
        QWidget* shown = target->objectName() == "starButton" ? target->parentWidget() : target;
        area->ensureWidgetVisible(shown, 0, 0);
      }
    });
  }
}

void CatalogWindow::replace_content(QWidget* next) {
  // Into the window before anything can show it, so it is never a window of its own.
  next->setParent(content_host_);
  if (content_) {
    // Freed now: a large catalog's old content must not wait behind the snapshots still
    // queued. Nothing of it is on the call stack here (the render pass runs from the queue,
    // timers and the window's own events).
    content_layout_->removeWidget(content_);
    delete content_;
  }
  content_ = next;
  content_layout_->addWidget(content_);
  content_->show();  // now, not at the layout's queued show: the pass ends with it drawn
  // Laid out now too: the cards in sight are built at their size before the pass ends.
  content_layout_->activate();
}

std::optional<QPixmap> CatalogWindow::icon_for(const catalog::AccessItem& item) {
  if (!item.icon || item.icon->data.empty()) return std::nullopt;
  const auto length = static_cast<int32_t>(item.icon->data.size());
  IconEntry& entry = icon_cache_[item.id];
  if (entry.serial != 0 && entry.length == length) return entry.pixmap;
  // A new icon, or one of another length: decode it on a worker, once.
  if (entry.serial != 0 && !entry.ready) --icons_pending_;  // that result is dropped
  entry = IconEntry{QPixmap(), length, false, ++icon_serial_};
  ++icons_pending_;
  QByteArray data(reinterpret_cast<const char*>(item.icon->data.data()),
                  static_cast<qsizetype>(item.icon->data.size()));
  std::shared_ptr<UiQueue> queue = queue_;
  const uint64_t serial = entry.serial;
  icon_pool_->start([this, queue, id = item.id, serial, data = std::move(data)] {
    QImage image = decode_icon(data);
    // The queue drops the result once the window is gone.
    queue->post([this, id, serial, image = std::move(image)] { icon_decoded(id, serial, image); });
  });
  return entry.pixmap;
}

void CatalogWindow::register_icon_tile(const std::string& id, IconTile* tile) {
  icon_tiles_.emplace(id, tile);
}

void CatalogWindow::unregister_icon_tile(const std::string& id, const QWidget* tile) {
  auto [first, last] = icon_tiles_.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (it->second == tile) {
      icon_tiles_.erase(it);
      return;
    }
  }
}

void CatalogWindow::icon_decoded(const std::string& id, uint64_t serial, const QImage& image) {
  auto it = icon_cache_.find(id);
  if (it == icon_cache_.end() || it->second.serial != serial) return;  // replaced meanwhile
  it->second.ready = true;
  it->second.pixmap = image.isNull() ? QPixmap() : QPixmap::fromImage(image);
  --icons_pending_;
  if (closed_ || !last_snapshot_) return;
  auto [first, last] = icon_tiles_.equal_range(id);
  for (auto tile = first; tile != last; ++tile) tile->second->show_icon(it->second.pixmap);
  if (smoke_mode_) smoke_check(*last_snapshot_);
}

// The content stays; the icons that arrived, changed or went away go into their tiles.
void CatalogWindow::render_icons(const catalog::Snapshot& s) {
  if (icon_tiles_.empty()) return;
  for (const auto& section : s.sections) {
    for (const auto& item : section.items) {
      auto [first, last] = icon_tiles_.equal_range(item.id);
      if (first == last) continue;
      const std::optional<QPixmap> icon = icon_for(item);
      for (auto tile = first; tile != last; ++tile) tile->second->show_icon(icon);
    }
  }
}

const ThemeColors& CatalogWindow::colors() const {
  return theme_colors(dark());
}

bool CatalogWindow::show_dialog(QDialog* dialog) {
  if (open_dialog_) return false;
  open_dialog_ = dialog;
  QObject::disconnect(dialog, &QDialog::finished, this, nullptr);
  // Released once the dialog is gone; the queued pass then shows a dialog refused meanwhile.
  connect(dialog, &QDialog::finished, this, [this, dialog] {
    QObject::disconnect(dialog, &QDialog::finished, this, nullptr);
    if (open_dialog_ == dialog) open_dialog_ = nullptr;
    QTimer::singleShot(0, this, [this] {
      if (!closed_ && last_snapshot_) {
        catalog::Snapshot s = *last_snapshot_;
        render(s);
      }
    });
  });
  dialog->open();
  focus_first_field(dialog);
  return true;
}

void CatalogWindow::copy_to_clipboard(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
}

void CatalogWindow::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    closed_ = true;
    delete redirect_watcher_;
    redirect_watcher_ = nullptr;
    if (catalog_) catalog_->destroy();
  }
  QWidget::closeEvent(event);
}

bool CatalogWindow::eventFilter(QObject* watched, QEvent* event) {
  // Escape in the search box empties it, as the person's own edit.
  if (watched == search_box_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && !search_box_->text().isEmpty()) {
    search_box_->clear();
    typed_search_ = std::string();
    dispatch(catalog::action::SearchChanged{std::string()});
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void CatalogWindow::fit_to_screen() {
  QScreen* s = screen();
  if (closed_ || !s || isMaximized() || isFullScreen()) return;
  const QRect area = s->availableGeometry();
  const QRect frame = frameGeometry();
  const QSize decoration = frame.size() - this->size();
  const QSize fitted = this->size().boundedTo(area.size() - decoration);
  if (fitted != this->size()) resize(fitted);
  const QSize outer = fitted + decoration;
  const QPoint at(
      std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())),
      std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
  if (at != frame.topLeft()) move(at);
}

bool CatalogWindow::event(QEvent* event) {
  // Once shown and placed by the window manager, the window with its frame is brought inside
  // the screen's work area; after the frame is known, its size and place are the person's.
  if (fit_pending_ && isVisible() &&
      (event->type() == QEvent::Show || event->type() == QEvent::Move)) {
    QTimer::singleShot(0, this, [this] {
      if (!fit_pending_) return;
      if (frameGeometry() != geometry()) fit_pending_ = false;
      fit_to_screen();
    });
  }
  // The search box takes up to 480 pixels, narrower in a narrow window.
  if (event->type() == QEvent::Resize)
    search_box_->setFixedWidth(std::clamp(width() / 2, 200, 480));
  const bool frame = event->type() == QEvent::UpdateRequest;
  bool result = QWidget::event(event);
  // The menus' colours set by the theme itself come back as one announced change each.
  const bool own = event->type() == QEvent::ApplicationPaletteChange && own_palette_changes > 0;
  if (own) --own_palette_changes;
  // The desktop switched between light and dark: draw everything again in the new colours.
  if ((event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange) &&
      !closed_ && !own) {
    dark_.reset();
    content_key_.clear();
    if (last_snapshot_) {
      catalog::Snapshot s = *last_snapshot_;
      render(s);
    } else {
      apply_theme(effective_dark(catalog::Theme::System));
    }
  }
  // A connecting notice held back while another program's window was in front shows once the
  // person is back in the catalog and the opening still goes on.
  if (event->type() == QEvent::WindowActivate && !closed_ && last_snapshot_ &&
      last_snapshot_->connecting_as) {
    QTimer::singleShot(0, this, [this] {
      if (!closed_ && last_snapshot_) {
        catalog::Snapshot s = *last_snapshot_;
        render(s);
      }
    });
  }
  if (frame && smoke_trace_enabled() && !smoke_first_frame_) {
    smoke_first_frame_ = true;
    smoke_mark("first frame");
  }
  if (frame && smoke_waiting_frame_) {
    smoke_waiting_frame_ = false;
    const std::string ready =
        fmt::format("ready {:.0f} ms {} acessos", ms_since_process_start(), smoke_count_);
    if (!smoke_icons_) smoke_exit(0, ready);
    if (!smoke_ready_printed_) {
      smoke_ready_printed_ = true;
      std::printf("%s\n", ready.c_str());
      std::fflush(stdout);
      if (last_snapshot_) smoke_check(*last_snapshot_);
    } else {
      smoke_exit(0, fmt::format("icons {:.0f} ms max-block {} ms", ms_since_process_start(),
                                smoke_max_stall_ms_));
    }
  }
  return result;
}

// ---- Single instance ----

void CatalogWindow::init_single_instance() {
  const auto path = redirect_signal_path();
  std::filesystem::create_directories(path.parent_path());
  redirect_watcher_ = new QFileSystemWatcher(this);
  redirect_watcher_->addPath(qs(path.parent_path().string()));
  connect(redirect_watcher_, &QFileSystemWatcher::directoryChanged, this,
          [this] { on_redirect_signal(); });
  // A hand-off file already there is not read now: it may be a link left behind by an instance
  // that ended before reading it, and opening it would start a session nobody asked for. It is
  // read at the next hand-off, which replaces it (a new file: another inode or change time).
  stale_handoff_ = handoff_identity(path);
}

void CatalogWindow::on_redirect_signal() {
  if (closed_) return;
  // The watcher sees the whole data folder; only the hand-off file concerns us, and not the one
  // left from before the start while it is still there unchanged.
  if (stale_handoff_) {
    if (handoff_identity(redirect_signal_path()) == stale_handoff_) return;
    stale_handoff_.reset();
  }
  RedirectSignal signal = take_redirect_signal(redirect_signal_path());
  if (!signal.present) return;
  handle_redirected_activation(std::move(signal.link));
}

void CatalogWindow::handle_redirected_activation(std::optional<std::string> link) {
  QTimer::singleShot(0, this, [this, link = std::move(link)] {
    if (closed_) return;
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
    if (link && !closed_) dispatch(catalog::action::LinkOpened{*link});
  });
}

// ---- Smoke run ----

void CatalogWindow::smoke_check(const catalog::Snapshot& s) {
  if (std::holds_alternative<catalog::status::Ready>(s.status)) {
    if (!smoke_reported_) {
      smoke_reported_ = true;
      // Accesses, not cards: a favourite shows twice.
      std::set<std::string> ids;
      for (const auto& section : s.sections)
        for (const auto& item : section.items) ids.insert(item.id);
      smoke_count_ = ids.size();
      // Report once the catalog has been drawn: at the next frame of the window.
      smoke_waiting_frame_ = true;
      update();
    } else if (smoke_icons_ && smoke_ready_printed_ && !smoke_waiting_frame_) {
      // Every access has its icon in the snapshot, and every card built shows its picture
      // (cards are built as the view reaches them: the ones built are the ones in sight).
      if (icons_pending_ != 0 || icon_tiles_.empty()) return;
      // Counted once per snapshot, not once per decoded icon: thousands of accesses each.
      if (!smoke_with_icon_) {
        std::set<std::string> with_icon;
        for (const auto& section : s.sections)
          for (const auto& item : section.items)
            if (item.icon && !item.icon->data.empty()) with_icon.insert(item.id);
        smoke_with_icon_ = with_icon.size();
      }
      if (*smoke_with_icon_ < smoke_count_) return;
      for (const auto& [id, tile] : icon_tiles_)
        if (!tile->shows_picture()) return;
      smoke_waiting_frame_ = true;
      update();
    }
  } else if (auto* error = std::get_if<catalog::status::Error>(&s.status)) {
    smoke_exit(1, "erro: " + error->message);
  } else if (std::holds_alternative<catalog::status::LoggedOut>(s.status)) {
    smoke_exit(1, "sem login");
  }
}

void CatalogWindow::smoke_exit(int code, const std::string& line) {
  append_smoke(line);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  // At once: the library's threads may still be running, so no teardown of the process.
  std::_Exit(code);
}

}  // namespace tarnhollow::app
