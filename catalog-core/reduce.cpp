/*
 * Turns one message into changes of the catalog state and a list of effects for the caller to run.
 * reduce dispatches the message to the Reducer handler of its type, which edits the state in place
 * and answers with at most one closing effect, after those it has already put on the list.
 * Loading, launching and saving are merely asked for here, and their outcome comes back as a later
 * message. Late outcomes are told apart by two counters in the state: load_generation for loads
 * and launch_seq for openings with a credential. Access look-ups by id go through ItemIndex, a
 * hash index that rebuilds itself when the number of items no longer fits.
 */
#include "catalog-core/reduce.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "catalog-core/unicode.hpp"
#include "core/i18n.hpp"

namespace tarnhollow::catalog {
namespace {

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter fits
// the held alternative. A lambda taking const auto& serves as the default, because a non-template
// overload wins when both fit equally well.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce the lambdas' types, which have no names that could be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// What a handler answers: its one effect, if any. The few messages with more than one effect
// add the earlier ones to the list themselves.
using Step = std::optional<Effect>;

// The effects take empty text for "no workspace", so an absent alias is flattened here.
std::string workspace_of(const CatalogState& s) {
  return s.current_workspace.value_or("");
}

// Texts are made in the display language of the moment and stored as plain text: a later change of
// language does not translate a warning or notice already in the state.
std::string tr(const CatalogState& s, std::string_view key) {
  return i18n::t(s.language, key);
}

std::string tr(const CatalogState& s, std::string_view key, std::string_view name,
               std::string_view value) {
  return i18n::translate(s.language, key, {i18n::Param{name, value}});
}

// The pointer goes into s.items and dies with the next clear or refill of that list, so use it
// before anything such as switch_workspace runs. Null when the id is not listed.
CatalogItem* find_item(CatalogState& s, std::string_view id) {
  const std::optional<size_t> at = s.item_index.find(s.items, id);
  return at ? &s.items[*at] : nullptr;
}

// Returns a pointer into the given list, which has to outlive its use; null when the id is not
// there.
const api::credential::StoredCredential* find_credential(
    const std::vector<api::credential::StoredCredential>& list, std::string_view id) {
  for (const auto& c : list) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

bool has_workspace(const CatalogState& s, std::string_view alias) {
  return std::any_of(s.workspaces.begin(), s.workspaces.end(),
                     [&](const api::Workspace& w) { return w.alias == alias; });
}

// Every load starts a new generation; results of older ones are stale.
Step load_context(CatalogState& s) {
  // The counter is raised first, so state and effect agree on the new number: from 4 both become
  // 5, and a reply still carrying 4 is dropped by its handler.
  return effect::LoadContext{++s.load_generation};
}

// The alias being loaded becomes the most recent workspace, for every load: a first load, a
// switch, a refresh and a retry alike.
Step load_catalog(CatalogState& s, std::string alias) {
  auto& recents = s.recent_workspaces;
  // Erasing before inserting keeps each alias in the list once: with [a, b, c], loading c gives
  // [c, a, b]. The cut below then drops the oldest entries beyond the limit.
  std::erase(recents, alias);
  recents.insert(recents.begin(), alias);
  if (recents.size() > state::kMaxRecentWorkspaces) recents.resize(state::kMaxRecentWorkspaces);
  // The alias was copied into the recents above, so it can be moved out here; moving it earlier
  // would record an empty name.
  return effect::LoadCatalog{std::move(alias), ++s.load_generation};
}

// Drops what belongs to the workspace being left (items, dialogs, credentials, warning) and starts
// loading the new one. The pending link is left alone, so each caller decides whether it is kept,
// set or dropped.
Step switch_workspace(CatalogState& s, const std::string& alias) {
  s.current_workspace = alias;
  // The item index needs no reset here: its next look-up compares its size with the list's and
  // rebuilds on a difference.
  s.items.clear();
  s.credential_dialog.reset();
  s.connecting_as.reset();
  // Makes openings still under way stale: their OpenFinished carries the old number and can no
  // longer put up a dialog or a warning over the new workspace.
  ++s.launch_seq;
  s.warning.reset();
  s.status.value = CatalogStatus::Loading{};
  s.credentials_open = false;
  s.credentials.clear();
  s.credentials_status = credentials_status::Loading{};
  s.change_password_dialog.reset();
  s.remove_credential_confirm.reset();
  s.new_key_dialog.reset();
  return load_catalog(s, alias);
}

// Parks a link until someone has signed in and says so in the notice. Without a link the notice
// stays as it is, and an earlier parked link is cleared.
void keep_link_for_login(CatalogState& s, std::optional<PendingLink> link) {
  if (link) s.notice = tr(s, "notices.loginForLink");
  s.pending_link = std::move(link);
}

CredentialDialogState empty_dialog(std::string access_id) {
  CredentialDialogState d;
  d.access_id = std::move(access_id);
  return d;
}

// Shows the dialog at once, replacing one already open, while its list of stored credentials is
// still being fetched. DialogCredentialsLoaded fills that in later, matched by access id.
Step open_credential_dialog(CatalogState& s, CredentialDialogState dialog) {
  s.connecting_as.reset();
  // Built before the dialog is moved into the state, since it reads the dialog's access id.
  effect::LoadDialogCredentials e{dialog.access_id, workspace_of(s)};
  s.credential_dialog = std::move(dialog);
  return e;
}

Step open_credential_required_dialog(CatalogState& s, std::string access_id, std::string username,
                                     std::string domain) {
  CredentialDialogState d = empty_dialog(std::move(access_id));
  d.username = std::move(username);
  d.domain = std::move(domain);
  // The error text does more than inform: dialog_credentials_loaded sees it and leaves the typed
  // form selected, so the name and domain filled in here stay in use.
  d.error = tr(s, "warnings.credentialRequired");
  return open_credential_dialog(s, std::move(d));
}

// Also the way a link opens its access, so links pass the same checks as a click. The order
// matters: a mandatory update blocks everything, then the access must be listed and online, and
// only then does its kind or its bound credential decide how it opens.
Step access_clicked(CatalogState& s, const std::string& id) {
  if (s.update_notice && s.update_notice->mandatory) {
    s.warning = tr(s, "warnings.updateRequired");
    return std::nullopt;
  }
  CatalogItem* item = find_item(s, id);
  if (item == nullptr) return std::nullopt;
  if (!item->access.online) {
    s.warning = tr(s, "warnings.accessUnavailable", "name", item->access.name);
    return std::nullopt;
  }
  // A terminal needs no credential from here and takes no launch number; its end is reported by
  // TerminalFinished, which carries none.
  if (item->access.type == api::AccessKind::Terminal) {
    return effect::OpenTerminal{id, workspace_of(s), item->access.name};
  }
  if (item->access.credential) {
    const api::CredentialRef& c = *item->access.credential;
    // Raised before the effect is built, so the effect carries the new number. With 7 going to 8,
    // the result of launch 7 is ignored from here on.
    ++s.launch_seq;
    s.connecting_as = ConnectingAs{id, credential_identity(c.domain, c.username)};
    return effect::OpenWithSavedCredential{id,         workspace_of(s), c.id,
                                           c.username, c.domain,        s.launch_seq};
  }
  return open_credential_dialog(s, empty_dialog(id));
}

// Chooses the workspace to load: that of a pending link if it is listed, else the current one if
// it is still listed, else the first of the list.
Step context_loaded(CatalogState& s, std::vector<api::Workspace> workspaces) {
  s.workspaces = std::move(workspaces);
  if (s.pending_link) {
    if (has_workspace(s, s.pending_link->workspace)) {
      // The link itself stays pending, because its access can be looked up only once the catalog
      // of this workspace is in; catalog_loaded finishes the job.
      s.current_workspace = s.pending_link->workspace;
    } else {
      // A link to a workspace that is not listed is given up with a warning, and the load goes on
      // without it.
      s.pending_link.reset();
      s.warning = tr(s, "warnings.linkRefused");
    }
  }
  std::optional<std::string> chosen;
  if (s.current_workspace && has_workspace(s, *s.current_workspace)) {
    chosen = s.current_workspace;
  } else if (!s.workspaces.empty()) {
    chosen = s.workspaces.front().alias;
  }
  // This happens when the list of workspaces is empty. There is no catalog to wait for, so the
  // screen must leave Loading here.
  if (!chosen) {
    s.status.value = CatalogStatus::Ready{};
    return std::nullopt;
  }
  s.current_workspace = *chosen;
  s.status.value = CatalogStatus::Loading{};
  return load_catalog(s, *chosen);
}

// Replaces the items with the loaded ones, without icons at first, and then acts on a pending
// link.
Step catalog_loaded(CatalogState& s, std::vector<api::Access> accesses) {
  s.items.clear();
  s.items.reserve(accesses.size());
  for (auto& a : accesses) s.items.push_back(CatalogItem{std::move(a), std::nullopt});
  // The index by itself notices only a changed count. Twelve accesses replaced by twelve others
  // would look unchanged to it, hence the explicit rebuild.
  s.item_index.rebuild(s.items);
  s.status.value = CatalogStatus::Ready{};
  // Taken out of the state so that it is acted on once; otherwise the next refresh would open the
  // access again.
  std::optional<PendingLink> link = std::exchange(s.pending_link, std::nullopt);
  if (!link) return std::nullopt;
  // A link that arrived while another workspace was loading ends up here. The switch starts a
  // second load and the link is put back for it; by then the current workspace is the link's, so
  // this branch is not taken again.
  if (link->workspace != s.current_workspace && has_workspace(s, link->workspace)) {
    Step e = switch_workspace(s, link->workspace);
    s.pending_link = std::move(link);
    return e;
  }
  if (find_item(s, link->id) != nullptr) return access_clicked(s, link->id);
  s.warning = tr(s, "warnings.linkRefused");
  return std::nullopt;
}

// What happens depends on the screen: signed out, the link waits for a sign-in; ready, its
// workspace is loaded afresh, even if it is the current one; in the other states the link is
// stored for the load that follows to pick up.
Step link_opened(CatalogState& s, PendingLink link) {
  return std::visit(Overloaded{[&](const CatalogStatus::LoggedOut&) -> Step {
                                 keep_link_for_login(s, std::move(link));
                                 return std::nullopt;
                               },
                               [&](const CatalogStatus::Ready&) -> Step {
                                 if (!has_workspace(s, link.workspace)) {
                                   s.warning = tr(s, "warnings.linkRefused");
                                   return std::nullopt;
                                 }
                                 // Copied out first, because the next line moves the link away.
                                 // switch_workspace then replaces the very status being visited,
                                 // so these lambdas must not use the visited alternative
                                 // afterwards, which is why it has no name.
                                 std::string alias = link.workspace;
                                 s.pending_link = std::move(link);
                                 return switch_workspace(s, alias);
                               },
                               [&](const auto&) -> Step {
                                 s.pending_link = std::move(link);
                                 return std::nullopt;
                               }},
                    s.status.value);
}

// The credential dialog offers passwords alone; credentials of another kind are filtered out
// before one is preselected.
std::vector<api::credential::StoredCredential> password_credentials_only(
    std::vector<api::credential::StoredCredential> list) {
  std::erase_if(list, [](const api::credential::StoredCredential& c) {
    return c.kind != api::credential::CredentialKind::Password;
  });
  return list;
}

Step dialog_credentials_loaded(CatalogState& s, msg::DialogCredentialsLoaded m) {
  // The reply is for a dialog that has since been closed or opened for another access, so it must
  // not touch the present one.
  if (!s.credential_dialog || s.credential_dialog->access_id != m.access_id) {
    return std::nullopt;
  }
  CredentialDialogState& d = *s.credential_dialog;
  std::visit(Overloaded{[&](std::vector<api::credential::StoredCredential>& list) {
                          d.stored = password_credentials_only(std::move(list));
                          d.store_available = true;
                          // The dialog was opened because a logon was refused or a credential is
                          // required. Preselecting a stored credential would take the place of the
                          // typed form and its message, so nothing is selected.
                          if (d.error) {
                            d.selected_id.reset();
                            return;
                          }
                          // The credential bound to the access when it is listed, else the
                          // first listed one.
                          d.selected_id.reset();
                          const CatalogItem* item = find_item(s, d.access_id);
                          // The bound credential has to be in the filtered list as well: a binding
                          // to a key, or to a credential no longer stored, falls through to the
                          // first listed one.
                          if (item && item->access.credential &&
                              find_credential(*d.stored, item->access.credential->id)) {
                            d.selected_id = item->access.credential->id;
                          } else if (!d.stored->empty()) {
                            d.selected_id = d.stored->front().id;
                          }
                        },
                        [&](CredentialList::NotConfigured&) {
                          // An empty list that is present means loading has ended, whereas an
                          // absent one would leave the dialog showing it as still under way.
                          d.stored.emplace();
                          d.store_available = false;
                          d.store = false;
                          d.selected_id.reset();
                        },
                        [&](std::string&) {
                          // A failed load ends as an empty list too, so the person can go on with
                          // a typed credential, and storing it remains on offer.
                          d.stored.emplace();
                          d.store_available = true;
                        }},
             m.result.value);
  return std::nullopt;
}

// Closes the dialog and starts the launch it describes: with the typed logon when nothing is
// selected, else with the selected stored credential.
Step credential_submitted(CatalogState& s) {
  if (!s.credential_dialog || !credential_can_submit(*s.credential_dialog)) {
    return std::nullopt;
  }
  // Taken out whole before the state's dialog goes. The credential pointer found further down
  // points into this local copy, which lives until the effect has its own strings.
  CredentialDialogState d = std::move(*s.credential_dialog);
  s.credential_dialog.reset();
  ++s.launch_seq;
  if (!d.selected_id) {
    // The password moves into the effect and does not stay behind in the state. A ticked store box
    // counts only when the workspace has a credential store.
    return effect::OpenWithTypedCredential{d.access_id,
                                           workspace_of(s),
                                           d.username,
                                           d.domain,
                                           std::move(d.password),
                                           s.launch_seq,
                                           d.store_available && d.store};
  }
  const api::credential::StoredCredential* c =
      d.stored ? find_credential(*d.stored, *d.selected_id) : nullptr;
  if (c == nullptr) return std::nullopt;
  s.connecting_as = ConnectingAs{d.access_id, credential_identity(c->domain, c->username)};
  return effect::OpenWithSavedCredential{d.access_id, workspace_of(s), c->id,
                                         c->username, c->domain,       s.launch_seq};
}

// An opening that succeeded ends the banner of an earlier one that failed.
void opening_succeeded(CatalogState& s) {
  // The texts are compared so that a warning set by something else since the failed opening stays
  // on screen.
  if (s.warning && s.warning == s.opening_warning) s.warning.reset();
  s.opening_warning.reset();
}

Step open_finished(CatalogState& s, msg::OpenFinished m) {
  // A newer launch, a switch of workspace or a request for another credential has raised the
  // number since this launch started; its result must not disturb what came after.
  if (m.launch_seq != s.launch_seq) return std::nullopt;
  s.connecting_as.reset();
  // The logon has just these two forms, so exactly one of the pointers is set: when typed is null,
  // saved can be used unchecked, as the lambdas below do.
  const auto* saved = std::get_if<LogonUsed::Saved>(&m.logon.value);
  const auto* typed = std::get_if<LogonUsed::Typed>(&m.logon.value);
  std::string username = saved ? saved->username : typed->username;
  std::string domain = saved ? saved->domain : typed->domain;
  CatalogItem* item = find_item(s, m.access_id);
  if (std::holds_alternative<LaunchOutcome::Connected>(m.outcome.value)) opening_succeeded(s);
  return std::visit(
      Overloaded{[&](LaunchOutcome::Connected& c) -> Step {
                   if (typed) {
                     // A typed logon may come back with a credential. Remembering it on the item
                     // makes the next click open directly instead of asking again; no effect is
                     // needed for that.
                     if (c.credential && item) item->access.credential = std::move(*c.credential);
                     return std::nullopt;
                   }
                   // Already bound to the credential that was used, so there is nothing to record.
                   // Otherwise the binding is requested, and the item changes when CredentialBound
                   // confirms it.
                   if (item && item->access.credential &&
                       item->access.credential->id == saved->credential_id) {
                     return std::nullopt;
                   }
                   return effect::BindCredential{workspace_of(s), m.access_id, saved->credential_id,
                                                 saved->username, saved->domain};
                 },
                 [&](LaunchOutcome::CredentialRejected&) -> Step {
                   // The name and domain that failed are filled in again, so that only the
                   // password has to be retyped; the password itself does not come back with the
                   // result.
                   CredentialDialogState d = empty_dialog(m.access_id);
                   d.username = username;
                   d.domain = domain;
                   d.error = tr(s, "warnings.credentialRefused");
                   d.update_stored = true;
                   return open_credential_dialog(s, std::move(d));
                 },
                 [&](LaunchOutcome::CredentialNotFound&) -> Step {
                   // Forgets the binding, or the next click would launch with the missing
                   // credential again. The ids are compared because the item may have been bound
                   // to another credential in the meantime.
                   if (saved && item && item->access.credential &&
                       item->access.credential->id == saved->credential_id) {
                     item->access.credential.reset();
                   }
                   return open_credential_dialog(s, empty_dialog(m.access_id));
                 },
                 [&](LaunchOutcome::CredentialRequired&) -> Step {
                   return open_credential_required_dialog(s, m.access_id, username, domain);
                 },
                 [&](LaunchOutcome::LaunchFailed& f) -> Step {
                   s.credential_dialog.reset();
                   // Copied here and moved on the next line, in that order. The two equal texts
                   // are what lets opening_succeeded recognise this banner later.
                   s.warning = f.message;
                   s.opening_warning = std::move(f.message);
                   return std::nullopt;
                 }},
      m.outcome.value);
}

Step update_checked(CatalogState& s, msg::UpdateChecked m) {
  auto& n = s.update_notice;
  if (!m.offer) {
    // With no offer the notice goes away, except while its download is running: that is left to
    // finish.
    if (!(n && n->downloading)) n.reset();
    return std::nullopt;
  }
  // The version on offer is already being fetched or is ready, so a repeated check must not
  // download it again; only whether it is mandatory may have changed. After a failed download both
  // flags are false, and the check starts a new one.
  if (n && n->version == m.offer->version && (n->downloading || n->downloaded)) {
    n->mandatory = m.offer->mandatory;
    return std::nullopt;
  }
  n = UpdateNotice{m.offer->version, m.offer->mandatory, true, false};
  return effect::DownloadUpdate{n->version};
}

Step update_pressed(CatalogState& s) {
  auto& n = s.update_notice;
  // A press does nothing while the download runs, applies the update once it is there, and
  // downloads it again after a failure.
  if (!n || (n->downloading && !n->downloaded)) return std::nullopt;
  if (n->downloaded) return effect::ApplyUpdate{};
  n->downloading = true;
  return effect::DownloadUpdate{n->version};
}

Step update_downloaded(CatalogState& s, msg::UpdateDownloaded m) {
  auto& n = s.update_notice;
  // A download of another version than the notice's says nothing about the notice.
  if (n && n->version != m.version) return std::nullopt;
  if (!m.error) {
    // The notice may have been withdrawn while the download ran. Success then changes nothing,
    // while a failure is still reported below.
    if (n) {
      n->downloading = false;
      n->downloaded = true;
    }
    return std::nullopt;
  }
  // Back to neither downloading nor downloaded, the state in which update_pressed tries again.
  if (n) n->downloading = false;
  s.warning = tr(s, "warnings.updateFailed", "message", *m.error);
  return std::nullopt;
}

// One icon load per item with an icon address and no icon yet, in catalog order, in the current
// load generation.
void load_missing_icons(const CatalogState& s, Effects& out) {
  for (const auto& item : s.items) {
    if (item.access.icon_url && !item.icon)
      out.push_back(effect::LoadIcon{item.access.id, s.load_generation});
  }
}

Step save_preferences(const CatalogState& s) {
  return effect::SavePreferences{s.preferences};
}

// One handler for each message type; std::visit does not compile if one is missing. Handlers take
// the message by non-const reference so that they can move its texts and secrets out. The object
// lives for a single reduce call and holds nothing but references.
struct Reducer {
  CatalogState& s;
  Effects& out;  // effects that run before the one a handler answers

  Step operator()(msg::LoginPressed&) {
    // A new sign-in: loads still under way belong to the previous one.
    ++s.load_generation;
    s.status.value = CatalogStatus::LoggingIn{};
    return effect::StartLogin{};
  }
  Step operator()(msg::LoginUrl& m) {
    auto* in = std::get_if<CatalogStatus::LoggingIn>(&s.status.value);
    // The address can arrive after the sign-in was cancelled or has ended, when there is no place
    // for it.
    if (in == nullptr) return std::nullopt;
    in->url = std::move(m.url);
    return std::nullopt;
  }
  Step operator()(msg::CancelLogin&) {
    // Nothing stops the running browser sign-in. Its result is discarded in SignInFinished because
    // the status is no longer LoggingIn.
    s.status.value = CatalogStatus::LoggedOut{};
    return std::nullopt;
  }
  // The state stays as it is until SignedOut reports the end.
  Step operator()(msg::LogoutPressed&) { return effect::Logout{}; }
  Step operator()(msg::RetryPressed&) {
    auto* e = std::get_if<CatalogStatus::Error>(&s.status.value);
    if (e == nullptr) return std::nullopt;
    // Moved out before the status is assigned, which destroys the error that holds it.
    RetryTarget retry = std::move(e->retry);
    switch (retry.kind) {
      case RetryTarget::Login:
        ++s.load_generation;
        s.status.value = CatalogStatus::LoggingIn{};
        return effect::StartLogin{};
      case RetryTarget::Restore:
        s.status.value = CatalogStatus::Loading{};
        return effect::RestoreSession{};
      case RetryTarget::Context:
        s.status.value = CatalogStatus::Loading{};
        return load_context(s);
      case RetryTarget::Catalog:
        s.status.value = CatalogStatus::Loading{};
        // A catalog can only be loaded for a workspace: with none, the context decides which.
        if (retry.alias.empty()) return load_context(s);
        return load_catalog(s, std::move(retry.alias));
    }
    return std::nullopt;
  }
  Step operator()(msg::SearchChanged& m) {
    s.search = std::move(m.query);
    return std::nullopt;
  }
  Step operator()(msg::WorkspaceSelected& m) {
    s.panel_open = false;
    s.workspace_query.reset();
    // Picking the current workspace just closes the panel, without a reload.
    if (s.current_workspace == m.alias) return std::nullopt;
    // An explicit choice outranks a waiting link; if kept, the link would switch the workspace
    // back once the catalog is loaded.
    s.pending_link.reset();
    return switch_workspace(s, m.alias);
  }
  Step operator()(msg::ToggleFavorite& m) {
    CatalogItem* item = find_item(s, m.id);
    if (item == nullptr) return std::nullopt;
    // Shown at once, before the service has answered; FavoriteSaved puts it back if saving fails.
    item->access.favorite = !item->access.favorite;
    return effect::SetFavorite{m.id, item->access.favorite};
  }
  Step operator()(msg::ViewChanged& m) {
    s.preferences.view = m.view;
    return save_preferences(s);
  }
  Step operator()(msg::SectionToggled& m) {
    // While a search is active, toggles are ignored and the saved list of collapsed sections stays
    // as it was.
    if (!s.search.empty()) return std::nullopt;
    auto& keys = s.preferences.collapsed_sections;
    auto it = std::find(keys.begin(), keys.end(), m.key);
    // A key in the list means collapsed: toggling "x" in [x, y] leaves [y], and toggling it again
    // gives [y, x].
    if (it != keys.end()) {
      keys.erase(it);
    } else {
      keys.push_back(std::move(m.key));
    }
    return save_preferences(s);
  }
  Step operator()(msg::RefreshPressed&) {
    // Refreshing needs a finished screen, so repeated presses during a load do not start further
    // ones. The old items stay in place until the new catalog arrives.
    if (!s.current_workspace || !s.status.is<CatalogStatus::Ready>()) return std::nullopt;
    s.status.value = CatalogStatus::Loading{};
    return load_catalog(s, *s.current_workspace);
  }
  Step operator()(msg::NotSignedIn&) {
    // Saved across the reset, which would drop it with the rest of the state.
    std::optional<PendingLink> link = std::exchange(s.pending_link, std::nullopt);
    reset_for_sign_out(s);
    keep_link_for_login(s, std::move(link));
    return std::nullopt;
  }
  Step operator()(msg::RestoreFailed& m) {
    s.status.value = CatalogStatus::Error{std::move(m.error), {RetryTarget::Restore, {}}};
    return std::nullopt;
  }
  Step operator()(msg::SignInFinished& m) {
    // A browser sign-in that ends once the person has cancelled it changes nothing, and its
    // token is not used.
    if (m.source == msg::SignInSource::Browser && !s.status.is<CatalogStatus::LoggingIn>())
      return std::nullopt;
    if (m.error) {
      s.status.value = CatalogStatus::Error{std::move(*m.error), {RetryTarget::Login, {}}};
      return std::nullopt;
    }
    // Put on the list ahead of the context load answered below, so that the load already runs with
    // the new token.
    out.push_back(effect::UseAccessToken{std::move(m.token)});
    s.status.value = CatalogStatus::Loading{};
    return load_context(s);
  }
  Step operator()(msg::SignedOut& m) {
    reset_for_sign_out(s);
    // Set after the reset, which clears the notice.
    s.notice = std::move(m.text);
    return std::nullopt;
  }
  Step operator()(msg::ContextLoaded& m) {
    if (m.generation != s.load_generation) return std::nullopt;
    if (auto* error = std::get_if<std::string>(&m.result)) {
      s.status.value = CatalogStatus::Error{std::move(*error), {RetryTarget::Context, {}}};
      return std::nullopt;
    }
    return context_loaded(s, std::move(std::get<std::vector<api::Workspace>>(m.result)));
  }
  Step operator()(msg::CatalogLoaded& m) {
    if (m.generation != s.load_generation) return std::nullopt;
    if (auto* error = std::get_if<std::string>(&m.result)) {
      // The alias is kept with the error so that a retry loads the same workspace; an empty one
      // makes the retry start from the context.
      s.status.value =
          CatalogStatus::Error{std::move(*error), {RetryTarget::Catalog, workspace_of(s)}};
      return std::nullopt;
    }
    // The catalog's own effect first, then its icons, which the window can do without.
    Step next = catalog_loaded(s, std::move(std::get<std::vector<api::Access>>(m.result)));
    if (next) out.push_back(std::move(*next));
    // If a pending link has just switched the workspace, the items are empty by now and no icon is
    // requested.
    load_missing_icons(s, out);
    return std::nullopt;
  }
  Step operator()(msg::FavoriteSaved& m) {
    CatalogItem* item = find_item(s, m.id);
    // Undoes the early flip: if setting the favorite to true failed, it becomes false again.
    if (!m.ok && item != nullptr) item->access.favorite = !m.requested;
    return std::nullopt;
  }
  Step operator()(msg::IconLoaded& m) {
    // An icon of a catalog that has since been reloaded or left may belong to another access
    // of the same id in another workspace.
    if (m.generation != s.load_generation) return std::nullopt;
    CatalogItem* item = find_item(s, m.id);
    // When no icon came back the item stays as it is, and it is asked for again with the next
    // loaded catalog.
    if (m.icon && item != nullptr) item->icon = std::move(m.icon);
    return std::nullopt;
  }
  Step operator()(msg::AccessClicked& m) { return access_clicked(s, m.id); }
  Step operator()(msg::WarningDismissed&) {
    s.warning.reset();
    return std::nullopt;
  }
  Step operator()(msg::CredentialUsernameChanged& m) {
    // Input that arrives after the dialog was closed has nowhere to go and is dropped; the other
    // field handlers do the same.
    if (s.credential_dialog) s.credential_dialog->username = std::move(m.value);
    return std::nullopt;
  }
  Step operator()(msg::CredentialDomainChanged& m) {
    if (s.credential_dialog) s.credential_dialog->domain = std::move(m.value);
    return std::nullopt;
  }
  Step operator()(msg::CredentialPasswordChanged& m) {
    if (s.credential_dialog) s.credential_dialog->password = std::move(m.value);
    return std::nullopt;
  }
  Step operator()(msg::CredentialSelected& m) {
    if (s.credential_dialog) s.credential_dialog->selected_id = std::move(m.credential_id);
    return std::nullopt;
  }
  Step operator()(msg::CredentialStoreToggled& m) {
    if (s.credential_dialog) s.credential_dialog->store = m.store;
    return std::nullopt;
  }
  Step operator()(msg::CredentialCancelled&) {
    s.credential_dialog.reset();
    return std::nullopt;
  }
  Step operator()(msg::CredentialSubmitted&) { return credential_submitted(s); }
  Step operator()(msg::DialogCredentialsLoaded& m) {
    return dialog_credentials_loaded(s, std::move(m));
  }
  Step operator()(msg::UseOtherCredentialRequested& m) {
    // Makes the launch under way stale, so that its result cannot replace the dialog opened here.
    ++s.launch_seq;
    return open_credential_dialog(s, empty_dialog(m.id));
  }
  Step operator()(msg::OpenFinished& m) { return open_finished(s, std::move(m)); }
  Step operator()(msg::CredentialRequested& m) {
    // A dialog already open wins, so that a request from elsewhere does not wipe what is being
    // typed.
    if (s.credential_dialog || find_item(s, m.access_id) == nullptr) return std::nullopt;
    return open_credential_required_dialog(s, m.access_id, m.username, m.domain);
  }
  Step operator()(msg::CredentialLearned& m) {
    if (CatalogItem* item = find_item(s, m.access_id)) item->access.credential = m.credential;
    return std::nullopt;
  }
  Step operator()(msg::TerminalFinished& m) {
    if (!m.text) {
      opening_succeeded(s);
      return std::nullopt;
    }
    // Both texts are kept equal, as after a failed launch, so that the next successful opening
    // removes this banner.
    s.warning = m.text;
    s.opening_warning = std::move(m.text);
    return std::nullopt;
  }
  Step operator()(msg::CredentialBound& m) {
    if (auto* error = std::get_if<std::string>(&m.result)) {
      s.warning = tr(s, "warnings.credentialActionFailed", "message", *error);
      return std::nullopt;
    }
    if (CatalogItem* item = find_item(s, m.access_id)) {
      // Bound locally only once the request has succeeded; a failure leaves the earlier binding in
      // place.
      item->access.credential = std::get<api::CredentialRef>(m.result);
    }
    return std::nullopt;
  }
  Step operator()(msg::LinkOpened& m) { return link_opened(s, std::move(m.link)); }
  Step operator()(msg::UpdateChecked& m) { return update_checked(s, std::move(m)); }
  Step operator()(msg::UpdatePressed&) { return update_pressed(s); }
  Step operator()(msg::UpdateDownloaded& m) { return update_downloaded(s, std::move(m)); }
  Step operator()(msg::UpdateBlockedBySessions&) {
    s.warning = tr(s, "warnings.updateSessionsOpen");
    return std::nullopt;
  }
  Step operator()(msg::PanelToggled&) {
    s.panel_open = !s.panel_open;
    s.workspace_query.reset();
    return std::nullopt;
  }
  Step operator()(msg::UserLoaded& m) {
    // The user has to be posted before the ContextLoaded of the same load: context_loaded goes on
    // to load a catalog and raises the generation, say from 5 to 6, after which a user carrying 5
    // is dropped.
    if (m.generation != s.load_generation) return std::nullopt;
    s.user = std::move(m.user);
    return std::nullopt;
  }
  Step operator()(msg::WorkspaceSwitchOpened&) {
    // Empty but present, which is what marks the switcher as open; an absent query means closed.
    s.workspace_query = std::string();
    return effect::FocusWorkspaceSearch{};
  }
  Step operator()(msg::WorkspaceSwitchClosed&) {
    s.workspace_query.reset();
    return std::nullopt;
  }
  Step operator()(msg::WorkspaceQueryChanged& m) {
    // A late edit must not reopen a switcher that has been closed, as assigning unconditionally
    // would.
    if (s.workspace_query) s.workspace_query = std::move(m.query);
    return std::nullopt;
  }
  Step operator()(msg::DarkModeChanged& m) {
    s.dark = m.dark;
    return std::nullopt;
  }
  Step operator()(msg::PreferencesOpened&) {
    s.prefs_open = true;
    s.panel_open = false;
    return std::nullopt;
  }
  Step operator()(msg::PreferencesClosed&) {
    s.prefs_open = false;
    return std::nullopt;
  }
  Step operator()(msg::ThemeSelected& m) {
    s.preferences.theme = m.theme;
    return save_preferences(s);
  }
  Step operator()(msg::LanguageSelected& m) {
    s.preferences.language = m.language;
    // The preference keeps System as chosen, while the display language takes the resolved one.
    s.language = display_language(s, m.language);
    return save_preferences(s);
  }
  Step operator()(msg::RetinaDefaultToggled& m) {
    s.preferences.retina_default = m.enabled;
    return save_preferences(s);
  }
  Step operator()(msg::CheckUpdatePressed&) { return effect::CheckUpdate{}; }
  Step operator()(msg::CredentialsOpened&) {
    s.credentials_open = true;
    s.panel_open = false;
    s.credentials_status = credentials_status::Loading{};
    return effect::LoadCredentials{workspace_of(s)};
  }
  Step operator()(msg::CredentialsClosed&) {
    s.credentials_open = false;
    // These dialogs belong to the sheet and would otherwise be there again when it is next opened.
    s.change_password_dialog.reset();
    s.remove_credential_confirm.reset();
    s.new_key_dialog.reset();
    return std::nullopt;
  }
  Step operator()(msg::CredentialsRetryPressed&) {
    s.credentials_status = credentials_status::Loading{};
    return effect::LoadCredentials{workspace_of(s)};
  }
  Step operator()(msg::CredentialsLoaded& m) {
    std::visit(Overloaded{[&](std::vector<api::credential::StoredCredential>& list) {
                            s.credentials = std::move(list);
                            s.credentials_status = credentials_status::Ready{};
                          },
                          [&](CredentialList::NotConfigured&) {
                            s.credentials.clear();
                            s.credentials_status = credentials_status::NotConfigured{};
                          },
                          [&](std::string& error) {
                            // The list of the last successful load is left untouched; only the
                            // status tells of the error.
                            s.credentials_status = credentials_status::Error{std::move(error)};
                          }},
               m.result.value);
    return std::nullopt;
  }
  Step operator()(msg::ChangePasswordOpened& m) {
    const auto* c = find_credential(s.credentials, m.credential_id);
    if (c == nullptr) return std::nullopt;
    ChangePasswordDialog d;
    d.credential_id = c->id;
    d.username = c->username;
    d.domain = c->domain;
    s.change_password_dialog = std::move(d);
    return std::nullopt;
  }
  Step operator()(msg::ChangePasswordClosed&) {
    s.change_password_dialog.reset();
    return std::nullopt;
  }
  Step operator()(msg::ChangePasswordChanged& m) {
    if (auto& d = s.change_password_dialog) {
      d->password = std::move(m.value);
      // The mark belongs to the last submission, so any edit of either field clears it.
      d->mismatch = false;
    }
    return std::nullopt;
  }
  Step operator()(msg::ChangePasswordConfirmChanged& m) {
    if (auto& d = s.change_password_dialog) {
      d->confirm = std::move(m.value);
      d->mismatch = false;
    }
    return std::nullopt;
  }
  Step operator()(msg::ChangePasswordSubmitted&) {
    auto& d = s.change_password_dialog;
    if (!d) return std::nullopt;
    // Two empty fields are equal but still refused, and the same mark reports it.
    if (d->password.empty() || d->password.view() != d->confirm.view()) {
      d->mismatch = true;
      return std::nullopt;
    }
    d->submitting = true;
    // The password is copied, not moved: the dialog stays filled in until PasswordSaved, so a
    // failed save can be submitted again.
    return effect::SavePassword{workspace_of(s), d->username, d->domain, d->password};
  }
  Step operator()(msg::PasswordSaved& m) {
    if (!m.error) {
      s.change_password_dialog.reset();
      // The list is read again instead of being patched here. Its status stays as it is, so the
      // old entries remain until the answer comes.
      return effect::LoadCredentials{workspace_of(s)};
    }
    if (s.change_password_dialog) s.change_password_dialog->submitting = false;
    s.warning = tr(s, "warnings.credentialActionFailed", "message", *m.error);
    return std::nullopt;
  }
  Step operator()(msg::RemoveCredentialRequested& m) {
    const auto* c = find_credential(s.credentials, m.credential_id);
    // An id that is not listed closes any confirmation still open, so that a confirm cannot hit
    // the earlier credential.
    s.remove_credential_confirm = c ? std::optional(*c) : std::nullopt;
    return std::nullopt;
  }
  Step operator()(msg::RemoveCredentialCancelled&) {
    s.remove_credential_confirm.reset();
    return std::nullopt;
  }
  Step operator()(msg::RemoveCredentialConfirmed&) {
    if (!s.remove_credential_confirm) return std::nullopt;
    // Taken out before the reset destroys it. With the confirmation gone, a second confirm finds
    // nothing and sends no second delete.
    std::string id = std::move(s.remove_credential_confirm->id);
    s.remove_credential_confirm.reset();
    return effect::DeleteCredential{workspace_of(s), std::move(id)};
  }
  Step operator()(msg::CredentialDeleted& m) {
    if (!m.error) return effect::LoadCredentials{workspace_of(s)};
    s.warning = tr(s, "warnings.credentialActionFailed", "message", *m.error);
    return std::nullopt;
  }
  Step operator()(msg::NewKeyOpened& m) {
    NewKeyDialog d;
    d.mode = m.mode;
    s.new_key_dialog = std::move(d);
    return std::nullopt;
  }
  Step operator()(msg::NewKeyClosed&) {
    s.new_key_dialog.reset();
    return std::nullopt;
  }
  Step operator()(msg::NewKeyUsernameChanged& m) {
    if (s.new_key_dialog) s.new_key_dialog->username = std::move(m.value);
    return std::nullopt;
  }
  Step operator()(msg::NewKeyPrivateKeyChanged& m) {
    if (s.new_key_dialog) s.new_key_dialog->private_key = std::move(m.value);
    return std::nullopt;
  }
  Step operator()(msg::NewKeyPassphraseChanged& m) {
    if (s.new_key_dialog) s.new_key_dialog->passphrase = std::move(m.value);
    return std::nullopt;
  }
  Step operator()(msg::NewKeySubmitted&) {
    auto& d = s.new_key_dialog;
    if (!d || !new_key_can_submit(d->mode, d->username, d->private_key.view())) return std::nullopt;
    // The trimmed name goes into the effect; the dialog keeps the text as typed.
    std::string username(unicode::trim(d->username));
    d->submitting = true;
    if (d->mode == KeyDialogMode::Generate)
      return effect::GenerateKey{workspace_of(s), std::move(username)};
    // The key and passphrase are copied so that the dialog still has them if the import fails and
    // is tried again.
    return effect::ImportKey{workspace_of(s), std::move(username), d->private_key, d->passphrase};
  }
  Step operator()(msg::KeySaved& m) {
    if (auto* error = std::get_if<std::string>(&m.result)) {
      if (s.new_key_dialog) s.new_key_dialog->submitting = false;
      s.warning = tr(s, "warnings.credentialActionFailed", "message", *error);
      return std::nullopt;
    }
    if (s.new_key_dialog) {
      s.new_key_dialog->submitting = false;
      // The dialog stays open after success and carries the result; NewKeyClosed ends it.
      s.new_key_dialog->result = std::get<api::credential::SavedCredential>(std::move(m.result));
    }
    return effect::LoadCredentials{workspace_of(s)};
  }
};

}  // namespace

// Takes over nothing from the other index: it just goes cold and is built at the first look-up, so
// copying a state does not pay for an index that may not be used.
ItemIndex& ItemIndex::operator=(const ItemIndex& other) {
  if (this != &other) {
    entries_.clear();
    built_for_ = kCold;
  }
  return *this;
}

// The source is marked cold because its positions have moved away; it rebuilds if it is used
// again.
ItemIndex::ItemIndex(ItemIndex&& other) noexcept
    : entries_(std::move(other.entries_)), built_for_(std::exchange(other.built_for_, kCold)) {}

ItemIndex& ItemIndex::operator=(ItemIndex&& other) noexcept {
  entries_ = std::move(other.entries_);
  built_for_ = std::exchange(other.built_for_, kCold);
  // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly to go
  // with the cold mark.
  other.entries_.clear();
  return *this;
}

// Builds a list of (hash of id, position) pairs sorted by hash. The index is marked cold first and
// valid last, so that an exception in between, such as a failed allocation, leaves it to be
// rebuilt and not taken as complete.
void ItemIndex::rebuild(const std::vector<CatalogItem>& items) {
  built_for_ = kCold;
  entries_.clear();
  entries_.reserve(items.size());
  const std::hash<std::string_view> hash;
  for (size_t i = 0; i < items.size(); ++i) {
    entries_.emplace_back(hash(items[i].access.id), static_cast<uint32_t>(i));
  }
  // Pairs sort by hash and then by position, so among items with the same id the earliest one is
  // found first.
  std::sort(entries_.begin(), entries_.end());
  built_for_ = items.size();
}

std::optional<size_t> ItemIndex::find(const std::vector<CatalogItem>& items, std::string_view id) {
  if (built_for_ != items.size()) rebuild(items);
  const size_t h = std::hash<std::string_view>{}(id);
  // Position 0 is the smallest possible, so the search lands on the first entry with this hash.
  // With (5,2), (9,0), (9,3) and hash 9 it starts at (9,0) and the loop goes on to (9,3), since
  // different ids may share a hash.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair<size_t, uint32_t>{h, 0});
  for (; it != entries_.end() && it->first == h; ++it) {
    // The real id is checked against the current items, so an outdated entry leads to a miss and
    // not to the wrong access.
    if (it->second < items.size() && items[it->second].access.id == id) return it->second;
  }
  // Not in the index: the walk makes sure. An id found by it means that the items changed
  // behind the index, which is made again at the next look-up.
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].access.id == id) {
      built_for_ = kCold;
      return i;
    }
  }
  return std::nullopt;
}

CatalogState initial_state(tarnhollow::Language system_language) {
  // System cannot stand for itself: the display language is always a table's language.
  if (system_language == tarnhollow::Language::System) system_language = tarnhollow::Language::Pt;
  CatalogState s;
  s.language = system_language;
  s.system_language = system_language;
  return s;
}

// Starts from a fresh state and carries over what belongs to this computer and not to the account:
// preferences, recent workspaces, dark mode, display language and the update notice.
void reset_for_sign_out(CatalogState& state) {
  CatalogState next = initial_state(state.system_language);
  next.preferences = std::move(state.preferences);
  next.recent_workspaces = std::move(state.recent_workspaces);
  next.dark = state.dark;
  // The fresh state shows the system language; this restores the one the person may have chosen.
  next.language = state.language;
  next.update_notice = std::move(state.update_notice);
  // Continues the count instead of restarting it. After 7 comes 8, so replies to loads of the old
  // session are stale; a count begun anew could reach their numbers again.
  next.load_generation = state.load_generation + 1;
  // The move assignment wipes the typed secrets of the old dialogs as they go.
  state = std::move(next);
}

tarnhollow::Language display_language(const CatalogState& state, tarnhollow::Language preference) {
  return preference == tarnhollow::Language::System ? state.system_language : preference;
}

bool credential_can_submit(const CredentialDialogState& dialog) {
  // A selected stored credential needs no typed fields, so they are not looked at.
  if (dialog.selected_id) return true;
  return !unicode::trim(dialog.username).empty() && !dialog.password.empty();
}

// The handler's answer goes last, behind the effects it listed itself: an accepted sign-in gives
// UseAccessToken and then LoadContext. The message is taken by value because handlers move parts
// out of it.
Effects reduce(CatalogState& state, CatalogMessage message) {
  Effects effects;
  if (Step last = std::visit(Reducer{state, effects}, message)) effects.push_back(std::move(*last));
  return effects;
}

}  // namespace tarnhollow::catalog
