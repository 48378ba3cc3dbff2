// The listings of the command line: the access table, the workspace lines, the saved
// credential table, and their one-line JSON documents.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/api_records.hpp"

namespace tarnhollow::cli {

json::Value access_to_json(const api::Access& access, std::string_view workspace);
json::Value accesses_to_json(const std::vector<api::Access>& accesses, std::string_view workspace);
json::Value workspace_to_json(const api::Workspace& workspace,
                              const std::optional<std::string>& current);
json::Value workspaces_to_json(const std::vector<api::Workspace>& workspaces,
                               const std::optional<std::string>& current);
json::Value credentials_to_json(const std::vector<api::credential::StoredCredential>& credentials);

// Star, name, kind, status and id, columns sized by characters.
void print_access_table(std::ostream& out, const std::vector<api::Access>& accesses);
// "* alias  name" per workspace, the current one marked.
void print_workspace_lines(std::ostream& out, const std::vector<api::Workspace>& workspaces,
                           const std::optional<std::string>& current);
void print_credential_table(std::ostream& out,
                            const std::vector<api::credential::StoredCredential>& credentials);

}  // namespace tarnhollow::cli
