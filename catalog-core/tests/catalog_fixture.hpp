// Small builders shared by the catalog state machine tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "catalog-core/reduce.hpp"
#include "catalog-core/snapshot.hpp"
#include "core/i18n.hpp"

namespace tarnhollow::catalog {

namespace effect {
// gtest prints the alternative's position, which names the effect in the fixed order, and never
// the payload, which may hold a secret. Here so that gtest finds them beside the effect types.
inline void PrintTo(const Effect& e, std::ostream* os) {
  *os << "Effect #" << e.index();
}
inline void PrintTo(const Effects& effects, std::ostream* os) {
  *os << "[";
  for (size_t i = 0; i < effects.size(); ++i) *os << (i ? ", #" : "#") << effects[i].index();
  *os << "]";
}
}  // namespace effect

namespace test {

inline std::string en(std::string_view key) {
  return i18n::t(tarnhollow::Language::En, key);
}
inline std::string en(std::string_view key, std::string_view name, std::string_view value) {
  return i18n::translate(tarnhollow::Language::En, key, {i18n::Param{name, value}});
}

inline api::Access access(std::string id, std::string name,
                          api::AccessKind kind = api::AccessKind::Desktop, bool online = true) {
  api::Access a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.type = kind;
  a.online = online;
  return a;
}

inline api::Access with_category(api::Access a, std::string id, std::string name,
                                 int64_t position) {
  a.category = api::CategoryRef{std::move(id), std::move(name), position};
  return a;
}

inline api::Access favorite(api::Access a) {
  a.favorite = true;
  return a;
}

inline api::Access with_credential(api::Access a, std::string id, std::string user,
                                   std::string domain) {
  a.credential = api::CredentialRef{std::move(id), std::move(user), std::move(domain)};
  return a;
}

inline api::Workspace workspace(std::string alias, std::optional<std::string> name = std::nullopt) {
  return api::Workspace{std::move(alias), std::move(name), true};
}

inline api::credential::StoredCredential stored(
    std::string id, std::string user, std::string domain = "",
    api::credential::CredentialKind kind = api::credential::CredentialKind::Password) {
  api::credential::StoredCredential c;
  c.id = std::move(id);
  c.username = std::move(user);
  c.domain = std::move(domain);
  c.kind = kind;
  c.created_at = "2026-01-01T00:00:00Z";
  c.updated_at = "2026-01-02T00:00:00Z";
  return c;
}

inline std::vector<CatalogItem> items_of(std::vector<api::Access> accesses) {
  std::vector<CatalogItem> out;
  for (auto& a : accesses) out.push_back(CatalogItem{std::move(a), std::nullopt});
  return out;
}

// A signed-in window showing workspace "a" of two: a desktop with a saved credential, an
// application without one, a terminal and an offline desktop.
inline CatalogState ready_state() {
  CatalogState s = initial_state(tarnhollow::Language::En);
  s.status.value = CatalogStatus::Ready{};
  s.user = api::User{"Ana Souza", "ana@example.com"};
  s.workspaces = {workspace("a", "Alpha"), workspace("b", "Beta")};
  s.current_workspace = "a";
  s.recent_workspaces = {"a"};
  s.items = items_of({with_credential(access("desk1", "Desk"), "c1", "ana", "CORP"),
                      access("app2", "Mail", api::AccessKind::App),
                      access("term3", "Shell", api::AccessKind::Terminal),
                      access("off4", "Old", api::AccessKind::Desktop, false)});
  s.launch_seq = 2;
  s.load_generation = 5;
  return s;
}

inline CatalogItem& item(CatalogState& s, std::string_view id) {
  for (auto& i : s.items) {
    if (i.access.id == id) return i;
  }
  throw std::runtime_error("no item");
}

// The effects a case expects: one effect, or a list (`nothing` for none).
struct Expected {
  Effects list;
  Expected(Effects effects) : list(std::move(effects)) {}
  template <class E, class = std::enable_if_t<std::is_constructible_v<Effect, E&&>>>
  Expected(E one) : list{Effect(std::move(one))} {}
};
inline const Effects nothing;

// One transition: the state `given` makes, the message, the change `expect` makes to a copy of
// that state to give the expected new state (nothing for an ignored message), and the effects.
struct Case {
  std::string name;
  std::function<void(CatalogState&)> given;
  CatalogMessage message;
  std::function<void(CatalogState&)> expect;
  Expected effects;
};

inline void none(CatalogState&) {}

// The names of the fields in which two states differ, for failure messages.
inline std::string state_diff(const CatalogState& a, const CatalogState& b) {
  std::string out;
#define TH_FIELD(f) \
  if (!(a.f == b.f)) out += #f " ";
  // clang-format off
  TH_FIELD(status)
  TH_FIELD(workspaces)
  TH_FIELD(current_workspace)
  TH_FIELD(recent_workspaces)
  TH_FIELD(user)
  TH_FIELD(items)
  TH_FIELD(search)
  TH_FIELD(pending_link)
  TH_FIELD(launch_seq)
  TH_FIELD(load_generation)
  TH_FIELD(preferences)
  TH_FIELD(language)
  TH_FIELD(system_language)
  TH_FIELD(dark)
  TH_FIELD(panel_open)
  TH_FIELD(prefs_open)
  TH_FIELD(workspace_query)
  TH_FIELD(notice)
  TH_FIELD(warning)
  TH_FIELD(opening_warning)
  TH_FIELD(connecting_as)
  TH_FIELD(credential_dialog)
  TH_FIELD(update_notice)
  TH_FIELD(credentials_open)
  TH_FIELD(credentials_status)
  TH_FIELD(credentials)
  TH_FIELD(change_password_dialog)
  TH_FIELD(remove_credential_confirm)
  TH_FIELD(new_key_dialog)
  // clang-format on
#undef TH_FIELD
  return out;
}

inline void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogState s = ready_state();
    c.given(s);
    CatalogState expected = s;
    c.expect(expected);
    Effects effects = reduce(s, c.message);
    EXPECT_TRUE(s == expected) << "fields differ: " << state_diff(s, expected);
    EXPECT_EQ(effects, c.effects.list);
  }
}

}  // namespace test
}  // namespace tarnhollow::catalog
