// The saved credentials sheet: the list of the workspace's saved credentials, and in the same
// dialog the change-password, remove and new-key (paste or generate) pages.
#pragma once

#include <optional>
#include <string>

#include <QDateTime>
#include <QObject>

#include "catalog-core/interface.hpp"

class QDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QWidget;

namespace tarnhollow::app {

class CatalogWindow;

// The moment a saved credential was last used, from the service's ISO 8601 text; none unless
// the text carries its offset.
std::optional<QDateTime> last_used_moment(const std::string& text);

enum class CredMode { Listing = 0, ChangePassword = 1, RemoveConfirm = 2, NewKey = 3 };

class CredentialsSheet : public QObject {
 public:
  explicit CredentialsSheet(CatalogWindow& window);
  void render(const catalog::Snapshot& s);
  QDialog* dialog() const { return dialog_; }

 private:
  // One builder per page; each returns its page, hidden except the list.
  QWidget* build_list_page(QWidget* pages);
  QWidget* build_change_page(QWidget* pages);
  QWidget* build_remove_page(QWidget* pages);
  QWidget* build_new_key_page(QWidget* pages);
  void connect_controls();
  void render_list(const catalog::Snapshot& s);
  void render_change_password(const catalog::ChangePasswordDialog& d);
  void render_remove(const catalog::StoredCredential& c);
  void render_new_key(const catalog::NewKeyDialog& d);
  QWidget* credential_row(const catalog::StoredCredential& c);
  void primary_clicked();
  // False when the close gesture only asks the library (a sub-page stays open).
  bool close_requested();
  void clear_secrets();

  CatalogWindow& window_;
  QDialog* dialog_;
  QScrollArea* scroll_;
  QLabel* title_;
  QWidget* list_page_;
  QLabel* description_;
  QWidget* toolbar_;
  QPushButton* import_key_;
  QPushButton* generate_key_;
  QProgressBar* progress_;
  QLabel* message_;
  QPushButton* retry_;
  QListWidget* list_;
  QWidget* change_page_;
  QLabel* new_password_label_;
  QLineEdit* new_password_;
  QLabel* confirm_label_;
  QLineEdit* confirm_;
  QLabel* mismatch_;
  QLabel* remove_body_;
  QWidget* new_key_page_;
  QLabel* new_key_description_;
  QLabel* key_username_label_;
  QLineEdit* key_username_;
  QLabel* private_key_label_;
  QPlainTextEdit* private_key_;
  QLabel* passphrase_label_;
  QLineEdit* passphrase_;
  QWidget* result_row_;
  QLabel* public_key_;
  QToolButton* copy_key_;
  QPushButton* primary_;
  QPushButton* close_;

  // The keyboard to the first field of the page shown.
  void focus_page();

  CredMode mode_ = CredMode::Listing;
  bool showing_result_ = false;  // the new key's page shows the saved key
  bool shown_ = false;
  bool hiding_ = false;
};

}  // namespace tarnhollow::app
