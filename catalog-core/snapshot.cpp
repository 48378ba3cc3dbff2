#include "catalog-core/snapshot.hpp"

#include <algorithm>
#include <unordered_map>

#include "catalog-core/reduce.hpp"
#include "catalog-core/unicode.hpp"
#include "core/i18n.hpp"
#include "core/version.hpp"

namespace tarnhollow::catalog {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Language to_interface(tarnhollow::Language l) {
  switch (l) {
    case tarnhollow::Language::System:
      return Language::System;
    case tarnhollow::Language::Pt:
      return Language::Pt;
    case tarnhollow::Language::En:
      return Language::En;
  }
  return Language::Pt;
}

Theme to_interface(tarnhollow::Theme t) {
  switch (t) {
    case tarnhollow::Theme::System:
      return Theme::System;
    case tarnhollow::Theme::Light:
      return Theme::Light;
    case tarnhollow::Theme::Dark:
      return Theme::Dark;
  }
  return Theme::System;
}

View to_interface(tarnhollow::View v) {
  switch (v) {
    case tarnhollow::View::Grid:
      return View::Grid;
    case tarnhollow::View::List:
      return View::List;
  }
  return View::Grid;
}

ConnectionKind to_interface(api::AccessKind k) {
  switch (k) {
    case api::AccessKind::Desktop:
      return ConnectionKind::Desktop;
    case api::AccessKind::App:
      return ConnectionKind::App;
    case api::AccessKind::Terminal:
      return ConnectionKind::Terminal;
  }
  return ConnectionKind::Desktop;
}

CredentialKind to_interface(api::credential::CredentialKind k) {
  return k == api::credential::CredentialKind::Key ? CredentialKind::Key : CredentialKind::Password;
}

std::optional<CredentialOrigin> to_interface(std::optional<api::credential::CredentialOrigin> o) {
  if (!o) return std::nullopt;
  return *o == api::credential::CredentialOrigin::Generated ? CredentialOrigin::Generated
                                                            : CredentialOrigin::Imported;
}

StoredCredential to_interface(const api::credential::StoredCredential& c) {
  return StoredCredential{
      c.id,         c.username,    c.domain,     to_interface(c.kind), to_interface(c.origin),
      c.public_key, c.fingerprint, c.created_at, c.updated_at,         c.last_used_at};
}

std::vector<StoredCredential> to_interface(
    const std::vector<api::credential::StoredCredential>& list) {
  std::vector<StoredCredential> out;
  out.reserve(list.size());
  for (const auto& c : list) out.push_back(to_interface(c));
  return out;
}

SavedCredential to_interface(const api::credential::SavedCredential& c) {
  return SavedCredential{
      c.id,         c.username,   c.domain, to_interface(c.kind), to_interface(c.origin),
      c.public_key, c.fingerprint};
}

Status to_interface(const CatalogStatus& s) {
  return std::visit(
      Overloaded{
          [](const CatalogStatus::LoggedOut&) -> Status { return status::LoggedOut{}; },
          [](const CatalogStatus::LoggingIn& l) -> Status { return status::LoggingIn{l.url}; },
          [](const CatalogStatus::Loading&) -> Status { return status::Loading{}; },
          [](const CatalogStatus::Ready&) -> Status { return status::Ready{}; },
          [](const CatalogStatus::Error& e) -> Status { return status::Error{e.message}; }},
      s.value);
}

AccessItem access_item(const CatalogItem& item) {
  return AccessItem{item.access.id,     item.access.name,     to_interface(item.access.type),
                    item.access.online, item.access.favorite, item.icon};
}

const api::Workspace* find_workspace(const CatalogState& s, std::string_view alias) {
  for (const auto& w : s.workspaces) {
    if (w.alias == alias) return &w;
  }
  return nullptr;
}

WorkspaceItem workspace_item(const api::Workspace& w) {
  return {w.alias, workspace_label(w)};
}

void workspace_switcher(const CatalogState& s, Snapshot& out) {
  const std::string wq =
      unicode::to_lower(unicode::trim(s.workspace_query ? *s.workspace_query : std::string()));
  if (wq.empty()) {
    for (const auto& alias : s.recent_workspaces) {
      if (out.switch_recent.size() == 3) break;
      if (const api::Workspace* w = find_workspace(s, alias)) {
        out.switch_recent.push_back(workspace_item(*w));
      }
    }
  }
  struct Match {
    std::string key;
    const api::Workspace* workspace;
  };
  std::vector<Match> matches;
  for (const auto& w : s.workspaces) {
    std::string label = workspace_label(w);
    if (!wq.empty() && unicode::to_lower(label).find(wq) == std::string::npos &&
        unicode::to_lower(w.alias).find(wq) == std::string::npos) {
      continue;
    }
    matches.push_back({unicode::search_fold(label), &w});
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.key < b.key; });
  out.switch_results.reserve(matches.size());
  for (const auto& m : matches) out.switch_results.push_back(workspace_item(*m.workspace));
}

CredentialDialog credential_dialog(const CatalogState& s, const CredentialDialogState& d) {
  CredentialDialog out;
  out.access_id = d.access_id;
  if (d.stored) out.stored = to_interface(*d.stored);
  out.store_available = d.store_available;
  out.selected_id = d.selected_id;
  out.username = d.username;
  out.domain = d.domain;
  out.password = d.password;
  out.store = d.store;
  out.store_label = i18n::t(
      s.language, d.update_stored ? "dialogs.credential.updateStored" : "dialogs.credential.store");
  out.error = d.error;
  out.can_submit = credential_can_submit(d);
  return out;
}

}  // namespace

std::string workspace_label(const api::Workspace& workspace) {
  return workspace.name ? *workspace.name : workspace.alias;
}

std::string user_initials(std::string_view name, std::string_view email) {
  std::vector<std::string_view> pieces = unicode::split(name);
  std::string out;
  if (pieces.empty()) return unicode::upper_first(email);
  out = unicode::upper_first(pieces.front());
  if (pieces.size() > 1) out += unicode::upper_first(pieces.back());
  return out;
}

std::vector<SectionSnapshot> catalog_sections(const CatalogState& state) {
  const std::string q = unicode::search_fold(state.search);

  std::vector<const CatalogItem*> matching;
  matching.reserve(state.items.size());
  for (const auto& item : state.items) {
    if (q.empty() || unicode::search_fold(item.access.name).find(q) != std::string::npos) {
      matching.push_back(&item);
    }
  }
  std::stable_sort(
      matching.begin(), matching.end(),
      [](const CatalogItem* a, const CatalogItem* b) { return a->access.name < b->access.name; });

  // One category reference per categorised item, ordered by position then id; a run of
  // equal ids keeps its first reference. Equal ids separated by another category's position
  // stay apart and give two sections with the same key.
  std::vector<const api::CategoryRef*> refs;
  std::unordered_map<std::string_view, std::vector<const CatalogItem*>> by_category;
  std::vector<const CatalogItem*> favorites;
  std::vector<const CatalogItem*> others;
  for (const CatalogItem* item : matching) {
    if (item->access.favorite) favorites.push_back(item);
    if (const auto& c = item->access.category) {
      refs.push_back(&*c);
      by_category[c->id].push_back(item);
    } else {
      others.push_back(item);
    }
  }
  std::stable_sort(refs.begin(), refs.end(),
                   [](const api::CategoryRef* a, const api::CategoryRef* b) {
                     if (a->position != b->position) return a->position < b->position;
                     return a->id < b->id;
                   });
  refs.erase(std::unique(refs.begin(), refs.end(),
                         [](const api::CategoryRef* a, const api::CategoryRef* b) {
                           return a->id == b->id;
                         }),
             refs.end());

  struct Planned {
    std::string key;
    std::optional<std::string> title_key;  // looked up in the tables
    const std::string* title = nullptr;    // a category's own name
    const std::vector<const CatalogItem*>* items;
  };
  std::vector<Planned> plan;
  if (!favorites.empty())
    plan.push_back({"favorites", "catalog.sections.favorites", nullptr, &favorites});
  for (const api::CategoryRef* ref : refs) {
    plan.push_back({"category:" + ref->id, std::nullopt, &ref->name, &by_category[ref->id]});
  }
  if (!others.empty()) plan.push_back({"others", "catalog.sections.others", nullptr, &others});

  const bool multiple = plan.size() > 1;
  const auto& collapsed_keys = state.preferences.collapsed_sections;
  std::vector<SectionSnapshot> sections;
  sections.reserve(plan.size());
  for (auto& p : plan) {
    SectionSnapshot section;
    if (multiple) {
      section.title = p.title ? *p.title : i18n::t(state.language, *p.title_key);
      section.collapsed = q.empty() && std::find(collapsed_keys.begin(), collapsed_keys.end(),
                                                 p.key) != collapsed_keys.end();
    }
    section.key = std::move(p.key);
    section.items.reserve(p.items->size());
    for (const CatalogItem* item : *p.items) section.items.push_back(access_item(*item));
    sections.push_back(std::move(section));
  }
  return sections;
}

Snapshot build_snapshot(const CatalogState& s) {
  Snapshot out;
  out.status = to_interface(s.status);
  out.search = s.search;
  out.sections = catalog_sections(s);
  out.empty = out.sections.empty();
  if (s.current_workspace) {
    const api::Workspace* w = find_workspace(s, *s.current_workspace);
    out.current_workspace =
        WorkspaceItem{*s.current_workspace, w ? workspace_label(*w) : *s.current_workspace};
  }
  workspace_switcher(s, out);
  out.workspace_query = s.workspace_query;
  out.notice = s.notice;
  out.warning = s.warning;
  if (s.credential_dialog) out.credential_dialog = credential_dialog(s, *s.credential_dialog);
  out.connecting_as = s.connecting_as;
  out.update_notice = s.update_notice;
  out.panel_open = s.panel_open;
  out.prefs_open = s.prefs_open;
  out.user = User{s.user.name, s.user.email};
  out.initials = user_initials(s.user.name, s.user.email);
  switch (s.preferences.theme) {
    case tarnhollow::Theme::Dark:
      out.dark = true;
      break;
    case tarnhollow::Theme::Light:
      out.dark = false;
      break;
    case tarnhollow::Theme::System:
      out.dark = s.dark;
      break;
  }
  out.preferences = Preferences{to_interface(s.preferences.theme),
                                to_interface(s.preferences.language), s.preferences.retina_default,
                                to_interface(s.preferences.view), s.preferences.collapsed_sections};
  out.language = to_interface(s.language);
  out.version = kVersion;
  out.credentials_open = s.credentials_open;
  out.credentials_status = s.credentials_status;
  out.credentials = to_interface(s.credentials);
  if (const auto& d = s.change_password_dialog) {
    out.change_password_dialog =
        ChangePasswordDialog{d->credential_id, d->username, d->domain,    d->password,
                             d->confirm,       d->mismatch, d->submitting};
  }
  if (s.remove_credential_confirm) {
    out.remove_credential_confirm = to_interface(*s.remove_credential_confirm);
  }
  if (const auto& d = s.new_key_dialog) {
    NewKeyDialog k;
    k.mode = d->mode;
    k.username = d->username;
    k.private_key = d->private_key;
    k.passphrase = d->passphrase;
    k.submitting = d->submitting;
    if (d->result) k.result = to_interface(*d->result);
    out.new_key_dialog = std::move(k);
  }
  return out;
}

}  // namespace tarnhollow::catalog
