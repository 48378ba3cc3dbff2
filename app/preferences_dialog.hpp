// The preferences dialog: theme, language, version with the update check, and the command-line
// section with the agents page.
#pragma once

#include <QObject>

#include "catalog-core/interface.hpp"

// Keeps a preferences dialog in step with catalog snapshots: the window passes each one to render,
// which fills, shows or closes the dialog.
class QButtonGroup;
class QComboBox;
class QDialog;
class QLabel;
class QPushButton;
class QRadioButton;
class QScrollArea;

namespace tarnhollow::app {

class CatalogWindow;

class PreferencesDialog : public QObject {
 public:
  explicit PreferencesDialog(CatalogWindow& window);
  void render(const catalog::Snapshot& s);
  QDialog* dialog() const { return dialog_; }

 private:
  void render_content(const catalog::Snapshot& s);
  void open_agents_page();

  // Must outlive this object, which is also its Qt child.
  CatalogWindow& window_;
  QDialog* dialog_;
  QScrollArea* scroll_;
  QLabel* title_;
  QLabel* theme_label_;
  QButtonGroup* theme_group_;
  // Indexed by button id: System, Light, Dark.
  QRadioButton* theme_options_[3];
  QLabel* language_label_;
  QComboBox* language_;
  QLabel* updates_label_;
  QLabel* version_;
  QPushButton* check_update_;
  QLabel* update_status_;
  QLabel* cli_label_;
  QLabel* cli_installed_;
  QLabel* cli_hint_;
  QPushButton* agents_;
  QLabel* agents_hint_;
  QPushButton* done_;
  // Set from show_dialog's result and cleared whenever the dialog finishes.
  bool shown_ = false;
  // True only while render closes the dialog, so that closing is not reported back.
  bool hiding_ = false;
};

}  // namespace tarnhollow::app
