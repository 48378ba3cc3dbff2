/*
 * Turns what was typed on the command line into one workspace alias, one catalog entry or one
 * saved credential. A caller settles the workspace first, fetches its catalog, and then passes the
 * entries to a lookup by link, by loose text or by exact text. Lookups over entries use only the
 * vector they are given, while the workspace and credential choices also call the service with the
 * caller's configuration and token. Outcomes that do not lead to one result become errors whose
 * text tells the person what to type next.
 */
#include "cli/resolve.hpp"

#include <fmt/format.h>

#include "cli/display.hpp"
#include "cli/grammar.hpp"
#include "core/api.hpp"
#include "core/api/credential.hpp"
#include "core/state.hpp"

namespace tarnhollow::cli {

// The words are placed inside Portuguese sentences and list labels, so a change here shows up in
// the error messages too.
std::string_view kind_word(api::AccessKind kind) {
  switch (kind) {
    case api::AccessKind::Desktop:
      return "área de trabalho";
    case api::AccessKind::App:
      return "aplicação";
    case api::AccessKind::Terminal:
      return "terminal";
  }
  // Reached only by a value outside the three enumerators; it keeps the function returning a valid
  // text.
  return "terminal";
}

// A terminal access named "Build" with id "t1" reads "Build (terminal, id t1)". The id keeps
// entries with equal names apart in a list.
std::string entry_label(const api::Access& access) {
  return fmt::format("{} ({}, id {})", safe_text(access.name), kind_word(access.type),
                     safe_text(access.id));
}

// The workspaces are part of the larger context record, so the whole record is fetched and the
// list is moved out of the local copy.
Result<std::vector<api::Workspace>> fetch_workspaces(const RequestContext& context) {
  TH_TRY(api::Ctx ctx, api::fetch_context(context.config, context.token));
  return std::move(ctx.organizations);
}

Result<std::string> require_workspace(const std::optional<std::string>& option,
                                      const RequestContext& context) {
  TH_TRY(std::optional<std::string> saved, state::load_workspace());
  if (option) return *option;
  if (saved) return *saved;
  // The service is asked only when neither the option nor the saved state gives an alias. Those
  // two are returned as they stand, without a check against the user's workspaces.
  TH_TRY(auto workspaces, fetch_workspaces(context));
  if (workspaces.size() == 1) return workspaces.front().alias;
  if (workspaces.empty())
    return fail(
        "Você não tem workspace no Tarn Hollow. Peça acesso a quem administra a sua organização.");
  return fail(
      "Escolha o workspace com `tarnhollow workspace use <alias>` (veja `tarnhollow workspace "
      "ls`).");
}

Result<std::optional<deep_link::Parsed>> parse_access_link(std::string_view text) {
  constexpr std::string_view kScheme = "tarnhollow://";
  if (text.size() < kScheme.size() || text.substr(0, kScheme.size()) != kScheme)
    return std::optional<deep_link::Parsed>();
  auto parsed = deep_link::parse(text);
  if (!parsed)
    return fail("Link do acesso inválido. O formato é tarnhollow://connect/<workspace>/<id>.");
  return parsed;
}

// Looks the link's alias up in the user's own workspaces, so a link to another workspace fails
// here, before its catalog is requested.
Result<std::string> workspace_from_link(const deep_link::Parsed& link,
                                        const RequestContext& context) {
  TH_TRY(auto workspaces, fetch_workspaces(context));
  for (const auto& w : workspaces)
    if (w.alias == link.workspace) return w.alias;
  return fail(fmt::format(
      "Você não tem acesso ao workspace \"{}\" do link. Veja `tarnhollow workspace ls`.",
      link.workspace));
}

// Compares only the id, so `entries` must be the catalog of the link's workspace. The entry is
// returned as a copy.
Result<api::Access> access_from_link(const deep_link::Parsed& link,
                                     const std::vector<api::Access>& entries) {
  for (const auto& a : entries)
    if (a.id == link.id) return a;
  return fail(fmt::format("O acesso do link não existe no workspace \"{}\".", link.workspace));
}

// The match holds pointers into `entries`, so the vector must outlive it and stay unmodified. With
// "Web" and "Web 2" in the catalog and no such ids, "web" gives only "Web" by its full name, while
// "we" gives Many with both.
AccessMatch find_access(const std::vector<api::Access>& entries, std::string_view text) {
  for (const auto& a : entries)
    if (a.id == text) return {AccessMatch::Kind::One, {&a}};
  const std::string wanted = lower_text(text);
  // Runs parallel to `entries`: `names[i]` is the lowered name of `entries[i]`, computed once for
  // the two passes below.
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& a : entries) names.push_back(lower_text(a.name));
  for (size_t i = 0; i < entries.size(); ++i)
    if (names[i] == wanted) return {AccessMatch::Kind::One, {&entries[i]}};
  AccessMatch match;
  for (size_t i = 0; i < entries.size(); ++i)
    if (names[i].find(wanted) != std::string::npos) match.entries.push_back(&entries[i]);
  match.kind = match.entries.empty()       ? AccessMatch::Kind::NoMatch
               : match.entries.size() == 1 ? AccessMatch::Kind::One
                                           : AccessMatch::Kind::Many;
  return match;
}

// Copies the entry out of the match, so the result does not depend on the catalog vector
// afterwards.
Result<api::Access> resolve_access(const std::vector<api::Access>& entries, std::string_view text,
                                   bool stdin_is_terminal, const prompt::Terminal& terminal) {
  AccessMatch match = find_access(entries, text);
  if (match.kind == AccessMatch::Kind::One) return *match.entries.front();
  if (match.kind == AccessMatch::Kind::NoMatch)
    return fail(fmt::format("Nenhum acesso corresponde a \"{}\".", text));
  // Labels keep the order of `match.entries`, which lets the index picked in the list select the
  // entry directly.
  std::vector<std::string> labels;
  for (const auto* a : match.entries) labels.push_back(entry_label(*a));
  if (stdin_is_terminal) {
    TH_TRY(size_t chosen,
           prompt::select(terminal, fmt::format("Mais de um acesso corresponde a \"{}\"", text),
                          labels));
    return *match.entries[chosen];
  }
  // Without a terminal on standard input nobody can be asked, so the candidates go into the error,
  // one per line with their ids.
  std::string lines;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) lines += "\n";
    lines += "  " + labels[i];
  }
  return fail(fmt::format(
      "Mais de um acesso corresponde a \"{}\":\n{}\nUse o nome completo ou o id.", text, lines));
}

Result<api::Access> resolve_access_strict(const std::vector<api::Access>& entries,
                                          std::string_view text) {
  for (const auto& a : entries)
    if (a.id == text) return a;
  const std::string wanted = lower_text(text);
  // Gathers the equal names instead of stopping at the first, so that a name shared by two entries
  // is refused rather than guessed. A part of a name is not accepted: "we" does not find "Web".
  std::vector<const api::Access*> same;
  for (const auto& a : entries)
    if (lower_text(a.name) == wanted) same.push_back(&a);
  if (same.size() == 1) return *same.front();
  if (same.empty())
    return fail(fmt::format(
        "Nenhum acesso tem o id ou o nome exato \"{}\". Com -c, use o id, o nome exato ou o link "
        "do acesso (veja `tarnhollow ls --json`).",
        text));
  return fail(fmt::format(
      "Mais de um acesso se chama \"{}\". Com -c, use o id ou o link do acesso.", text));
}

Result<api::CredentialRef> choose_user_credential(std::string_view value,
                                                  const RequestContext& context,
                                                  std::string_view workspace) {
  std::string_view user = value;
  std::optional<std::string_view> domain;
  // Splits at the first backslash: "CORP\ana" gives domain "CORP" and user "ana". Without one the
  // domain stays unset, which differs from the empty domain of "\ana".
  if (auto slash = value.find('\\'); slash != std::string_view::npos) {
    domain = value.substr(0, slash);
    user = value.substr(slash + 1);
  }
  TH_TRY(auto listed, api::credential::list_credentials(context.config, context.token, workspace));
  std::vector<const api::credential::StoredCredential*> matches;
  for (const auto& c : listed.items)
    if (credential_matches_user(c, user, domain)) matches.push_back(&c);
  if (matches.size() == 1)
    return api::CredentialRef{matches[0]->id, matches[0]->username, matches[0]->domain};
  if (matches.empty())
    return fail(fmt::format(
        "Nenhuma credencial guardada para \"{}\" neste workspace: guarde uma com `tarnhollow "
        "credential set`.",
        value));
  // Lists the candidates in the form the option accepts, such as "CORP\ana, ana", with the domain
  // left out when it is empty.
  std::string names;
  for (const auto* c : matches) {
    if (!names.empty()) names += ", ";
    names += c->domain.empty() ? safe_text(c->username)
                               : safe_text(c->domain) + "\\" + safe_text(c->username);
  }
  return fail(
      fmt::format("Há mais de uma credencial guardada para \"{}\": use `-l DOMÍNIO\\usuário` ({}).",
                  value, names));
}

}  // namespace tarnhollow::cli
