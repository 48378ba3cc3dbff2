/*
 * Builds and reads access links under one rule: build assembles the text and then runs it through
 * parse, so a link it returns is one that parse accepts. agents_page applies the same identifier
 * check to the workspace before placing it in a web address.
 */
#include "core/deep_link.hpp"

#include "base/text.hpp"

namespace tarnhollow::deep_link {

namespace {

// With the identifier rule a link needs no escaping and ends right after the id.
bool valid_id(std::string_view s) {
  return text::is_identifier(s);
}

}  // namespace

std::optional<Parsed> parse(std::string_view link) {
  if (link.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = link.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view workspace = rest.substr(0, slash);
  // The split is at the first slash: "team/pc1" gives "team" and "pc1". Whatever follows it,
  // further slashes included, must pass as the id.
  std::string_view id = rest.substr(slash + 1);
  if (!valid_id(workspace) || !valid_id(id)) return std::nullopt;
  return Parsed{std::string(workspace), std::string(id)};
}

std::optional<std::string> build(std::string_view workspace, std::string_view id) {
  std::string link;
  link.reserve(kPrefix.size() + workspace.size() + 1 + id.size());
  link.append(kPrefix).append(workspace).append("/").append(id);
  if (!parse(link)) return std::nullopt;
  return link;
}

std::optional<std::string> agents_page(std::string_view web_base, std::string_view workspace,
                                       bool english) {
  if (!valid_id(workspace)) return std::nullopt;
  while (!web_base.empty() && web_base.back() == '/') web_base.remove_suffix(1);
  std::string out(web_base);
  if (english) out += "/en";
  out.append("/w/").append(workspace).append("/app#agentes");
  return out;
}

}  // namespace tarnhollow::deep_link
