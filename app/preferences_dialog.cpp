/*
 * Builds the preferences dialog once, with its texts left blank, and fills it from a catalog
 * snapshot on each render while the preferences are open. Data runs in a circle: a choice in a
 * control is dispatched to the window as an action, and the controls are set again from the
 * snapshot passed to the next render. Opening follows the snapshot's prefs_open flag, while
 * closing can start from either side, so two flags track whether the dialog is up and whether
 * render itself is closing it.
 */
#include "app/preferences_dialog.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include "app/bindings/catalog.hpp"
#include "app/catalog_window.hpp"
#include "app/screen_util.hpp"
#include "app/theme.hpp"

namespace tarnhollow::app {

namespace {

namespace act = catalog::action;

}  // namespace

// This object and the dialog are both Qt children of the window, which deletes them; the raw
// widget pointers are never deleted here.
PreferencesDialog::PreferencesDialog(CatalogWindow& window) : QObject(&window), window_(window) {
  dialog_ = new QDialog(&window);
  dialog_->setObjectName("prefsDialog");
  auto* outer = new QVBoxLayout(dialog_);
  outer->setContentsMargins(24, 20, 24, 20);
  outer->setSpacing(12);
  title_ = strong("prefsTitle", dialog_);
  QFont big = title_->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  title_->setFont(big);
  outer->addWidget(title_);

  auto* scroll = scroll_ = new QScrollArea(dialog_);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // The same limit is passed to fit_scroll in render_content; change both together.
  scroll->setMaximumHeight(480);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);  // it only holds the fields
  // Created without a parent: the scroll area takes ownership in setWidget below.
  auto* panel = new QWidget();
  panel->setMinimumWidth(380);
  panel->setMaximumWidth(420);
  auto* pl = new QVBoxLayout(panel);
  pl->setContentsMargins(0, 0, 0, 0);
  pl->setSpacing(20);

  auto* theme_box = new QWidget(panel);
  theme_box->setObjectName("themeChoice");
  auto* tl = new QVBoxLayout(theme_box);
  tl->setContentsMargins(0, 0, 0, 0);
  theme_label_ = plain_label("themeHeader", theme_box);
  tl->addWidget(theme_label_);
  auto* options = new QHBoxLayout();
  theme_group_ = new QButtonGroup(this);
  const char* names[] = {"themeSystemOption", "themeLightOption", "themeDarkOption"};
  for (int i = 0; i < 3; ++i) {
    theme_options_[i] = new QRadioButton(theme_box);
    theme_options_[i]->setObjectName(names[i]);
    // The button id is the option's index: 0 System, 1 Light, 2 Dark. The click handler, the text
    // keys and the selection in render_content rely on this order.
    theme_group_->addButton(theme_options_[i], i);
    options->addWidget(theme_options_[i], 1);
  }
  tl->addLayout(options);
  pl->addWidget(theme_box);

  auto* lang_box = new QWidget(panel);
  auto* ll = new QVBoxLayout(lang_box);
  ll->setContentsMargins(0, 0, 0, 0);
  language_label_ = plain_label("languageHeader", lang_box);
  language_ = new QComboBox(lang_box);
  language_->setObjectName("languageChoice");
  // Three blank entries, because render_content only renames existing items by index: 0 System, 1
  // Pt, 2 En.
  for (int i = 0; i < 3; ++i) language_->addItem(QString());
  language_label_->setBuddy(language_);
  ll->addWidget(language_label_);
  ll->addWidget(language_, 0, Qt::AlignLeft);
  pl->addWidget(lang_box);

  auto* updates = new QWidget(panel);
  auto* ul = new QVBoxLayout(updates);
  ul->setContentsMargins(0, 0, 0, 0);
  ul->setSpacing(4);
  updates_label_ = strong("updatesLabel", updates);
  ul->addWidget(updates_label_);
  auto* vrow = new QHBoxLayout();
  vrow->setSpacing(8);
  version_ = plain_label("prefsVersionText", updates);
  // plain_label turns wrapping on; here the version must stay on one line beside its button.
  version_->setWordWrap(false);
  check_update_ = new QPushButton(updates);
  check_update_->setObjectName("checkUpdateButton");
  // Buttons in a QDialog are auto-default, so a focused one would take over Enter; with this off,
  // the done button remains the default.
  check_update_->setAutoDefault(false);
  vrow->addWidget(version_, 0, Qt::AlignVCenter);
  vrow->addWidget(check_update_);
  vrow->addStretch(1);
  ul->addLayout(vrow);
  update_status_ = caption("updateStatusText", updates);
  update_status_->hide();
  ul->addWidget(update_status_);
  pl->addWidget(updates);

  auto* cli = new QWidget(panel);
  auto* cl = new QVBoxLayout(cli);
  cl->setContentsMargins(0, 0, 0, 0);
  cl->setSpacing(4);
  cli_label_ = strong("cliLabel", cli);
  cli_installed_ = plain_label("cliInstalledText", cli);
  cli_hint_ = caption("cliHintText", cli);
  agents_ = new QPushButton(cli);
  agents_->setObjectName("agentsButton");
  agents_->setAutoDefault(false);
  agents_hint_ = caption("agentsHintText", cli);
  cl->addWidget(cli_label_);
  cl->addWidget(cli_installed_);
  cl->addWidget(cli_hint_);
  cl->addWidget(agents_, 0, Qt::AlignLeft);
  cl->addWidget(agents_hint_);
  pl->addWidget(cli);
  pl->addStretch(1);
  scroll->setWidget(panel);
  outer->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  done_ = new QPushButton(dialog_);
  done_->setObjectName("prefsDone");
  done_->setDefault(true);
  buttons->addWidget(done_);
  outer->addLayout(buttons);
  // Closes by the same route as Escape, so the finished handler below covers both.
  QObject::connect(done_, &QPushButton::clicked, dialog_, &QDialog::reject);
  // The keyboard walks the dialog as it reads, top to bottom.
  QWidget* order[] = {theme_options_[0],
                      theme_options_[1],
                      theme_options_[2],
                      language_,
                      check_update_,
                      agents_,
                      done_};
  for (size_t i = 0; i + 1 < std::size(order); ++i) QWidget::setTabOrder(order[i], order[i + 1]);

  // idClicked comes from a click, not from setChecked, so selecting an option in render_content
  // does not dispatch an action. Clicks while the window is rendering are dropped as well.
  QObject::connect(theme_group_, &QButtonGroup::idClicked, this, [this](int id) {
    if (window_.rendering()) return;
    window_.dispatch(act::ThemeSelected{id == 1   ? catalog::Theme::Light
                                        : id == 2 ? catalog::Theme::Dark
                                                  : catalog::Theme::System});
  });
  // activated likewise reports the person's choice only; currentIndexChanged would also fire when
  // render_content sets the index.
  QObject::connect(language_, &QComboBox::activated, this, [this](int index) {
    if (window_.rendering()) return;
    window_.dispatch(act::LanguageSelected{index == 1   ? catalog::Language::Pt
                                           : index == 2 ? catalog::Language::En
                                                        : catalog::Language::System});
  });
  QObject::connect(check_update_, &QPushButton::clicked, this,
                   [this] { window_.dispatch(act::CheckUpdatePressed{}); });
  QObject::connect(agents_, &QPushButton::clicked, this, [this] { open_agents_page(); });
  // Runs for each way of closing. When render caused it, the state already says closed and nothing
  // is dispatched. Otherwise the state is told, since a snapshot with prefs_open still set would
  // make the next render show the dialog again.
  QObject::connect(dialog_, &QDialog::finished, this, [this] {
    shown_ = false;
    if (hiding_) return;
    const auto& last = window_.last_snapshot();
    if (last && last->prefs_open) window_.dispatch(act::PreferencesClosed{});
  });
}

void PreferencesDialog::render(const catalog::Snapshot& s) {
  if (s.prefs_open) {
    // Filled before it is shown, so the dialog opens with its texts, colours and size in place.
    render_content(s);
    // If show_dialog returns false, shown_ stays false and the next render with prefs_open set
    // tries again.
    if (!shown_) shown_ = window_.show_dialog(dialog_);
  } else if (shown_) {
    // reject emits finished before it returns, so the flag must be up around the call; the handler
    // reads it and clears shown_.
    hiding_ = true;
    dialog_->reject();
    hiding_ = false;
  }
}

void PreferencesDialog::render_content(const catalog::Snapshot& s) {
  const ThemeColors& colors = theme_colors(effective_dark(s.preferences.theme));
  dialog_->setPalette(palette_for(colors));
  if (auto* choice = dialog_->findChild<QWidget*>("themeChoice")) {
    const QString options = option_style_sheet(colors);
    // Setting a style sheet restyles the widget and its children even when the text is the same,
    // so it is set only on a change.
    if (choice->styleSheet() != options) choice->setStyleSheet(options);
  }
  style_scroll_bar(scroll_->verticalScrollBar(), colors);
  const QString title = qstr(window_.tr_key("preferences.title"));
  title_->setText(title);
  dialog_->setWindowTitle(title);
  done_->setText(qstr(window_.tr_key("preferences.done")));

  theme_label_->setText(qstr(window_.tr_key("preferences.appearance.label")));
  const char* theme_keys[] = {"preferences.appearance.system", "preferences.appearance.light",
                              "preferences.appearance.dark"};
  for (int i = 0; i < 3; ++i) theme_options_[i]->setText(qstr(window_.tr_key(theme_keys[i])));
  // The reverse of the mapping in the click handler: a stored Dark gives 2 and checks the third
  // option, and a value other than Light or Dark falls to System.
  const int theme = s.preferences.theme == catalog::Theme::Light  ? 1
                    : s.preferences.theme == catalog::Theme::Dark ? 2
                                                                  : 0;
  if (!theme_options_[theme]->isChecked()) theme_options_[theme]->setChecked(true);

  language_label_->setText(qstr(window_.tr_key("preferences.language.label")));
  const char* lang_keys[] = {"preferences.language.system", "preferences.language.pt",
                             "preferences.language.en"};
  for (int i = 0; i < 3; ++i) language_->setItemText(i, qstr(window_.tr_key(lang_keys[i])));
  // The stored preference, which may be System, not the resolved language.
  const int lang = s.preferences.language == catalog::Language::Pt   ? 1
                   : s.preferences.language == catalog::Language::En ? 2
                                                                     : 0;
  if (language_->currentIndex() != lang) language_->setCurrentIndex(lang);

  updates_label_->setText(qstr(window_.tr_key("preferences.updates.label")));
  version_->setText(qstr(window_.tr_key("preferences.updates.version", "version", s.version)));
  check_update_->setText(qstr(window_.tr_key("preferences.updates.check")));
  // The line shows only while the snapshot carries a notice; its text then depends on whether that
  // version is still downloading.
  update_status_->setVisible(s.update_notice.has_value());
  if (s.update_notice)
    update_status_->setText(qstr(window_.tr_key(
        s.update_notice->downloading ? "account.update.downloading" : "account.update.action",
        "version", s.update_notice->version)));

  cli_label_->setText(qstr(window_.tr_key("preferences.cli.label")));
  cli_installed_->setText(qstr(window_.tr_key("preferences.cli.installed")));
  cli_hint_->setText(qstr(window_.tr_key("preferences.cli.installHint")));
  agents_->setText(qstr(window_.tr_key("preferences.cli.agents")));
  // The page address is built from the workspace's alias, so without a current workspace the
  // button is disabled.
  agents_->setEnabled(s.current_workspace.has_value());
  agents_hint_->setText(qstr(window_.tr_key("preferences.cli.agentsHint")));
  const QColor secondary = theme_colors(effective_dark(s.preferences.theme)).text_secondary;
  // These labels carry their own text colour, which the palette set on the dialog does not
  // replace, so it is applied again on each render to follow a theme change.
  for (QLabel* l : {update_status_, cli_hint_, agents_hint_}) set_text_color(l, secondary);
  // Sizing comes last because it measures the texts set above, and the scroll area goes first
  // because the dialog's hint includes it. A panel 300 high gets 300; one needing 600 gets 480 and
  // scrolls.
  fit_scroll(scroll_, 480);
  fit_dialog(dialog_);
}

void PreferencesDialog::open_agents_page() {
  const auto& last = window_.last_snapshot();
  // Checked again at the click, against the window's latest snapshot rather than the one last
  // rendered here.
  if (!last || !last->current_workspace) return;
  // Uses the snapshot's language field, not the stored preference, which may be System. Without an
  // address nothing opens.
  auto url = bindings::agents_page_url(last->current_workspace->alias, last->language);
  // Handed to the desktop's browser; its answer is not awaited.
  if (url) QDesktopServices::openUrl(QUrl(qstr(*url)));
}

}  // namespace tarnhollow::app
