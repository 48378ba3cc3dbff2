/*
 * Turns accesses, workspaces and saved credentials into JSON values or into aligned text. The JSON
 * builders carry the record strings unchanged, and the access and workspace arrays get their
 * elements from the matching single-record builder. The text printers pass record strings through
 * safe_text before they reach the stream, and the two tables walk the records once to size their
 * columns and again to print them. Input order is kept throughout.
 */
#include "cli/listing.hpp"

#include <algorithm>
#include <ostream>

#include "cli/display.hpp"
#include "cli/resolve.hpp"
#include "core/deep_link.hpp"

namespace tarnhollow::cli {
namespace {

json::Member member(std::string key, json::Value value) {
  return json::Member{std::move(key), std::move(value)};
}

// An absent text becomes a default-built Value, so the key stays in the object; a present but
// empty text stays a string.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

}  // namespace

json::Value access_to_json(const api::Access& a, std::string_view workspace) {
  // Stays a default-built Value when the access has no credential, so the member is still written;
  // `category` works the same way.
  json::Value credential;
  if (a.credential)
    credential =
        json::Value::object({member("id", json::Value::string(a.credential->id)),
                             member("username", json::Value::string(a.credential->username)),
                             member("domain", json::Value::string(a.credential->domain))});
  json::Value category;
  if (a.category)
    category =
        json::Value::object({member("id", json::Value::string(a.category->id)),
                             member("name", json::Value::string(a.category->name)),
                             member("position", json::Value::signed_number(a.category->position))});
  // `type` takes the api::to_text form while the table prints kind_word, so the two outputs may
  // name one type differently.
  return json::Value::object({
      member("id", json::Value::string(a.id)),
      member("name", json::Value::string(a.name)),
      member("type", json::Value::string(std::string(api::to_text(a.type)))),
      member("platform", text_or_null(a.platform)),
      member("online", json::Value::boolean(a.online)),
      member("favorite", json::Value::boolean(a.favorite)),
      member("credential", std::move(credential)),
      member("category", std::move(category)),
      member("link", text_or_null(deep_link::build(workspace, a.id))),
  });
}

json::Value accesses_to_json(const std::vector<api::Access>& accesses, std::string_view workspace) {
  json::Value::Array items;
  for (const auto& a : accesses) items.push_back(access_to_json(a, workspace));
  return json::Value::array(std::move(items));
}

json::Value workspace_to_json(const api::Workspace& w, const std::optional<std::string>& current) {
  // `current` is tested before it is dereferenced: with no current workspace, the member is false.
  return json::Value::object({
      member("alias", json::Value::string(w.alias)),
      member("name", text_or_null(w.name)),
      member("current", json::Value::boolean(current && *current == w.alias)),
  });
}

json::Value workspaces_to_json(const std::vector<api::Workspace>& workspaces,
                               const std::optional<std::string>& current) {
  json::Value::Array items;
  for (const auto& w : workspaces) items.push_back(workspace_to_json(w, current));
  return json::Value::array(std::move(items));
}

json::Value credentials_to_json(const std::vector<api::credential::StoredCredential>& credentials) {
  json::Value::Array items;
  for (const auto& c : credentials)
    items.push_back(json::Value::object({
        member("id", json::Value::string(c.id)),
        member("username", json::Value::string(c.username)),
        member("domain", json::Value::string(c.domain)),
        member("kind", json::Value::string(std::string(api::credential::to_text(c.kind)))),
        member("lastUsed", text_or_null(c.last_used_at)),
    }));
  return json::Value::array(std::move(items));
}

void print_access_table(std::ostream& out, const std::vector<api::Access>& accesses) {
  std::vector<std::string> names;
  // Both widths start at the length of the headings NOME and TIPO and only grow: names of 3 and 9
  // characters give a column of 9.
  size_t name_width = 4;
  size_t kind_width = 4;
  for (const auto& a : accesses) {
    // The width must be measured on the cleaned text that gets printed; names[i] belongs to
    // accesses[i].
    names.push_back(safe_text(a.name));
    name_width = std::max(name_width, char_count(names.back()));
    kind_width = std::max(kind_width, char_count(kind_word(a.type)));
  }
  // The three leading spaces cover the star and its gap. The status column is fixed at 12, the
  // character count of Indisponível, the longer of its two values.
  out << "   " << pad("NOME", name_width) << "  " << pad("TIPO", kind_width) << "  "
      << pad("STATUS", 12) << "  ID\n";
  for (size_t i = 0; i < accesses.size(); ++i) {
    const auto& a = accesses[i];
    out << (a.favorite ? "\u2605" : " ") << "  " << pad(names[i], name_width) << "  "
        << pad(kind_word(a.type), kind_width) << "  "
        << pad(a.online ? "Disponível" : "Indisponível", 12) << "  " << safe_text(a.id) << "\n";
  }
}

void print_workspace_lines(std::ostream& out, const std::vector<api::Workspace>& workspaces,
                           const std::optional<std::string>& current) {
  for (const auto& w : workspaces)
    out << ((current && *current == w.alias) ? "*" : " ") << " " << safe_text(w.alias) << "  "
        << safe_text(w.name.value_or("")) << "\n";
}

void print_credential_table(std::ostream& out,
                            const std::vector<api::credential::StoredCredential>& credentials) {
  // A minimum of 8 leaves room for the seven-character headings when the list is empty or its
  // values are short.
  size_t user_width = 8;
  size_t domain_width = 8;
  for (const auto& c : credentials) {
    user_width = std::max(user_width, char_count(safe_text(c.username)));
    domain_width = std::max(domain_width, char_count(safe_text(c.domain)));
  }
  out << pad("USUÁRIO", user_width) << "  " << pad("DOMÍNIO", domain_width) << "  "
      << pad("TIPO", 5) << "  " << pad("ÚLTIMO USO", 20) << "  ID\n";
  for (const auto& c : credentials) {
    // Any kind other than Password prints as chave. The id comes last and unpadded, so its length
    // cannot shift another column.
    out << pad(safe_text(c.username), user_width) << "  " << pad(safe_text(c.domain), domain_width)
        << "  " << pad(c.kind == api::credential::CredentialKind::Password ? "senha" : "chave", 5)
        << "  " << pad(c.last_used_at ? safe_text(*c.last_used_at) : "nunca", 20) << "  "
        << safe_text(c.id) << "\n";
  }
}

}  // namespace tarnhollow::cli
