#include "catalog-core/reduce.hpp"

#include <algorithm>
#include <utility>

#include "catalog-core/unicode.hpp"
#include "core/i18n.hpp"

namespace tarnhollow::catalog {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string workspace_of(const CatalogState& s) {
  return s.current_workspace.value_or("");
}

std::string tr(const CatalogState& s, std::string_view key) {
  return i18n::t(s.language, key);
}

std::string tr(const CatalogState& s, std::string_view key, std::string_view name,
               std::string_view value) {
  return i18n::translate(s.language, key, {i18n::Param{name, value}});
}

CatalogItem* find_item(CatalogState& s, std::string_view id) {
  for (auto& item : s.items) {
    if (item.access.id == id) return &item;
  }
  return nullptr;
}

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
Effect load_context(CatalogState& s) {
  return effect::LoadContext{++s.load_generation};
}

Effect load_catalog(CatalogState& s, std::string alias) {
  return effect::LoadCatalog{std::move(alias), ++s.load_generation};
}

Effect switch_workspace(CatalogState& s, const std::string& alias) {
  s.current_workspace = alias;
  s.items.clear();
  s.credential_dialog.reset();
  s.connecting_as.reset();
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

void keep_link_for_login(CatalogState& s, std::optional<PendingLink> link) {
  if (link) s.notice = tr(s, "notices.loginForLink");
  s.pending_link = std::move(link);
}

CredentialDialogState empty_dialog(std::string access_id) {
  CredentialDialogState d;
  d.access_id = std::move(access_id);
  return d;
}

Effect open_credential_dialog(CatalogState& s, CredentialDialogState dialog) {
  s.connecting_as.reset();
  effect::LoadDialogCredentials e{dialog.access_id, workspace_of(s)};
  s.credential_dialog = std::move(dialog);
  return e;
}

Effect open_credential_required_dialog(CatalogState& s, std::string access_id, std::string username,
                                       std::string domain) {
  CredentialDialogState d = empty_dialog(std::move(access_id));
  d.username = std::move(username);
  d.domain = std::move(domain);
  d.error = tr(s, "warnings.credentialRequired");
  return open_credential_dialog(s, std::move(d));
}

Effect access_clicked(CatalogState& s, const std::string& id) {
  if (s.update_notice && s.update_notice->mandatory) {
    s.warning = tr(s, "warnings.updateRequired");
    return effect::Nothing{};
  }
  CatalogItem* item = find_item(s, id);
  if (item == nullptr) return effect::Nothing{};
  if (!item->access.online) {
    s.warning = tr(s, "warnings.accessUnavailable", "name", item->access.name);
    return effect::Nothing{};
  }
  if (item->access.type == api::AccessKind::Terminal) {
    return effect::OpenTerminal{id, workspace_of(s)};
  }
  if (item->access.credential) {
    const api::CredentialRef& c = *item->access.credential;
    ++s.launch_seq;
    s.connecting_as = ConnectingAs{id, credential_identity(c.domain, c.username)};
    return effect::OpenWithSavedCredential{id,         workspace_of(s), c.id,
                                           c.username, c.domain,        s.launch_seq};
  }
  return open_credential_dialog(s, empty_dialog(id));
}

Effect context_loaded(CatalogState& s, std::vector<api::Workspace> workspaces) {
  s.workspaces = std::move(workspaces);
  if (s.pending_link) {
    if (has_workspace(s, s.pending_link->workspace)) {
      s.current_workspace = s.pending_link->workspace;
    } else {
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
  if (!chosen) {
    s.status.value = CatalogStatus::Ready{};
    return effect::Nothing{};
  }
  s.current_workspace = *chosen;
  s.status.value = CatalogStatus::Loading{};
  return load_catalog(s, *chosen);
}

Effect catalog_loaded(CatalogState& s, std::vector<api::Access> accesses) {
  s.items.clear();
  s.items.reserve(accesses.size());
  for (auto& a : accesses) s.items.push_back(CatalogItem{std::move(a), std::nullopt});
  s.status.value = CatalogStatus::Ready{};
  std::optional<PendingLink> link = std::exchange(s.pending_link, std::nullopt);
  if (!link) return effect::Nothing{};
  if (link->workspace != s.current_workspace && has_workspace(s, link->workspace)) {
    Effect e = switch_workspace(s, link->workspace);
    s.pending_link = std::move(link);
    return e;
  }
  if (find_item(s, link->id) != nullptr) return access_clicked(s, link->id);
  s.warning = tr(s, "warnings.linkRefused");
  return effect::Nothing{};
}

Effect link_opened(CatalogState& s, PendingLink link) {
  return std::visit(Overloaded{[&](const CatalogStatus::LoggedOut&) -> Effect {
                                 keep_link_for_login(s, std::move(link));
                                 return effect::Nothing{};
                               },
                               [&](const CatalogStatus::Ready&) -> Effect {
                                 if (!has_workspace(s, link.workspace)) {
                                   s.warning = tr(s, "warnings.linkRefused");
                                   return effect::Nothing{};
                                 }
                                 std::string alias = link.workspace;
                                 s.pending_link = std::move(link);
                                 return switch_workspace(s, alias);
                               },
                               [&](const auto&) -> Effect {
                                 s.pending_link = std::move(link);
                                 return effect::Nothing{};
                               }},
                    s.status.value);
}

std::vector<api::credential::StoredCredential> password_credentials_only(
    std::vector<api::credential::StoredCredential> list) {
  std::erase_if(list, [](const api::credential::StoredCredential& c) {
    return c.kind != api::credential::CredentialKind::Password;
  });
  return list;
}

Effect dialog_credentials_loaded(CatalogState& s, msg::DialogCredentialsLoaded m) {
  if (!s.credential_dialog || s.credential_dialog->access_id != m.access_id) {
    return effect::Nothing{};
  }
  CredentialDialogState& d = *s.credential_dialog;
  std::visit(Overloaded{[&](std::vector<api::credential::StoredCredential>& list) {
                          d.stored = password_credentials_only(std::move(list));
                          d.store_available = true;
                          if (d.error) {
                            d.selected_id.reset();
                            return;
                          }
                          // The credential bound to the access when it is listed, else the
                          // first listed one.
                          d.selected_id.reset();
                          const CatalogItem* item = find_item(s, d.access_id);
                          if (item && item->access.credential &&
                              find_credential(*d.stored, item->access.credential->id)) {
                            d.selected_id = item->access.credential->id;
                          } else if (!d.stored->empty()) {
                            d.selected_id = d.stored->front().id;
                          }
                        },
                        [&](CredentialList::NotConfigured&) {
                          d.stored.emplace();
                          d.store_available = false;
                          d.store = false;
                          d.selected_id.reset();
                        },
                        [&](std::string&) {
                          d.stored.emplace();
                          d.store_available = true;
                        }},
             m.result.value);
  return effect::Nothing{};
}

Effect credential_submitted(CatalogState& s) {
  if (!s.credential_dialog || !credential_can_submit(*s.credential_dialog)) {
    return effect::Nothing{};
  }
  CredentialDialogState d = std::move(*s.credential_dialog);
  s.credential_dialog.reset();
  ++s.launch_seq;
  if (!d.selected_id) {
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
  if (c == nullptr) return effect::Nothing{};
  s.connecting_as = ConnectingAs{d.access_id, credential_identity(c->domain, c->username)};
  return effect::OpenWithSavedCredential{d.access_id, workspace_of(s), c->id,
                                         c->username, c->domain,       s.launch_seq};
}

Effect open_finished(CatalogState& s, msg::OpenFinished m) {
  if (m.launch_seq != s.launch_seq) return effect::Nothing{};
  s.connecting_as.reset();
  const auto* saved = std::get_if<LogonUsed::Saved>(&m.logon.value);
  const auto* typed = std::get_if<LogonUsed::Typed>(&m.logon.value);
  std::string username = saved ? saved->username : typed->username;
  std::string domain = saved ? saved->domain : typed->domain;
  CatalogItem* item = find_item(s, m.access_id);
  return std::visit(
      Overloaded{[&](LaunchOutcome::Connected& c) -> Effect {
                   if (typed) {
                     if (c.credential && item) item->access.credential = std::move(*c.credential);
                     return effect::Nothing{};
                   }
                   if (item && item->access.credential &&
                       item->access.credential->id == saved->credential_id) {
                     return effect::Nothing{};
                   }
                   return effect::BindCredential{workspace_of(s), m.access_id, saved->credential_id,
                                                 saved->username, saved->domain};
                 },
                 [&](LaunchOutcome::CredentialRejected&) -> Effect {
                   CredentialDialogState d = empty_dialog(m.access_id);
                   d.username = username;
                   d.domain = domain;
                   d.error = tr(s, "warnings.credentialRefused");
                   d.update_stored = true;
                   return open_credential_dialog(s, std::move(d));
                 },
                 [&](LaunchOutcome::CredentialNotFound&) -> Effect {
                   if (saved && item && item->access.credential &&
                       item->access.credential->id == saved->credential_id) {
                     item->access.credential.reset();
                   }
                   return open_credential_dialog(s, empty_dialog(m.access_id));
                 },
                 [&](LaunchOutcome::CredentialRequired&) -> Effect {
                   return open_credential_required_dialog(s, m.access_id, username, domain);
                 },
                 [&](LaunchOutcome::LaunchFailed& f) -> Effect {
                   s.credential_dialog.reset();
                   s.warning = std::move(f.message);
                   return effect::Nothing{};
                 }},
      m.outcome.value);
}

Effect update_checked(CatalogState& s, msg::UpdateChecked m) {
  auto& n = s.update_notice;
  if (!m.offer) {
    if (!(n && n->downloading)) n.reset();
    return effect::Nothing{};
  }
  if (n && n->version == m.offer->version && (n->downloading || n->downloaded)) {
    n->mandatory = m.offer->mandatory;
    return effect::Nothing{};
  }
  n = UpdateNotice{m.offer->version, m.offer->mandatory, true, false};
  return effect::DownloadUpdate{n->version};
}

Effect update_pressed(CatalogState& s) {
  auto& n = s.update_notice;
  if (!n || (n->downloading && !n->downloaded)) return effect::Nothing{};
  if (n->downloaded) return effect::ApplyUpdate{};
  n->downloading = true;
  return effect::DownloadUpdate{n->version};
}

Effect update_downloaded(CatalogState& s, msg::UpdateDownloaded m) {
  auto& n = s.update_notice;
  // A download of another version than the notice's says nothing about the notice.
  if (n && n->version != m.version) return effect::Nothing{};
  if (!m.error) {
    if (n) {
      n->downloading = false;
      n->downloaded = true;
    }
    return effect::Nothing{};
  }
  if (n) n->downloading = false;
  s.warning = tr(s, "warnings.updateFailed", "message", *m.error);
  return effect::Nothing{};
}

Effect save_preferences(const CatalogState& s) {
  return effect::SavePreferences{s.preferences};
}

struct Reducer {
  CatalogState& s;

  Effect operator()(msg::LoginPressed&) {
    // A new sign-in: loads still under way belong to the previous one.
    ++s.load_generation;
    s.status.value = CatalogStatus::LoggingIn{};
    return effect::StartLogin{};
  }
  Effect operator()(msg::LoginUrl& m) {
    auto* in = std::get_if<CatalogStatus::LoggingIn>(&s.status.value);
    if (in == nullptr) return effect::Nothing{};
    in->url = std::move(m.url);
    return effect::Nothing{};
  }
  Effect operator()(msg::CancelLogin&) {
    s.status.value = CatalogStatus::LoggedOut{};
    return effect::Nothing{};
  }
  Effect operator()(msg::LogoutPressed&) { return effect::Logout{}; }
  Effect operator()(msg::RetryPressed&) {
    auto* e = std::get_if<CatalogStatus::Error>(&s.status.value);
    if (e == nullptr) return effect::Nothing{};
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
    return effect::Nothing{};
  }
  Effect operator()(msg::SearchChanged& m) {
    s.search = std::move(m.query);
    return effect::Nothing{};
  }
  Effect operator()(msg::WorkspaceSelected& m) {
    s.panel_open = false;
    s.workspace_query.reset();
    if (s.current_workspace == m.alias) return effect::Nothing{};
    s.pending_link.reset();
    return switch_workspace(s, m.alias);
  }
  Effect operator()(msg::ToggleFavorite& m) {
    CatalogItem* item = find_item(s, m.id);
    if (item == nullptr) return effect::Nothing{};
    item->access.favorite = !item->access.favorite;
    return effect::SetFavorite{m.id, item->access.favorite};
  }
  Effect operator()(msg::ViewChanged& m) {
    s.preferences.view = m.view;
    return save_preferences(s);
  }
  Effect operator()(msg::SectionToggled& m) {
    if (!s.search.empty()) return effect::Nothing{};
    auto& keys = s.preferences.collapsed_sections;
    auto it = std::find(keys.begin(), keys.end(), m.key);
    if (it != keys.end()) {
      keys.erase(it);
    } else {
      keys.push_back(std::move(m.key));
    }
    return save_preferences(s);
  }
  Effect operator()(msg::RefreshPressed&) {
    if (!s.current_workspace || !s.status.is<CatalogStatus::Ready>()) return effect::Nothing{};
    s.status.value = CatalogStatus::Loading{};
    return load_catalog(s, *s.current_workspace);
  }
  Effect operator()(msg::NotSignedIn&) {
    std::optional<PendingLink> link = std::exchange(s.pending_link, std::nullopt);
    reset_for_sign_out(s);
    keep_link_for_login(s, std::move(link));
    return effect::Nothing{};
  }
  Effect operator()(msg::RestoreFailed& m) {
    s.status.value = CatalogStatus::Error{std::move(m.error), {RetryTarget::Restore, {}}};
    return effect::Nothing{};
  }
  Effect operator()(msg::SignInFinished& m) {
    if (m.error) {
      s.status.value = CatalogStatus::Error{std::move(*m.error), {RetryTarget::Login, {}}};
      return effect::Nothing{};
    }
    s.status.value = CatalogStatus::Loading{};
    return load_context(s);
  }
  Effect operator()(msg::SignedOut& m) {
    reset_for_sign_out(s);
    s.notice = std::move(m.text);
    return effect::Nothing{};
  }
  Effect operator()(msg::ContextLoaded& m) {
    if (m.generation != s.load_generation) return effect::Nothing{};
    if (auto* error = std::get_if<std::string>(&m.result)) {
      s.status.value = CatalogStatus::Error{std::move(*error), {RetryTarget::Context, {}}};
      return effect::Nothing{};
    }
    return context_loaded(s, std::move(std::get<std::vector<api::Workspace>>(m.result)));
  }
  Effect operator()(msg::CatalogLoaded& m) {
    if (m.generation != s.load_generation) return effect::Nothing{};
    if (auto* error = std::get_if<std::string>(&m.result)) {
      s.status.value =
          CatalogStatus::Error{std::move(*error), {RetryTarget::Catalog, workspace_of(s)}};
      return effect::Nothing{};
    }
    return catalog_loaded(s, std::move(std::get<std::vector<api::Access>>(m.result)));
  }
  Effect operator()(msg::FavoriteSaved& m) {
    CatalogItem* item = find_item(s, m.id);
    if (!m.ok && item != nullptr) item->access.favorite = !m.requested;
    return effect::Nothing{};
  }
  Effect operator()(msg::IconLoaded& m) {
    // An icon of a catalog that has since been reloaded or left may belong to another access
    // of the same id in another workspace.
    if (m.generation != s.load_generation) return effect::Nothing{};
    CatalogItem* item = find_item(s, m.id);
    if (m.icon && item != nullptr) item->icon = std::move(m.icon);
    return effect::Nothing{};
  }
  Effect operator()(msg::AccessClicked& m) { return access_clicked(s, m.id); }
  Effect operator()(msg::WarningDismissed&) {
    s.warning.reset();
    return effect::Nothing{};
  }
  Effect operator()(msg::CredentialUsernameChanged& m) {
    if (s.credential_dialog) s.credential_dialog->username = std::move(m.value);
    return effect::Nothing{};
  }
  Effect operator()(msg::CredentialDomainChanged& m) {
    if (s.credential_dialog) s.credential_dialog->domain = std::move(m.value);
    return effect::Nothing{};
  }
  Effect operator()(msg::CredentialPasswordChanged& m) {
    if (s.credential_dialog) s.credential_dialog->password = std::move(m.value);
    return effect::Nothing{};
  }
  Effect operator()(msg::CredentialSelected& m) {
    if (s.credential_dialog) s.credential_dialog->selected_id = std::move(m.credential_id);
    return effect::Nothing{};
  }
  Effect operator()(msg::CredentialStoreToggled& m) {
    if (s.credential_dialog) s.credential_dialog->store = m.store;
    return effect::Nothing{};
  }
  Effect operator()(msg::CredentialCancelled&) {
    s.credential_dialog.reset();
    return effect::Nothing{};
  }
  Effect operator()(msg::CredentialSubmitted&) { return credential_submitted(s); }
  Effect operator()(msg::DialogCredentialsLoaded& m) {
    return dialog_credentials_loaded(s, std::move(m));
  }
  Effect operator()(msg::UseOtherCredentialRequested& m) {
    ++s.launch_seq;
    return open_credential_dialog(s, empty_dialog(m.id));
  }
  Effect operator()(msg::OpenFinished& m) { return open_finished(s, std::move(m)); }
  Effect operator()(msg::CredentialRequested& m) {
    if (s.credential_dialog || find_item(s, m.access_id) == nullptr) return effect::Nothing{};
    return open_credential_required_dialog(s, m.access_id, m.username, m.domain);
  }
  Effect operator()(msg::CredentialLearned& m) {
    if (CatalogItem* item = find_item(s, m.access_id)) item->access.credential = m.credential;
    return effect::Nothing{};
  }
  Effect operator()(msg::TerminalFinished& m) {
    if (m.text) s.warning = std::move(m.text);
    return effect::Nothing{};
  }
  Effect operator()(msg::CredentialBound& m) {
    if (auto* error = std::get_if<std::string>(&m.result)) {
      s.warning = tr(s, "warnings.credentialActionFailed", "message", *error);
      return effect::Nothing{};
    }
    if (CatalogItem* item = find_item(s, m.access_id)) {
      item->access.credential = std::get<api::CredentialRef>(m.result);
    }
    return effect::Nothing{};
  }
  Effect operator()(msg::LinkOpened& m) { return link_opened(s, std::move(m.link)); }
  Effect operator()(msg::UpdateChecked& m) { return update_checked(s, std::move(m)); }
  Effect operator()(msg::UpdatePressed&) { return update_pressed(s); }
  Effect operator()(msg::UpdateDownloaded& m) { return update_downloaded(s, std::move(m)); }
  Effect operator()(msg::UpdateBlockedBySessions&) {
    s.warning = tr(s, "warnings.updateSessionsOpen");
    return effect::Nothing{};
  }
  Effect operator()(msg::PanelToggled&) {
    s.panel_open = !s.panel_open;
    s.workspace_query.reset();
    return effect::Nothing{};
  }
  Effect operator()(msg::UserLoaded& m) {
    if (m.generation != s.load_generation) return effect::Nothing{};
    s.user = std::move(m.user);
    return effect::Nothing{};
  }
  Effect operator()(msg::WorkspaceSwitchOpened&) {
    s.workspace_query = std::string();
    return effect::FocusWorkspaceSearch{};
  }
  Effect operator()(msg::WorkspaceSwitchClosed&) {
    s.workspace_query.reset();
    return effect::Nothing{};
  }
  Effect operator()(msg::WorkspaceQueryChanged& m) {
    if (s.workspace_query) s.workspace_query = std::move(m.query);
    return effect::Nothing{};
  }
  Effect operator()(msg::DarkModeChanged& m) {
    s.dark = m.dark;
    return effect::Nothing{};
  }
  Effect operator()(msg::PreferencesOpened&) {
    s.prefs_open = true;
    s.panel_open = false;
    return effect::Nothing{};
  }
  Effect operator()(msg::PreferencesClosed&) {
    s.prefs_open = false;
    return effect::Nothing{};
  }
  Effect operator()(msg::ThemeSelected& m) {
    s.preferences.theme = m.theme;
    return save_preferences(s);
  }
  Effect operator()(msg::LanguageSelected& m) {
    s.preferences.language = m.language;
    s.language = i18n::resolve_language(m.language);
    return save_preferences(s);
  }
  Effect operator()(msg::RetinaDefaultToggled& m) {
    s.preferences.retina_default = m.enabled;
    return save_preferences(s);
  }
  Effect operator()(msg::CheckUpdatePressed&) { return effect::CheckUpdate{}; }
  Effect operator()(msg::CredentialsOpened&) {
    s.credentials_open = true;
    s.panel_open = false;
    s.credentials_status = credentials_status::Loading{};
    return effect::LoadCredentials{workspace_of(s)};
  }
  Effect operator()(msg::CredentialsClosed&) {
    s.credentials_open = false;
    s.change_password_dialog.reset();
    s.remove_credential_confirm.reset();
    s.new_key_dialog.reset();
    return effect::Nothing{};
  }
  Effect operator()(msg::CredentialsRetryPressed&) {
    s.credentials_status = credentials_status::Loading{};
    return effect::LoadCredentials{workspace_of(s)};
  }
  Effect operator()(msg::CredentialsLoaded& m) {
    std::visit(Overloaded{[&](std::vector<api::credential::StoredCredential>& list) {
                            s.credentials = std::move(list);
                            s.credentials_status = credentials_status::Ready{};
                          },
                          [&](CredentialList::NotConfigured&) {
                            s.credentials.clear();
                            s.credentials_status = credentials_status::NotConfigured{};
                          },
                          [&](std::string& error) {
                            s.credentials_status = credentials_status::Error{std::move(error)};
                          }},
               m.result.value);
    return effect::Nothing{};
  }
  Effect operator()(msg::ChangePasswordOpened& m) {
    const auto* c = find_credential(s.credentials, m.credential_id);
    if (c == nullptr) return effect::Nothing{};
    ChangePasswordDialogState d;
    d.credential_id = c->id;
    d.username = c->username;
    d.domain = c->domain;
    s.change_password_dialog = std::move(d);
    return effect::Nothing{};
  }
  Effect operator()(msg::ChangePasswordClosed&) {
    s.change_password_dialog.reset();
    return effect::Nothing{};
  }
  Effect operator()(msg::ChangePasswordChanged& m) {
    if (auto& d = s.change_password_dialog) {
      d->password = std::move(m.value);
      d->mismatch = false;
    }
    return effect::Nothing{};
  }
  Effect operator()(msg::ChangePasswordConfirmChanged& m) {
    if (auto& d = s.change_password_dialog) {
      d->confirm = std::move(m.value);
      d->mismatch = false;
    }
    return effect::Nothing{};
  }
  Effect operator()(msg::ChangePasswordSubmitted&) {
    auto& d = s.change_password_dialog;
    if (!d) return effect::Nothing{};
    if (d->password.empty() || d->password.view() != d->confirm.view()) {
      d->mismatch = true;
      return effect::Nothing{};
    }
    d->submitting = true;
    return effect::SavePassword{workspace_of(s), d->username, d->domain, d->password};
  }
  Effect operator()(msg::PasswordSaved& m) {
    if (!m.error) {
      s.change_password_dialog.reset();
      return effect::LoadCredentials{workspace_of(s)};
    }
    if (s.change_password_dialog) s.change_password_dialog->submitting = false;
    s.warning = tr(s, "warnings.credentialActionFailed", "message", *m.error);
    return effect::Nothing{};
  }
  Effect operator()(msg::RemoveCredentialRequested& m) {
    const auto* c = find_credential(s.credentials, m.credential_id);
    s.remove_credential_confirm = c ? std::optional(*c) : std::nullopt;
    return effect::Nothing{};
  }
  Effect operator()(msg::RemoveCredentialCancelled&) {
    s.remove_credential_confirm.reset();
    return effect::Nothing{};
  }
  Effect operator()(msg::RemoveCredentialConfirmed&) {
    if (!s.remove_credential_confirm) return effect::Nothing{};
    std::string id = std::move(s.remove_credential_confirm->id);
    s.remove_credential_confirm.reset();
    return effect::DeleteCredential{workspace_of(s), std::move(id)};
  }
  Effect operator()(msg::CredentialDeleted& m) {
    if (!m.error) return effect::LoadCredentials{workspace_of(s)};
    s.warning = tr(s, "warnings.credentialActionFailed", "message", *m.error);
    return effect::Nothing{};
  }
  Effect operator()(msg::NewKeyOpened& m) {
    NewKeyDialogState d;
    d.mode = m.mode;
    s.new_key_dialog = std::move(d);
    return effect::Nothing{};
  }
  Effect operator()(msg::NewKeyClosed&) {
    s.new_key_dialog.reset();
    return effect::Nothing{};
  }
  Effect operator()(msg::NewKeyUsernameChanged& m) {
    if (s.new_key_dialog) s.new_key_dialog->username = std::move(m.value);
    return effect::Nothing{};
  }
  Effect operator()(msg::NewKeyPrivateKeyChanged& m) {
    if (s.new_key_dialog) s.new_key_dialog->private_key = std::move(m.value);
    return effect::Nothing{};
  }
  Effect operator()(msg::NewKeyPassphraseChanged& m) {
    if (s.new_key_dialog) s.new_key_dialog->passphrase = std::move(m.value);
    return effect::Nothing{};
  }
  Effect operator()(msg::NewKeySubmitted&) {
    auto& d = s.new_key_dialog;
    if (!d) return effect::Nothing{};
    std::string username(unicode::trim(d->username));
    if (username.empty()) return effect::Nothing{};
    if (d->mode == KeyDialogMode::Generate) {
      d->submitting = true;
      return effect::GenerateKey{workspace_of(s), std::move(username)};
    }
    if (d->private_key.empty()) return effect::Nothing{};
    d->submitting = true;
    return effect::ImportKey{workspace_of(s), std::move(username), d->private_key, d->passphrase};
  }
  Effect operator()(msg::KeySaved& m) {
    if (auto* error = std::get_if<std::string>(&m.result)) {
      if (s.new_key_dialog) s.new_key_dialog->submitting = false;
      s.warning = tr(s, "warnings.credentialActionFailed", "message", *error);
      return effect::Nothing{};
    }
    if (s.new_key_dialog) {
      s.new_key_dialog->submitting = false;
      s.new_key_dialog->result = std::get<api::credential::SavedCredential>(std::move(m.result));
    }
    return effect::LoadCredentials{workspace_of(s)};
  }
};

}  // namespace

CatalogState initial_state() {
  CatalogState s;
  s.language = i18n::resolve_language(tarnhollow::Language::System);
  return s;
}

void reset_for_sign_out(CatalogState& state) {
  CatalogState next = initial_state();
  next.preferences = std::move(state.preferences);
  next.recent_workspaces = std::move(state.recent_workspaces);
  next.dark = state.dark;
  next.language = state.language;
  next.update_notice = std::move(state.update_notice);
  next.load_generation = state.load_generation + 1;
  // The move assignment wipes the typed secrets of the old dialogs as they go.
  state = std::move(next);
}

std::string credential_identity(std::string_view domain, std::string_view username) {
  if (domain.empty()) return std::string(username);
  std::string out;
  out.reserve(domain.size() + 1 + username.size());
  out.append(domain).append(1, '\\').append(username);
  return out;
}

bool credential_can_submit(const CredentialDialogState& dialog) {
  if (dialog.selected_id) return true;
  return !unicode::trim(dialog.username).empty() && !dialog.password.empty();
}

Effect reduce(CatalogState& state, CatalogMessage message) {
  return std::visit(Reducer{state}, message);
}

Effect reduce_with_recents(CatalogState& state, CatalogMessage message) {
  Effect effect = reduce(state, std::move(message));
  if (const auto* load = std::get_if<effect::LoadCatalog>(&effect)) {
    auto& recents = state.recent_workspaces;
    std::erase(recents, load->alias);
    recents.insert(recents.begin(), load->alias);
    if (recents.size() > state::kMaxRecentWorkspaces) recents.resize(state::kMaxRecentWorkspaces);
  }
  return effect;
}

std::vector<effect::LoadIcon> icon_loads(const CatalogState& state) {
  std::vector<effect::LoadIcon> loads;
  for (const auto& item : state.items)
    if (item.access.icon_url && !item.icon)
      loads.push_back(effect::LoadIcon{item.access.id, state.load_generation});
  return loads;
}

}  // namespace tarnhollow::catalog
