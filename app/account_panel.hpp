// The account panel under the account button (product, user, workspace, entries) and its second
// page, the workspace switcher; plus the update badge on the account button.
#pragma once

#include <optional>

#include <QObject>
#include <QString>

#include "catalog-core/interface.hpp"

class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QToolButton;
class QWidget;

namespace tarnhollow::app {

class CatalogWindow;

class AccountPanel : public QObject {
 public:
  explicit AccountPanel(CatalogWindow& window);
  void render(const catalog::Snapshot& s);
  QFrame* flyout() const { return flyout_; }

 private:
  void render_main(const catalog::Snapshot& s);
  void render_switch(const catalog::Snapshot& s);
  void fill_list(QListWidget* list, const std::vector<catalog::WorkspaceItem>& items,
                 const std::optional<std::string>& current);
  void on_hidden();
  // Enter in the switcher's search: the first result, once the results are for its text.
  void choose_first_result(const catalog::Snapshot& s);

  CatalogWindow& window_;
  QLabel* badge_;
  QFrame* flyout_;
  QWidget* main_;
  QWidget* switch_;
  QLabel* logo_;
  QLabel* product_;
  QLabel* version_;
  QLabel* legal_;
  QWidget* update_row_;
  QPushButton* update_button_;
  QLabel* update_hint_;
  QLabel* user_picture_;
  QLabel* user_name_;
  QLabel* user_email_;
  QLabel* workspace_picture_;
  QLabel* workspace_caption_;
  QLabel* workspace_name_;
  QPushButton* switch_button_;
  QPushButton* credentials_button_;
  QPushButton* preferences_button_;
  QPushButton* logout_button_;
  QToolButton* back_button_;
  QLabel* switch_title_;
  QLineEdit* search_;
  QLabel* recent_header_;
  QListWidget* recent_list_;
  QLabel* all_header_;
  QListWidget* results_list_;
  QLabel* no_results_;

  bool shown_ = false;
  bool syncing_ = false;
  bool enter_pending_ = false;
  int focus_served_ = 0;
  QString logo_path_;
};

}  // namespace tarnhollow::app
