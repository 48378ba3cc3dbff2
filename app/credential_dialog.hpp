// The credential dialog: the form asking for a credential, or the notice that an access is
// being opened as a given identity (shown only after the opening has lasted 400 ms).
#pragma once

#include <optional>
#include <string>

#include <QObject>

#include "catalog-core/interface.hpp"

class QCheckBox;
class QComboBox;
class QDialog;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpacerItem;
class QTimer;
class QWidget;

namespace tarnhollow::app {

class CatalogWindow;

class CredentialDialogView : public QObject {
 public:
  enum class Mode { Form, Connecting };

  explicit CredentialDialogView(CatalogWindow& window);
  void render(const catalog::Snapshot& s);

  // The one-shot wait before the connecting-as notice; tests fire it by hand.
  QTimer* connecting_timer() const { return timer_; }
  void connecting_timer_tick();
  QDialog* dialog() const { return dialog_; }

 private:
  bool connecting_as_due(const std::optional<std::string>& id);
  void render_content(const catalog::Snapshot& s, Mode mode);
  void on_finished(int result);
  void set_buttons_centred(bool centred);

  CatalogWindow& window_;
  QDialog* dialog_;
  QWidget* form_;
  QLabel* error_;
  QWidget* loading_;
  QLabel* loading_text_;
  QLabel* picker_label_;
  QComboBox* picker_;
  QLabel* username_label_;
  QLineEdit* username_;
  QLabel* password_label_;
  QLineEdit* password_;
  QLabel* domain_label_;
  QLineEdit* domain_;
  QCheckBox* store_;
  QPushButton* manage_;
  QWidget* connecting_panel_;
  QLabel* connecting_text_;
  QPushButton* submit_;
  QPushButton* cancel_;
  QHBoxLayout* buttons_;
  QSpacerItem* buttons_trailing_;
  QLabel* title_;

  Mode mode_ = Mode::Form;
  std::optional<std::string> connecting_access_id_;
  std::optional<QString> picker_signature_;
  bool shown_ = false;
  bool hiding_ = false;
  QTimer* timer_ = nullptr;
  std::optional<std::string> pending_id_;
  std::optional<std::string> due_id_;
};

}  // namespace tarnhollow::app
