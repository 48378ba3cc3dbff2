/*
 * Draws a catalog snapshot into one dialog that holds four pages, one visible at a time, and turns
 * clicks and typing into actions dispatched to the window. A control does not change the page
 * itself: it dispatches, and a later call of render picks the page, fills its texts and fits the
 * dialog. Closing has two paths: the user's own goes through close_requested, while a snapshot
 * with credentials_open false closes the dialog without asking. The page and flags stored by the
 * last render decide what the shared buttons do and when the keyboard focus moves.
 */
#include "app/credentials_sheet.hpp"

#include <functional>

#include <QDateTime>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/catalog_window.hpp"
#include "app/elided_label.hpp"
#include "app/icons.hpp"
#include "app/screen_util.hpp"
#include "app/theme.hpp"
#include "catalog-core/shown.hpp"

namespace tarnhollow::app {

namespace {

// Dates are written as the window's language writes them, whatever the system's locale.
QLocale locale_of(catalog::Language language) {
  switch (language) {
    case catalog::Language::En:
      return QLocale(QLocale::English, QLocale::UnitedStates);
    case catalog::Language::Pt:
      return QLocale(QLocale::Portuguese, QLocale::Brazil);
    case catalog::Language::System:
      // System names no locale of its own, so it leaves the switch for the desktop's locale, the
      // one choice where that decides how dates look.
      break;
  }
  return QLocale::system();
}

namespace act = catalog::action;

// Escape and the close button ask first; a sub-page stays open and the library decides.
// Enter presses the button that has the keyboard focus, else the default button.
class SheetDialog : public QDialog {
 public:
  explicit SheetDialog(QWidget* parent) : QDialog(parent) {}
  // Returns true to let the dialog close and false to keep it open; when it is not set, the dialog
  // closes without a question.
  std::function<bool()> on_reject;
  // Goes straight to the base class, past on_reject. render needs this when the snapshot has
  // already closed the sheet: asking on a sub-page would dispatch that page's cancel action and
  // leave the dialog open.
  void force_close() { QDialog::reject(); }
  // QDialog routes both Escape and the window's close button through this virtual method, so the
  // one override covers them; a dialog still visible afterwards ignores the close event.
  void reject() override {
    if (on_reject && !on_reject()) return;
    QDialog::reject();
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
      // The cast gives null when nothing has the focus or the focus is in a text box, and Enter
      // then falls through to QDialog, which looks for the default button. Tool buttons match as
      // well as push buttons, so the copy buttons answer Enter too.
      auto* button = qobject_cast<QAbstractButton*>(focusWidget());
      if (button && button->isVisible() && button->isEnabled()) {
        button->click();
        return;
      }
    }
    QDialog::keyPressEvent(e);
  }
};

// Writes a secret into a box only when it is not being typed in and differs.
void sync_secret(QLineEdit* box, const SecretString& value) {
  // A focused box may be ahead of the snapshot: with "abc" typed and "ab" in the snapshot, writing
  // would drop the last letter and move the cursor.
  if (box->hasFocus()) return;
  const QString v = qstr(value);
  if (box->text() != v) box->setText(v);
}

}  // namespace

std::optional<QDateTime> last_used_moment(const std::string& text) {
  // The suffix sets the time spec: "2024-05-01T10:00:00Z" parses as UTC and
  // "2024-05-01T10:00:00+02:00" as an offset, while "2024-05-01T10:00:00" parses as local time and
  // is turned down below. Text that does not parse gives an invalid value, not an error.
  const QDateTime at = QDateTime::fromString(qstr(text), Qt::ISODateWithMs);
  // Only a time with its offset names one moment ("Z" is the offset zero, as the service
  // writes it); a time without one, or anything else, counts as never used.
  if (!at.isValid() || (at.timeSpec() != Qt::OffsetFromUTC && at.timeSpec() != Qt::UTC))
    return std::nullopt;
  return at;
}

// Builds all widgets once and shows none of them; the first render with credentials_open set opens
// the dialog. The window is the QObject parent of both the sheet and the dialog, so it deletes
// them. The order matters: the builders and the buttons must have set their fields before
// connect_controls uses them.
CredentialsSheet::CredentialsSheet(CatalogWindow& window) : QObject(&window), window_(window) {
  auto* dialog = new SheetDialog(&window);
  // The field has the plain QDialog type because SheetDialog is local to this file. render casts
  // it back, which holds as long as this is the object stored here.
  dialog_ = dialog;
  dialog_->setObjectName("sheetDialog");
  dialog->on_reject = [this] { return close_requested(); };
  auto* outer = new QVBoxLayout(dialog_);
  outer->setContentsMargins(24, 20, 24, 20);
  outer->setSpacing(12);
  title_ = plain_label("sheetTitle", dialog_);
  QFont big = title_->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setWeight(QFont::DemiBold);
  title_->setFont(big);
  outer->addWidget(title_);

  auto* scroll = scroll_ = new QScrollArea(dialog_);
  scroll->setFrameShape(QFrame::NoFrame);
  // The pages follow the width of the scroll area, which is what lets the horizontal bar stay off
  // without hiding anything sideways.
  scroll->setWidgetResizable(true);
  scroll->setMaximumHeight(520);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);  // it only holds the pages
  // Created without a parent because setWidget below takes ownership. All four pages sit in its
  // one layout, where a hidden page takes no room, so showing a page is just a matter of
  // visibility.
  auto* pages = new QWidget();
  auto* pl = new QVBoxLayout(pages);
  pl->setContentsMargins(0, 0, 0, 0);

  pl->addWidget(build_list_page(pages));
  pl->addWidget(build_change_page(pages));
  pl->addWidget(build_remove_page(pages));
  pl->addWidget(build_new_key_page(pages));
  // Takes up spare height below, so a short page stays at the top.
  pl->addStretch(1);
  scroll->setWidget(pages);
  outer->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  primary_ = new QPushButton(dialog_);
  primary_->setObjectName("sheetPrimary");
  // Enter in a text box presses this button. The other push buttons turn auto-default off, since
  // QDialog would otherwise let a focused one take over as the default.
  primary_->setDefault(true);
  close_ = new QPushButton(dialog_);
  close_->setObjectName("sheetClose");
  close_->setAutoDefault(false);
  buttons->addWidget(primary_);
  buttons->addWidget(close_);
  outer->addLayout(buttons);

  connect_controls();
}

// The list of saved credentials with its toolbar, progress, message and retry button.
QWidget* CredentialsSheet::build_list_page(QWidget* pages) {
  list_page_ = new QWidget(pages);
  list_page_->setObjectName("sheetListPage");
  list_page_->setMinimumWidth(380);
  list_page_->setMaximumWidth(440);
  auto* lp = new QVBoxLayout(list_page_);
  lp->setContentsMargins(0, 0, 0, 0);
  lp->setSpacing(8);
  description_ = caption("sheetDescription", list_page_);
  lp->addWidget(description_);
  toolbar_ = new QWidget(list_page_);
  toolbar_->setObjectName("sheetToolbar");
  auto* tl = new QHBoxLayout(toolbar_);
  tl->setContentsMargins(0, 0, 0, 0);
  tl->setSpacing(8);
  import_key_ = new QPushButton(toolbar_);
  import_key_->setObjectName("importKeyButton");
  generate_key_ = new QPushButton(toolbar_);
  generate_key_->setObjectName("generateKeyButton");
  for (QPushButton* b : {import_key_, generate_key_}) {
    b->setAutoDefault(false);
    tl->addWidget(b);
  }
  tl->addStretch(1);
  lp->addWidget(toolbar_);
  progress_ = new QProgressBar(list_page_);
  progress_->setObjectName("sheetProgress");
  // An equal minimum and maximum makes Qt draw a busy indicator with no percentage, as the loading
  // time is unknown.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(64, 6);
  lp->addWidget(progress_, 0, Qt::AlignHCenter);
  message_ = plain_label("sheetMessage", list_page_);
  message_->setAlignment(Qt::AlignCenter);
  message_->hide();
  lp->addWidget(message_);
  retry_ = new QPushButton(list_page_);
  retry_->setObjectName("retryButton");
  retry_->setAutoDefault(false);
  retry_->hide();
  lp->addWidget(retry_, 0, Qt::AlignHCenter);
  list_ = new QListWidget(list_page_);
  list_->setObjectName("credentialList");
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setMaximumHeight(320);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Not a stop of its own (it selects nothing): Tab goes to the rows' buttons.
  list_->setFocusPolicy(Qt::NoFocus);
  list_->hide();
  lp->addWidget(list_);
  return list_page_;
}

// The new password of a saved credential, typed twice.
QWidget* CredentialsSheet::build_change_page(QWidget* pages) {
  change_page_ = new QWidget(pages);
  change_page_->setObjectName("changePasswordPage");
  change_page_->setMinimumWidth(320);
  auto* cp = new QVBoxLayout(change_page_);
  cp->setContentsMargins(0, 0, 0, 0);
  cp->setSpacing(12);
  new_password_label_ = plain_label("newPasswordHeader", change_page_);
  new_password_ = password_box("newPasswordBox", change_page_);
  confirm_label_ = plain_label("confirmPasswordHeader", change_page_);
  confirm_ = password_box("confirmPasswordBox", change_page_);
  mismatch_ = plain_label("mismatchText", change_page_);
  mismatch_->hide();
  // The casts give the braced list a single element type, without which the loop would not
  // compile. The order here is the order on the page.
  for (QWidget* w : {static_cast<QWidget*>(new_password_label_),
                     static_cast<QWidget*>(new_password_), static_cast<QWidget*>(confirm_label_),
                     static_cast<QWidget*>(confirm_), static_cast<QWidget*>(mismatch_)})
    cp->addWidget(w);
  change_page_->hide();
  return change_page_;
}

// The question before a saved credential is removed.
QWidget* CredentialsSheet::build_remove_page(QWidget* pages) {
  // This page is a single label, so remove_body_ is both the page that render shows or hides and
  // the text that render_remove fills. Its confirming button is the shared primary_.
  remove_body_ = plain_label("removeBody", pages);
  remove_body_->hide();
  return remove_body_;
}

// A new key, pasted or generated, and then its public half for copying.
QWidget* CredentialsSheet::build_new_key_page(QWidget* pages) {
  new_key_page_ = new QWidget(pages);
  new_key_page_->setObjectName("newKeyPage");
  new_key_page_->setMinimumWidth(340);
  auto* kp = new QVBoxLayout(new_key_page_);
  kp->setContentsMargins(0, 0, 0, 0);
  kp->setSpacing(12);
  new_key_description_ = caption("newKeyDescription", new_key_page_);
  key_username_label_ = plain_label("keyUsernameHeader", new_key_page_);
  key_username_ = new QLineEdit(new_key_page_);
  key_username_->setObjectName("keyUsernameBox");
  private_key_label_ = plain_label("privateKeyHeader", new_key_page_);
  private_key_ = new QPlainTextEdit(new_key_page_);
  private_key_->setObjectName("privateKeyBox");
  private_key_->setFixedHeight(100);
  // Tab moves on to the passphrase instead of typing a tab character into the key.
  private_key_->setTabChangesFocus(true);
  // Asks input methods not to store the text or offer predictions from it.
  private_key_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  // A private key is a secret: never kept in an undo history.
  private_key_->setUndoRedoEnabled(false);
  passphrase_label_ = plain_label("passphraseHeader", new_key_page_);
  passphrase_ = password_box("passphraseBox", new_key_page_);
  result_row_ = new QWidget(new_key_page_);
  result_row_->setObjectName("resultRow");
  auto* rl = new QHBoxLayout(result_row_);
  rl->setContentsMargins(0, 0, 0, 0);
  rl->setSpacing(6);
  public_key_ = plain_label("publicKeyText", result_row_);
  public_key_->setWordWrap(true);
  // Lets the user select the key and copy it by hand as well as through the button.
  public_key_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  copy_key_ = new QToolButton(result_row_);
  copy_key_->setObjectName("copyKeyButton");
  copy_key_->setAutoRaise(true);
  rl->addWidget(public_key_, 1);
  rl->addWidget(copy_key_, 0, Qt::AlignTop);
  for (QWidget* w :
       {static_cast<QWidget*>(new_key_description_), static_cast<QWidget*>(key_username_label_),
        static_cast<QWidget*>(key_username_), static_cast<QWidget*>(private_key_label_),
        static_cast<QWidget*>(private_key_), static_cast<QWidget*>(passphrase_label_),
        static_cast<QWidget*>(passphrase_), result_row_})
    kp->addWidget(w);
  new_key_page_->hide();
  return new_key_page_;
}

// Each control dispatches its one action; typing does not while a render fills the boxes.
void CredentialsSheet::connect_controls() {
  // One connection serves three pages: primary_clicked looks up the current page at the moment of
  // the click.
  QObject::connect(primary_, &QPushButton::clicked, this, [this] { primary_clicked(); });
  // The slot is virtual, so this reaches SheetDialog::reject and asks the same question as Escape.
  QObject::connect(close_, &QPushButton::clicked, dialog_, &QDialog::reject);
  QObject::connect(import_key_, &QPushButton::clicked, this,
                   [this] { window_.dispatch(act::NewKeyOpened{catalog::KeyDialogMode::Paste}); });
  QObject::connect(generate_key_, &QPushButton::clicked, this, [this] {
    window_.dispatch(act::NewKeyOpened{catalog::KeyDialogMode::Generate});
  });
  QObject::connect(retry_, &QPushButton::clicked, this,
                   [this] { window_.dispatch(act::CredentialsRetryPressed{}); });
  // Reads the label at the time of the click, so the copy is the key last rendered and not one
  // captured when the controls were connected.
  QObject::connect(copy_key_, &QToolButton::clicked, this,
                   [this] { window_.copy_to_clipboard(public_key_->text()); });
  // textEdited comes from the user's edits and not from setText or clear, so emptying the boxes
  // dispatches nothing. Each edit sends the whole text, not the difference.
  QObject::connect(new_password_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (!window_.rendering()) window_.dispatch(act::ChangePasswordChanged{secret_of(t)});
  });
  QObject::connect(confirm_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (!window_.rendering()) window_.dispatch(act::ChangePasswordConfirmChanged{secret_of(t)});
  });
  QObject::connect(key_username_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (!window_.rendering()) window_.dispatch(act::NewKeyUsernameChanged{t.toStdString()});
  });
  // A plain text box reports every change, the render pass's too: those are skipped.
  QObject::connect(private_key_, &QPlainTextEdit::textChanged, this, [this] {
    // The last two conditions cover clear_secrets, which also empties this box after the dialog
    // has finished, outside a render pass. The box is no longer visible by then, so no empty key
    // is dispatched.
    if (window_.rendering() || !private_key_->isVisible() || !private_key_->hasFocus()) return;
    window_.dispatch(act::NewKeyPrivateKeyChanged{secret_of(private_key_->toPlainText())});
  });
  QObject::connect(passphrase_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (!window_.rendering()) window_.dispatch(act::NewKeyPassphraseChanged{secret_of(t)});
  });
  // Runs for the user's close and for force_close alike, after the dialog is hidden. Resetting
  // shown_ is what lets a later render open the dialog again.
  QObject::connect(dialog_, &QDialog::finished, this, [this] {
    shown_ = false;
    clear_secrets();
    // render is closing the dialog because the snapshot says so, so there is nothing to report
    // back.
    if (hiding_) return;
    const auto& last = window_.last_snapshot();
    // Reports the user's close only while the last snapshot still has the sheet open. For example,
    // Done on the list lets the dialog finish and then dispatches CredentialsClosed from here.
    if (last && last->credentials_open) window_.dispatch(act::CredentialsClosed{});
  });
}

// Empties the widgets only; the values held in a snapshot are not touched, and render writes them
// back if their page is shown again.
void CredentialsSheet::clear_secrets() {
  // Typed passwords and keys do not stay behind in widgets that are not showing them.
  new_password_->clear();
  confirm_->clear();
  private_key_->clear();
  passphrase_->clear();
  public_key_->clear();
}

// Dispatches the submit action of the page last rendered and changes nothing here. The page stays
// until a later snapshot drops its dialog or brings a result.
void CredentialsSheet::primary_clicked() {
  switch (mode_) {
    case CredMode::ChangePassword:
      window_.dispatch(act::ChangePasswordSubmitted{});
      break;
    case CredMode::RemoveConfirm:
      window_.dispatch(act::RemoveCredentialConfirmed{});
      break;
    case CredMode::NewKey:
      window_.dispatch(act::NewKeySubmitted{});
      break;
    // The list page hides this button, so it has nothing to submit.
    case CredMode::Listing:
      break;
  }
}

// Only the list lets the dialog close. On a sub-page this dispatches the page's own cancel action
// and returns false: Escape on the remove question sends RemoveCredentialCancelled, and the list
// comes back once a snapshot arrives without that question.
bool CredentialsSheet::close_requested() {
  switch (mode_) {
    case CredMode::ChangePassword:
      window_.dispatch(act::ChangePasswordClosed{});
      return false;
    case CredMode::RemoveConfirm:
      window_.dispatch(act::RemoveCredentialCancelled{});
      return false;
    case CredMode::NewKey:
      window_.dispatch(act::NewKeyClosed{});
      return false;
    case CredMode::Listing:
      return true;
  }
  // Reached only by a value outside the enum, which must not keep the dialog open.
  return true;
}

// Brings the dialog in line with the snapshot and may be called any number of times with the same
// one. The steps depend on their order: the old page is compared and emptied before mode_ is
// overwritten, and texts and visibility are set before the sizes are measured.
void CredentialsSheet::render(const catalog::Snapshot& s) {
  // The order decides when a snapshot carries more than one sub-page: change password wins over
  // remove, and remove over new key. With none of them the list is shown.
  const CredMode mode = s.change_password_dialog      ? CredMode::ChangePassword
                        : s.remove_credential_confirm ? CredMode::RemoveConfirm
                        : s.new_key_dialog            ? CredMode::NewKey
                                                      : CredMode::Listing;
  if (!s.credentials_open) {
    if (shown_) {
      // force_close emits finished before it returns, so the flag has to be set only around this
      // call. Without it, the finished handler could dispatch a close that the snapshot already
      // contains.
      hiding_ = true;
      static_cast<SheetDialog*>(dialog_)->force_close();
      hiding_ = false;
    }
    return;
  }
  // Leaving a secret page empties it, so nothing typed lingers there.
  if (mode != mode_ && (mode_ == CredMode::ChangePassword || mode_ == CredMode::NewKey))
    clear_secrets();
  const bool result = mode == CredMode::NewKey && s.new_key_dialog->result.has_value();
  // Another page in the open dialog: the keyboard goes to its first field, as for a dialog
  // of its own.
  const bool page_changed = mode != mode_ || result != showing_result_;
  // Stored after the comparison and before focus_page, which reads both. When a new key's result
  // arrives, the mode stays NewKey but the result flag goes from false to true, so it counts as
  // another page and the focus moves to the copy button.
  mode_ = mode;
  showing_result_ = result;
  const ThemeColors& colors = theme_colors(effective_dark(s.preferences.theme));
  dialog_->setPalette(palette_for(colors));
  style_scroll_bar(scroll_->verticalScrollBar(), colors);
  style_scroll_bar(list_->verticalScrollBar(), colors);
  // Exactly one of the four conditions holds, so these calls both show the new page and hide the
  // previous one.
  list_page_->setVisible(mode == CredMode::Listing);
  change_page_->setVisible(mode == CredMode::ChangePassword);
  remove_body_->setVisible(mode == CredMode::RemoveConfirm);
  new_key_page_->setVisible(mode == CredMode::NewKey);
  switch (mode) {
    case CredMode::Listing:
      render_list(s);
      break;
    case CredMode::ChangePassword:
      render_change_password(*s.change_password_dialog);
      break;
    case CredMode::RemoveConfirm:
      render_remove(*s.remove_credential_confirm);
      break;
    case CredMode::NewKey:
      render_new_key(*s.new_key_dialog);
      break;
  }
  // Measured only now, when the page's texts and visibility are final; the dialog is then fitted
  // around the result. The limit is the same 520 that the constructor gives the scroll area.
  fit_scroll(scroll_, 520);
  // Each page at its own size: a short page does not keep the list's height.
  fit_dialog(dialog_);
  if (!shown_) {
    // If the window does not show the dialog, shown_ stays false and the next render tries again.
    // The focus is set only in a dialog that is showing.
    shown_ = window_.show_dialog(dialog_);
    if (shown_) focus_page();
  } else if (page_changed) {
    // A render of the same page leaves the focus where the user put it, so typing is not
    // interrupted.
    focus_page();
  }
}

// Reads mode_ and showing_result_, so render must have stored them first. The Tab reason makes a
// line edit select its text, as if the user had tabbed into it.
void CredentialsSheet::focus_page() {
  switch (mode_) {
    case CredMode::ChangePassword:
      new_password_->setFocus(Qt::TabFocusReason);
      break;
    case CredMode::RemoveConfirm:
      // Nothing to type: the confirming button, which Enter presses.
      primary_->setFocus(Qt::TabFocusReason);
      break;
    // With the result showing, the user name box is hidden and cannot take the focus, so the copy
    // button gets it.
    case CredMode::NewKey:
      (showing_result_ ? static_cast<QWidget*>(copy_key_) : key_username_)
          ->setFocus(Qt::TabFocusReason);
      break;
    case CredMode::Listing:
      // What the list page shows depends on its status, so no fixed control is named here.
      focus_first_field(dialog_);
      break;
  }
}

void CredentialsSheet::render_list(const catalog::Snapshot& s) {
  const ThemeColors& c = window_.colors();
  const QString title = qstr(window_.tr_key("credentials.title"));
  title_->setText(title);
  dialog_->setWindowTitle(title);
  primary_->hide();
  close_->setText(qstr(window_.tr_key("credentials.done")));
  description_->setText(qstr(window_.tr_key("credentials.description")));
  import_key_->setText(qstr(window_.tr_key("credentials.importKey")));
  generate_key_->setText(qstr(window_.tr_key("credentials.generateKey")));

  // The status decides which parts appear. Loading shows only the progress bar, NotConfigured only
  // a message, and Error a message with the retry button. Ready shows the toolbar with either the
  // list or, when there are no credentials, the empty message.
  const auto& status = s.credentials_status;
  const bool loading = std::holds_alternative<catalog::credentials_status::Loading>(status);
  const bool ready = std::holds_alternative<catalog::credentials_status::Ready>(status);
  const bool error = std::holds_alternative<catalog::credentials_status::Error>(status);
  progress_->setVisible(loading);
  toolbar_->setVisible(ready);
  std::string message;
  if (std::holds_alternative<catalog::credentials_status::NotConfigured>(status))
    message = "credentials.unavailable";
  else if (error)
    message = "credentials.error";
  else if (ready && s.credentials.empty())
    message = "credentials.empty";
  message_->setText(message.empty() ? QString() : qstr(window_.tr_key(message)));
  set_text_color(message_, c.text_secondary);
  message_->setVisible(!message.empty());
  retry_->setText(qstr(window_.tr_key("credentials.retry")));
  retry_->setVisible(error);
  const bool listed = ready && !s.credentials.empty();
  list_->setVisible(listed);
  if (listed) {
    // Rows are rebuilt on each render, not matched with the old ones. Clearing deletes the old row
    // widgets too, so no pointer to a row may be kept between renders.
    list_->clear();
    for (const auto& cred : s.credentials) {
      // Passing the list as parent already appends the item, so there is no separate add call.
      auto* item = new QListWidgetItem(list_);
      QWidget* row = credential_row(cred);
      // Wrapping captions make a row's height depend on its width, so it is asked for the width
      // the list really offers.
      const int h = row->hasHeightForWidth() ? row->heightForWidth(list_->viewport()->width())
                                             : row->sizeHint().height();
      // The larger height wins so that no row is squeezed: 60 for the width against a minimum of
      // 72 gives 72.
      item->setSizeHint(QSize(0, std::max(h, row->minimumSizeHint().height())));
      // The list takes ownership of the row, which credential_row returns without a parent.
      list_->setItemWidget(item, row);
    }
    // Adds 4 pixels to the sum of the rows and caps the result at 320. Three rows of 70 give 214
    // and fit exactly; five give 354, so the list stays at 320 and scrolls.
    int height = 4;
    for (int i = 0; i < list_->count(); ++i) height += list_->sizeHintForRow(i);
    list_->setFixedHeight(std::min(height, 320));
  }
}

// Builds one row with the texts on the left and the buttons on the right. The caller must hand the
// returned widget to an owner. The click handlers outlive the reference to cred, so they capture
// copies of what they need.
QWidget* CredentialsSheet::credential_row(const catalog::StoredCredential& cred) {
  const ThemeColors& c = window_.colors();
  auto* row = new QWidget();
  row->setObjectName("credentialRow");
  auto* grid = new QHBoxLayout(row);
  grid->setContentsMargins(4, 6, 4, 6);
  grid->setSpacing(12);
  auto* left = new QVBoxLayout();
  left->setSpacing(2);
  auto* who = new QHBoxLayout();
  who->setSpacing(6);
  auto* user = plain_label("credentialUsername", row);
  user->setWordWrap(false);
  QFont bold = user->font();
  bold.setWeight(QFont::DemiBold);
  user->setFont(bold);
  user->setText(qstr(cred.username));
  auto* domain = caption("credentialDomain", row);
  domain->setText(cred.domain.empty() ? qstr(window_.tr_key("credentials.noDomain"))
                                      : qstr(cred.domain));
  set_text_color(domain, c.text_secondary);
  who->addWidget(user);
  who->addWidget(domain);
  who->addStretch(1);
  left->addLayout(who);
  auto* kind = caption("credentialKind", row);
  // The origin counts only for keys: a password is labelled as such whatever its origin, and a key
  // not marked Generated is labelled as imported.
  kind->setText(qstr(window_.tr_key(
      cred.kind == catalog::CredentialKind::Password        ? "credentials.kind.password"
      : cred.origin == catalog::CredentialOrigin::Generated ? "credentials.kind.keyGenerated"
                                                            : "credentials.kind.keyImported")));
  set_text_color(kind, c.text_secondary);
  left->addWidget(kind);
  // The fingerprint is nested in here, so a key without a public key shows neither line.
  if (cred.kind == catalog::CredentialKind::Key && cred.public_key) {
    auto* key_row = new QHBoxLayout();
    key_row->setSpacing(4);
    auto* key = caption("credentialPublicKey", row);
    key->setWordWrap(false);
    key->setMaximumWidth(200);
    // The label holds only what fits in 200 pixels; the tooltip and the copy button use the whole
    // key.
    key->setText(key->fontMetrics().elidedText(qstr(*cred.public_key), Qt::ElideRight, 200));
    key->setToolTip(qstr(*cred.public_key));
    auto* copy = new QToolButton(row);
    copy->setObjectName("copyPublicKey");
    copy->setAutoRaise(true);
    copy->setIcon(theme_icon("edit-copy-symbolic", c.text));
    const QString copy_text = qstr(window_.tr_key("credentials.copyPublicKey"));
    copy->setAccessibleName(copy_text);
    copy->setToolTip(copy_text);
    // A copy of the full text for the handler, since reading the label back would give the
    // shortened one.
    const QString whole = qstr(*cred.public_key);
    QObject::connect(copy, &QToolButton::clicked, this,
                     [this, whole] { window_.copy_to_clipboard(whole); });
    key_row->addWidget(key);
    key_row->addWidget(copy);
    key_row->addStretch(1);
    left->addLayout(key_row);
    if (cred.fingerprint) {
      // One line: a fingerprint has no place to wrap, and a cut one is misread.
      auto* fp = new ElidedLabel(qstr(*cred.fingerprint), row);
      fp->setObjectName("credentialFingerprint");
      fp->set_with_tooltip(true);
      QFont small = fp->font();
      small.setPointSizeF(small.pointSizeF() * 0.85);
      fp->setFont(small);
      // The label asks for no width of its own, so a long fingerprint does not widen the row; it
      // takes the width it is given and cuts its text to that.
      fp->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      set_text_color(fp, c.text_secondary);
      left->addWidget(fp);
    }
  }
  auto* used = caption("credentialLastUsed", row);
  // Stays in place both when there is no time at all and when last_used_moment turns the text
  // down.
  QString used_text = qstr(window_.tr_key("credentials.neverUsed"));
  if (cred.last_used_at) {
    // Converted to local time before formatting, so the day can differ from the stored one: 23:30Z
    // is shown as 01:30 of the next day two hours east of UTC.
    if (const auto at = last_used_moment(*cred.last_used_at))
      used_text = qstr(window_.tr_key("credentials.lastUsedAt", "date",
                                      locale_of(window_.language())
                                          .toString(at->toLocalTime(), QLocale::ShortFormat)
                                          .toStdString()));
  }
  used->setText(used_text);
  set_text_color(used, c.text_secondary);
  left->addWidget(used);
  grid->addLayout(left, 1);

  auto* right = new QHBoxLayout();
  right->setSpacing(8);
  const std::string id = cred.id;
  // Only a password can be changed in place; a key's row offers removal alone.
  if (cred.kind == catalog::CredentialKind::Password) {
    auto* change = new QPushButton(qstr(window_.tr_key("credentials.changePassword")), row);
    change->setObjectName("changePasswordButton");
    change->setAutoDefault(false);
    QObject::connect(change, &QPushButton::clicked, this,
                     [this, id] { window_.dispatch(act::ChangePasswordOpened{id}); });
    right->addWidget(change);
  }
  auto* remove = new QPushButton(qstr(window_.tr_key("credentials.remove")), row);
  remove->setObjectName("removeButton");
  remove->setAutoDefault(false);
  // Removes nothing yet: it asks for the confirming page, whose primary button sends the actual
  // confirmation.
  QObject::connect(remove, &QPushButton::clicked, this,
                   [this, id] { window_.dispatch(act::RemoveCredentialRequested{id}); });
  right->addWidget(remove);
  grid->addLayout(right);
  return row;
}

void CredentialsSheet::render_change_password(const catalog::ChangePasswordDialog& d) {
  const QString title = qstr(window_.tr_key("credentials.changePasswordDialog.title", "identity",
                                            catalog::credential_identity(d.domain, d.username)));
  title_->setText(title);
  dialog_->setWindowTitle(title);
  primary_->show();
  primary_->setText(qstr(window_.tr_key("credentials.changePasswordDialog.submit")));
  // Off while a submission is running, so a second click or Enter cannot send it twice.
  primary_->setEnabled(!d.submitting);
  close_->setText(qstr(window_.tr_key("credentials.cancel")));
  const QString pw = qstr(window_.tr_key("credentials.changePasswordDialog.password"));
  new_password_label_->setText(pw);
  new_password_->setAccessibleName(pw);
  sync_secret(new_password_, d.password);
  const QString confirm = qstr(window_.tr_key("credentials.changePasswordDialog.confirm"));
  confirm_label_->setText(confirm);
  confirm_->setAccessibleName(confirm);
  sync_secret(confirm_, d.confirm);
  mismatch_->setText(qstr(window_.tr_key("credentials.changePasswordDialog.mismatch")));
  set_text_color(mismatch_, window_.colors().critical);
  // The two boxes are not compared here; the snapshot says whether they differ.
  mismatch_->setVisible(d.mismatch);
}

void CredentialsSheet::render_remove(const catalog::StoredCredential& c) {
  const QString title = qstr(window_.tr_key("credentials.removeTitle", "identity",
                                            catalog::credential_identity(c.domain, c.username)));
  title_->setText(title);
  dialog_->setWindowTitle(title);
  primary_->show();
  primary_->setText(qstr(window_.tr_key("credentials.removeConfirm")));
  // The button is shared, and another page may have left it disabled during a submission, so it
  // has to be enabled again here.
  primary_->setEnabled(true);
  close_->setText(qstr(window_.tr_key("credentials.cancel")));
  remove_body_->setText(qstr(window_.tr_key("credentials.removeBody")));
}

// Draws one of two faces of the same page: the form while there is no result, then the saved
// public key. The widgets are reused for the next key, so each branch must set the visibility of
// everything the other one changes.
void CredentialsSheet::render_new_key(const catalog::NewKeyDialog& d) {
  const bool generate = d.mode == catalog::KeyDialogMode::Generate;
  const QString title = qstr(window_.tr_key(generate ? "credentials.keyDialog.generateTitle"
                                                     : "credentials.keyDialog.importTitle"));
  title_->setText(title);
  dialog_->setWindowTitle(title);
  const bool paste = !generate;
  if (!d.result) {
    primary_->show();
    primary_->setText(qstr(window_.tr_key(generate ? "credentials.keyDialog.generateSubmit"
                                                   : "credentials.keyDialog.importSubmit")));
    close_->setText(qstr(window_.tr_key("credentials.cancel")));
    new_key_description_->setText(qstr(window_.tr_key("credentials.keyDialog.description")));
    result_row_->hide();
    key_username_label_->show();
    key_username_->show();
    const QString user = qstr(window_.tr_key("credentials.keyDialog.username"));
    key_username_label_->setText(user);
    key_username_->setAccessibleName(user);
    // The same rule as in sync_secret, for a plain string: a box being typed in is left alone, and
    // equal text is not written again.
    if (!key_username_->hasFocus() && key_username_->text() != qstr(d.username))
      key_username_->setText(qstr(d.username));
    // Generating needs neither a key nor a passphrase from the user, so these four show only when
    // pasting.
    for (QWidget* w :
         {static_cast<QWidget*>(private_key_label_), static_cast<QWidget*>(private_key_),
          static_cast<QWidget*>(passphrase_label_), static_cast<QWidget*>(passphrase_)})
      w->setVisible(paste);
    if (paste) {
      const QString pk = qstr(window_.tr_key("credentials.keyDialog.privateKey"));
      private_key_label_->setText(pk);
      private_key_->setAccessibleName(pk);
      // setPlainText emits textChanged, but the handler skips it during a render, so filling the
      // box does not dispatch the same key again.
      if (!private_key_->hasFocus() && private_key_->toPlainText() != qstr(d.private_key))
        private_key_->setPlainText(qstr(d.private_key));
      const QString pp = qstr(window_.tr_key("credentials.keyDialog.passphrase"));
      passphrase_label_->setText(pp);
      passphrase_->setAccessibleName(pp);
      sync_secret(passphrase_, d.passphrase);
    }
    // Both must hold: no submission is running, and the library's own check accepts the mode, user
    // name and key.
    primary_->setEnabled(!d.submitting &&
                         catalog::new_key_can_submit(d.mode, d.username, d.private_key.view()));
    return;
  }
  // The saved key: only its public half, for copying.
  primary_->hide();
  close_->setText(qstr(window_.tr_key("credentials.done")));
  new_key_description_->setText(qstr(window_.tr_key("credentials.keyDialog.resultDescription")));
  for (QWidget* w :
       {static_cast<QWidget*>(key_username_label_), static_cast<QWidget*>(key_username_),
        static_cast<QWidget*>(private_key_label_), static_cast<QWidget*>(private_key_),
        static_cast<QWidget*>(passphrase_label_), static_cast<QWidget*>(passphrase_)})
    w->hide();
  // The pasted key and its passphrase have done their work.
  private_key_->clear();
  passphrase_->clear();
  result_row_->show();
  // A result without a public key shows an empty text.
  public_key_->setText(qstr(d.result->public_key.value_or("")));
  const QString copy = qstr(window_.tr_key("credentials.copyPublicKey"));
  copy_key_->setAccessibleName(copy);
  copy_key_->setToolTip(copy);
  // Set on each render so that the icon's colour follows a change of theme.
  copy_key_->setIcon(theme_icon("edit-copy-symbolic", window_.colors().text));
}

}  // namespace tarnhollow::app
