// The application's one window. It owns no catalog state: it draws the last snapshot and turns
// each gesture into one action for the library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <QPixmap>
#include <QWidget>

#include "app/bindings/catalog.hpp"

class QAbstractButton;
class QDialog;
class QButtonGroup;
class QFileSystemWatcher;
class QFrame;
class QLabel;
class QLineEdit;
class QThreadPool;
class QToolButton;
class QVBoxLayout;

namespace tarnhollow::app {

class UiQueue;
class AccountPanel;
class PreferencesDialog;
class CredentialDialogView;
class CredentialsSheet;
class IconTile;
struct ThemeColors;

class CatalogWindow : public QWidget {
 public:
  CatalogWindow(std::optional<std::string> link, bool smoke);
  ~CatalogWindow() override;

  // The render pass: the snapshots from the library, in the order produced (a snapshot still
  // waiting when a newer one arrives is skipped: each one is the whole state).
  void render(catalog::Snapshot s);
  void add_focus_request() { ++focus_requests_; }
  int focus_requests() const { return focus_requests_; }

  // Hands one action to the library, unless the window has closed.
  void dispatch(const catalog::Action& action);
  // Text of the key in the language of the last snapshot (System before the first).
  std::string tr_key(const std::string& key) const;
  std::string tr_key(const std::string& key, const std::string& name,
                     const std::string& value) const;
  catalog::Language language() const;

  bool closed() const { return closed_; }
  const std::string& content_key() const { return content_key_; }
  int content_builds() const { return content_builds_; }
  const std::optional<catalog::Snapshot>& last_snapshot() const { return last_snapshot_; }

  bool rendering() const { return rendering_; }
  // Colours of the theme the window shows now.
  const ThemeColors& colors() const;
  bool dark() const { return dark_.value_or(false); }

  // Shows a content dialog unless another one is open (then false; a later render tries again).
  bool show_dialog(QDialog* dialog);
  QDialog* open_dialog() const { return open_dialog_; }
  void copy_to_clipboard(const QString& text);
  QToolButton* account_button() const { return account_button_; }

  // Decoded access icons by access id, with the byte length they were decoded from: the length
  // is the only change check, so each icon is decoded once per length. Decoding runs on a
  // worker thread; `ready` tells that its result has arrived (a null pixmap: did not decode).
  struct IconEntry {
    QPixmap pixmap;
    int32_t length = 0;
    bool ready = false;
    uint64_t serial = 0;  // the decode whose result this entry waits for
  };
  std::map<std::string, IconEntry>& icon_cache() { return icon_cache_; }
  // The picture for an item's tile: none when the item has no icon (its kind glyph shows),
  // a null pixmap while its decode runs or when it did not decode. Starts the decode when the
  // cache has nothing for this data length.
  std::optional<QPixmap> icon_for(const catalog::AccessItem& item);
  // Tiles of the current content, so that an icon that arrives goes into the tiles showing its
  // access without a rebuild. Cleared with the content.
  void register_icon_tile(const std::string& id, IconTile* tile);
  // A card freed while the content stays: its tile no longer takes icons.
  void unregister_icon_tile(const std::string& id, const QWidget* tile);
  // Icons still being decoded (for tests and the smoke run).
  int icons_pending() const { return icons_pending_; }

  CredentialDialogView* credential_view() const { return credential_; }
  AccountPanel* account_panel() const { return panel_; }

  // A second start handed over its link (or none): bring the window forward, then open it.
  void handle_redirected_activation(std::optional<std::string> link);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_chrome();
  void render_chrome(const catalog::Snapshot& s);
  void render_content(const catalog::Snapshot& s);
  // The content of the last snapshot again, outside a snapshot's pass.
  void redraw_content();
  void render_icons(const catalog::Snapshot& s);
  void icon_decoded(const std::string& id, uint64_t serial, const QImage& image);
  void replace_content(QWidget* next);
  // False when the window already shows that theme.
  bool apply_theme(bool dark);
  void init_single_instance();
  void on_redirect_signal();
  void smoke_check(const catalog::Snapshot& s);
  void warm_up();
  // Keeps the window, with its frame, inside the screen's work area.
  void fit_to_screen();
  [[noreturn]] void smoke_exit(int code, const std::string& line);

  bool fit_pending_ = true;  // until the window manager has framed the window

  // Chrome
  QWidget* title_bar_ = nullptr;
  QToolButton* account_button_ = nullptr;
  QLineEdit* search_box_ = nullptr;
  QFrame* warning_bar_ = nullptr;
  QLabel* warning_text_ = nullptr;
  QToolButton* warning_close_ = nullptr;
  QWidget* toolbar_ = nullptr;
  QWidget* view_selector_ = nullptr;
  QButtonGroup* view_group_ = nullptr;
  QToolButton* grid_item_ = nullptr;
  QToolButton* list_item_ = nullptr;
  QToolButton* refresh_button_ = nullptr;
  QWidget* content_host_ = nullptr;
  QVBoxLayout* content_layout_ = nullptr;
  QWidget* content_ = nullptr;

  std::unique_ptr<bindings::Catalog> catalog_;
  std::shared_ptr<UiQueue> queue_;
  std::optional<catalog::Snapshot> last_snapshot_;
  std::string content_key_;
  // The search and the view the sections shown were built for: a rebuild for the same ones
  // keeps the place the person scrolled to.
  std::optional<std::pair<std::string, catalog::View>> content_scope_;
  int content_builds_ = 0;
  bool smoke_mode_;
  bool rendering_ = false;
  // Set for a moment after "Try again": the content shows the loading placeholder even when
  // the failure comes back at once, so that the press is seen to have done something.
  bool retry_shown_ = false;
  uint64_t retry_presses_ = 0;
  bool closed_ = false;
  std::optional<bool> dark_;  // the theme applied to the window
  int focus_requests_ = 0;

  std::map<std::string, IconEntry> icon_cache_;
  std::unordered_multimap<std::string, IconTile*> icon_tiles_;
  QThreadPool* icon_pool_ = nullptr;
  uint64_t icon_serial_ = 0;
  int icons_pending_ = 0;
  // The search text last typed here, until a snapshot carries it: older snapshots that are
  // still arriving must not put an older text back into the box.
  std::optional<std::string> typed_search_;
  QDialog* open_dialog_ = nullptr;
  AccountPanel* panel_ = nullptr;
  PreferencesDialog* prefs_ = nullptr;
  CredentialDialogView* credential_ = nullptr;
  CredentialsSheet* sheet_ = nullptr;

  QFileSystemWatcher* redirect_watcher_ = nullptr;
  // The hand-off file found at start (inode and change time), left for the next hand-off.
  std::optional<std::pair<uint64_t, int64_t>> stale_handoff_;
  bool smoke_reported_ = false;
  bool smoke_waiting_frame_ = false;
  size_t smoke_count_ = 0;
  std::optional<size_t> smoke_with_icon_;  // accesses with an icon in the last snapshot
  // With TARNHOLLOW_SMOKE_ICONS set, the smoke run goes on after the ready line until every
  // icon is drawn, and reports that time and the longest stall of the UI thread.
  bool smoke_icons_ = false;
  bool smoke_ready_printed_ = false;
  int64_t smoke_last_beat_ms_ = 0;
  int64_t smoke_max_stall_ms_ = 0;
  bool smoke_first_frame_ = false;
};

}  // namespace tarnhollow::app
