/*
 * Shows one dialog with two faces, a credential form and a notice with a single button, and keeps
 * it in step with the window's snapshots. render picks the face from the snapshot, fills the
 * widgets and opens or closes the dialog; edits go back to the window as dispatched actions, so
 * the snapshot holds the state and the widgets mirror it. The notice first passes through a
 * one-shot timer, whose tick renders the last snapshot again. Closing by button or keyboard ends
 * in on_finished, which turns the result into an action unless render itself closed the dialog.
 */
#include "app/credential_dialog.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/catalog_window.hpp"
#include "app/screen_util.hpp"
#include "app/theme.hpp"
#include "app/window_focus.hpp"
#include "catalog-core/shown.hpp"

namespace tarnhollow::app {

namespace {

namespace act = catalog::action;

// An opening that ends sooner shows no notice: a snapshot without connecting_as stops the timer
// before it fires.
constexpr int connecting_as_delay_ms = 400;

// Makes a bar without a known end: a range of 0 to 0 puts QProgressBar into its indeterminate
// state, so nothing has to feed it a value.
QProgressBar* busy(QWidget* parent, int width) {
  auto* ring = new QProgressBar(parent);
  ring->setRange(0, 0);
  ring->setTextVisible(false);
  ring->setFixedSize(width, 6);
  return ring;
}

}  // namespace

// Builds the widgets once; later renders only change their texts and visibility. The view and the
// dialog are both children of the window, which deletes them, and connections with this as their
// context end with the view.
CredentialDialogView::CredentialDialogView(CatalogWindow& window)
    : QObject(&window), window_(window) {
  dialog_ = new QDialog(&window);
  dialog_->setObjectName("connectDialog");
  auto* outer = new QVBoxLayout(dialog_);
  outer->setSpacing(12);
  outer->setContentsMargins(24, 20, 24, 20);
  title_ = plain_label("connectTitle", dialog_);
  QFont big = title_->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setWeight(QFont::DemiBold);
  title_->setFont(big);
  outer->addWidget(title_);

  form_ = new QWidget(dialog_);
  form_->setObjectName("credentialForm");
  form_->setMinimumWidth(280);
  form_->setMaximumWidth(340);
  auto* fl = new QVBoxLayout(form_);
  fl->setContentsMargins(0, 0, 0, 0);
  fl->setSpacing(12);
  error_ = plain_label("credentialError", form_);
  error_->hide();
  fl->addWidget(error_);
  loading_ = new QWidget(form_);
  loading_->setObjectName("credentialLoading");
  auto* ll = new QHBoxLayout(loading_);
  ll->setContentsMargins(0, 0, 0, 0);
  ll->setSpacing(8);
  ll->addWidget(busy(loading_, 16));
  loading_text_ = plain_label("credentialLoadingText", loading_);
  ll->addWidget(loading_text_, 1);
  loading_->hide();
  fl->addWidget(loading_);

  // Adds a label and its input to the form, in that order, so the order of the calls is the order
  // on screen. The input must exist before the call, while the label is created here and stored
  // through the reference into the member passed in.
  auto field = [&](const char* label_name, QLabel*& label, QWidget* input) {
    label = plain_label(label_name, form_);
    label->setBuddy(input);
    fl->addWidget(label);
    fl->addWidget(input);
  };
  picker_ = new QComboBox(form_);
  picker_->setObjectName("credentialPicker");
  field("credentialPickerHeader", picker_label_, picker_);
  picker_->hide();
  picker_label_->hide();
  username_ = new QLineEdit(form_);
  username_->setObjectName("usernameBox");
  field("usernameHeader", username_label_, username_);
  password_ = password_box("passwordBox", form_);
  field("passwordHeader", password_label_, password_);
  domain_ = new QLineEdit(form_);
  domain_->setObjectName("domainBox");
  field("domainHeader", domain_label_, domain_);
  store_ = new QCheckBox(form_);
  store_->setObjectName("storeBox");
  fl->addWidget(store_);
  manage_ = new QPushButton(form_);
  manage_->setObjectName("manageLink");
  manage_->setFlat(true);
  // Inside a QDialog a push button is auto-default unless told otherwise, and would take over the
  // Enter key when focused. Turning this off here and on cancel_ leaves submit_ as the default.
  manage_->setAutoDefault(false);
  manage_->setCursor(Qt::PointingHandCursor);
  fl->addWidget(manage_, 0, Qt::AlignLeft);
  outer->addWidget(form_);

  connecting_panel_ = new QWidget(dialog_);
  connecting_panel_->setObjectName("connectingPanel");
  auto* cl = new QVBoxLayout(connecting_panel_);
  cl->setSpacing(12);
  cl->addWidget(busy(connecting_panel_, 48), 0, Qt::AlignHCenter);
  connecting_text_ = plain_label("connectingText", connecting_panel_);
  connecting_text_->setAlignment(Qt::AlignCenter);
  cl->addWidget(connecting_text_);
  connecting_panel_->hide();
  outer->addWidget(connecting_panel_, 0, Qt::AlignHCenter);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  submit_ = new QPushButton(dialog_);
  submit_->setObjectName("connectSubmit");
  submit_->setDefault(true);
  cancel_ = new QPushButton(dialog_);
  cancel_->setObjectName("connectClose");
  cancel_->setAutoDefault(false);
  buttons->addWidget(submit_);
  buttons->addWidget(cancel_);
  // Opened only under the notice, whose one button sits in the middle like its text.
  buttons_trailing_ = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  buttons->addSpacerItem(buttons_trailing_);
  buttons_ = buttons;
  outer->addLayout(buttons);
  // Neither button dispatches anything itself. Both end the dialog with a result, and on_finished
  // chooses the action, so Escape takes the same path as cancel_.
  QObject::connect(submit_, &QPushButton::clicked, dialog_, &QDialog::accept);
  QObject::connect(cancel_, &QPushButton::clicked, dialog_, &QDialog::reject);

  // Only the person's gestures: what the render pass sets is never reported.
  QObject::connect(picker_, &QComboBox::activated, this, [this](int index) {
    if (window_.rendering()) return;
    const QVariant tag = picker_->itemData(index);
    std::optional<std::string> id;
    // The last entry, for another credential, is added without item data, so its tag is not a
    // string and id stays empty. An empty id selects typed entry.
    if (tag.typeId() == QMetaType::QString) id = tag.toString().toStdString();
    window_.dispatch(act::CredentialSelected{id});
  });
  // textEdited is not emitted by setText or clear, unlike textChanged, so filling the fields from
  // a snapshot does not come back as an edit. activated and clicked serve the picker and the check
  // box in the same way.
  QObject::connect(username_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (!window_.rendering()) window_.dispatch(act::CredentialUsernameChanged{t.toStdString()});
  });
  QObject::connect(domain_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (!window_.rendering()) window_.dispatch(act::CredentialDomainChanged{t.toStdString()});
  });
  QObject::connect(password_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (!window_.rendering()) window_.dispatch(act::CredentialPasswordChanged{secret_of(t)});
  });
  QObject::connect(store_, &QCheckBox::clicked, this, [this](bool checked) {
    if (!window_.rendering()) window_.dispatch(act::CredentialStoreToggled{checked});
  });
  QObject::connect(manage_, &QPushButton::clicked, this, [this] {
    window_.dispatch(act::CredentialCancelled{});
    window_.dispatch(act::CredentialsOpened{});
  });
  QObject::connect(dialog_, &QDialog::finished, this, [this](int r) { on_finished(r); });
}

// Brings the dialog to the state of the snapshot. The form wins when both credential_dialog and
// connecting_as are set. connecting_as_due is called before that choice, even when the form wins,
// because it also starts, stops and resets the wait.
void CredentialDialogView::render(const catalog::Snapshot& s) {
  std::optional<std::string> id;
  if (s.connecting_as) id = s.connecting_as->access_id;
  const bool due = connecting_as_due(id);
  std::optional<Mode> mode;
  if (s.credential_dialog)
    mode = Mode::Form;
  else if (due && (shown_ || holds_display_focus(window_)))
    // The notice comes up only in front of the catalog itself. Once another window has the
    // focus (the session window of this very opening, mapped before the notice was due), a
    // notice would take the focus from it, and the window manager would raise the catalog with
    // its dialog above it; the notice waits until the person is back in the catalog.
    mode = Mode::Connecting;
  if (!mode) {
    if (shown_) {
      // reject emits finished before it returns, so on_finished runs inside this call and clears
      // shown_. hiding_ tells it that the snapshot closed the dialog, so that no cancellation is
      // dispatched.
      hiding_ = true;
      dialog_->reject();
      hiding_ = false;
    }
    return;
  }
  // Kept for on_finished, which has to know which face was closed.
  mode_ = *mode;
  render_content(s, *mode);
  // As tall as the fields it shows: a saved credential needs no typed ones.
  fit_dialog(dialog_);
  // When show_dialog returns false, shown_ stays false and the next render that has a mode tries
  // again.
  if (!shown_) shown_ = window_.show_dialog(dialog_);
}

// Tells whether the notice for this access has waited long enough, and moves the wait along. For
// example, A arrives at 0 ms and starts the timer; a render with A at 100 ms returns false without
// restarting it; the tick at 400 ms makes A due. If B replaces A at 200 ms, the wait starts over
// and B is due at 600 ms. An empty id forgets everything.
bool CredentialDialogView::connecting_as_due(const std::optional<std::string>& id) {
  if (!id) {
    if (timer_) timer_->stop();
    pending_id_.reset();
    due_id_.reset();
    return false;
  }
  if (id == due_id_) return true;
  if (due_id_) {
    // A notice that follows another one shows at once.
    due_id_ = pending_id_ = id;
    return true;
  }
  // Already waiting for this access: starting the timer again on each render could put the notice
  // off without end.
  if (id == pending_id_) return false;
  if (!timer_) {
    timer_ = new QTimer(this);
    timer_->setObjectName("connectingTimer");
    timer_->setSingleShot(true);
    timer_->setInterval(connecting_as_delay_ms);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { connecting_timer_tick(); });
  }
  due_id_.reset();
  pending_id_ = id;
  timer_->start();
  return false;
}

// Makes the waiting access due and renders again, since no new snapshot need arrive at that
// moment. The stop matters when the method is called directly: the running timer would otherwise
// fire a second time.
void CredentialDialogView::connecting_timer_tick() {
  if (timer_) timer_->stop();
  due_id_ = pending_id_;
  if (const auto& last = window_.last_snapshot()) {
    // A copy, so the render does not depend on the stored snapshot staying unchanged meanwhile.
    catalog::Snapshot s = *last;
    window_.render(s);
  }
}

// Fills the face chosen by render, which guarantees that connecting_as is set for Connecting and
// credential_dialog for Form; both are dereferenced here without a check.
void CredentialDialogView::render_content(const catalog::Snapshot& s, Mode mode) {
  dialog_->setPalette(palette_for(theme_colors(effective_dark(s.preferences.theme))));
  form_->setVisible(mode == Mode::Form);
  connecting_panel_->setVisible(mode == Mode::Connecting);

  if (mode == Mode::Connecting) {
    connecting_access_id_ = s.connecting_as->access_id;
    title_->clear();
    title_->hide();
    // The notice has no title of its own inside; its window carries the product's name, like
    // the catalog, rather than the program's file name.
    dialog_->setWindowTitle(window_.windowTitle());
    set_buttons_centred(true);
    submit_->hide();
    cancel_->setText(qstr(window_.tr_key("dialogs.credential.useOtherCredential")));
    connecting_text_->setText(qstr(
        window_.tr_key("dialogs.credential.connectingAs", "identity", s.connecting_as->identity)));
    return;
  }

  const catalog::CredentialDialog& d = *s.credential_dialog;
  const QString title = qstr(window_.tr_key("dialogs.credential.title"));
  title_->setText(title);
  title_->show();
  dialog_->setWindowTitle(title);
  set_buttons_centred(false);
  submit_->show();
  submit_->setText(qstr(window_.tr_key("dialogs.credential.submit")));
  submit_->setEnabled(d.can_submit);
  cancel_->setText(qstr(window_.tr_key("dialogs.credential.cancel")));

  error_->setText(d.error ? qstr(*d.error) : QString());
  error_->setVisible(d.error.has_value());
  set_text_color(error_, window_.colors().critical);

  loading_text_->setText(qstr(window_.tr_key("dialogs.credential.loadingCredentials")));
  // An absent list means the stored credentials are still loading; an empty one means there are
  // none. The picker is hidden in both cases, but the loading row shows only in the first.
  loading_->setVisible(!d.stored);

  const bool picker = d.stored && !d.stored->empty();
  picker_->setVisible(picker);
  picker_label_->setVisible(picker);
  if (picker) {
    picker_label_->setText(qstr(window_.tr_key("dialogs.credential.credential")));
    const QString other = qstr(window_.tr_key("dialogs.credential.otherCredential"));
    QStringList lines;
    for (const auto& c : *d.stored)
      lines << qstr(c.id) + "\t" + qstr(catalog::credential_identity(c.domain, c.username));
    // The items are rebuilt only when an id, an identity or the translated last entry changes.
    // Clearing the picker on every render would throw away its current selection each time.
    const QString signature = lines.join("\n") + "\n" + other;
    if (signature != picker_signature_) {
      picker_signature_ = signature;
      picker_->clear();
      for (const auto& c : *d.stored)
        picker_->addItem(qstr(catalog::credential_identity(c.domain, c.username)), qstr(c.id));
      picker_->addItem(other);
    }
    // Starts from the last entry, the one without an id. With two stored credentials the count is
    // 3 and target begins at 2; if selected_id matches the second, the loop sets it to 1. An id
    // that is not in the list leaves it at 2.
    int target = picker_->count() - 1;
    for (int i = 0; i < picker_->count(); ++i) {
      const QVariant tag = picker_->itemData(i);
      const bool has = tag.typeId() == QMetaType::QString;
      if (has ? (d.selected_id && *d.selected_id == tag.toString().toStdString())
              : !d.selected_id) {
        target = i;
        break;
      }
    }
    if (picker_->currentIndex() != target) picker_->setCurrentIndex(target);
  }

  // With a stored credential selected there is nothing to type, so the fields, their labels and
  // the store box are hidden.
  const bool typed = !d.selected_id;
  for (QWidget* w : {static_cast<QWidget*>(username_label_), static_cast<QWidget*>(username_),
                     static_cast<QWidget*>(password_label_), static_cast<QWidget*>(password_),
                     static_cast<QWidget*>(domain_label_), static_cast<QWidget*>(domain_)})
    w->setVisible(typed);
  store_->setVisible(typed && d.store_available);

  auto sync = [](QLineEdit* box, QLabel* label, const QString& header, const QString& value) {
    label->setText(header);
    box->setAccessibleName(header);
    // A field being typed in is never overwritten.
    if (!box->hasFocus() && box->text() != value) box->setText(value);
  };
  sync(username_, username_label_, qstr(window_.tr_key("dialogs.credential.username")),
       qstr(d.username));
  sync(domain_, domain_label_, qstr(window_.tr_key("dialogs.credential.domain")), qstr(d.domain));
  sync(password_, password_label_, qstr(window_.tr_key("dialogs.credential.password")),
       qstr(d.password));
  store_->setText(qstr(d.store_label));
  if (store_->isChecked() != d.store) store_->setChecked(d.store);
  manage_->setText(qstr(window_.tr_key("dialogs.credential.manageCredentials")));
}

void CredentialDialogView::set_buttons_centred(bool centred) {
  buttons_trailing_->changeSize(0, 0, centred ? QSizePolicy::Expanding : QSizePolicy::Fixed,
                                QSizePolicy::Minimum);
  // changeSize does not notify the layout, which would go on using its cached sizes.
  buttons_->invalidate();
}

// Runs for every way the dialog ends. Clearing shown_ lets a later render open it again, for
// example when the snapshot still holds a credential_dialog after a submit.
void CredentialDialogView::on_finished(int result) {
  shown_ = false;
  // What was typed does not stay behind in a closed dialog.
  password_->clear();
  if (hiding_) return;
  const auto& last = window_.last_snapshot();
  // With no question left in the last snapshot, there is nothing for an action to answer.
  if (!last || (!last->credential_dialog && !last->connecting_as)) return;
  // The result is ignored for the notice: however it is closed, the person is asking for another
  // credential.
  if (mode_ == Mode::Connecting) {
    if (connecting_access_id_)
      window_.dispatch(act::UseOtherCredentialRequested{*connecting_access_id_});
    return;
  }
  // The action carries no field values, because the edits were dispatched as they were made;
  // clearing the password above therefore takes nothing away from it.
  if (result == QDialog::Accepted)
    window_.dispatch(act::CredentialSubmitted{});
  else
    window_.dispatch(act::CredentialCancelled{});
}

}  // namespace tarnhollow::app
