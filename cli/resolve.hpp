// Turning the loose names of the command line into one workspace alias, one catalog entry or
// one saved credential: the option, state.json or the only workspace; an id, a name, a part
// of a name or an access link; a user name with or without a domain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "cli/prompt.hpp"
#include "core/api_records.hpp"
#include "core/config.hpp"
#include "core/deep_link.hpp"

namespace tarnhollow::cli {

// The endpoint configuration with the access token obtained for this command.
struct RequestContext {
  Config config;
  SecretString token;
};

// "área de trabalho", "aplicação" or "terminal".
std::string_view kind_word(api::AccessKind kind);

// "name (kind word, id id)", with the service's texts made safe for the terminal.
std::string entry_label(const api::Access& access);

Result<std::vector<api::Workspace>> fetch_workspaces(const RequestContext& context);

// The option, else the saved workspace, else the user's only workspace.
Result<std::string> require_workspace(const std::optional<std::string>& option,
                                      const RequestContext& context);

// None when the text is not meant as a link; a link that does not parse is an error.
Result<std::optional<deep_link::Parsed>> parse_access_link(std::string_view text);

Result<std::string> workspace_from_link(const deep_link::Parsed& link,
                                        const RequestContext& context);
Result<api::Access> access_from_link(const deep_link::Parsed& link,
                                     const std::vector<api::Access>& entries);

struct AccessMatch {
  enum class Kind { One, Many, NoMatch };
  Kind kind = Kind::NoMatch;
  std::vector<const api::Access*> entries;  // in catalog order
};

// By exact id, then exact name without regard to case, then part of the name.
AccessMatch find_access(const std::vector<api::Access>& entries, std::string_view text);

// `find_access`; several matches are offered as a list when standard input is a terminal.
Result<api::Access> resolve_access(const std::vector<api::Access>& entries, std::string_view text,
                                   bool stdin_is_terminal, const prompt::Terminal& terminal);

// Only the exact id or the one exact name: no question may be asked.
Result<api::Access> resolve_access_strict(const std::vector<api::Access>& entries,
                                          std::string_view text);

// The one saved credential that the `-l` value ("user" or "DOMAIN\user") names.
Result<api::CredentialRef> choose_user_credential(std::string_view value,
                                                  const RequestContext& context,
                                                  std::string_view workspace);

}  // namespace tarnhollow::cli
