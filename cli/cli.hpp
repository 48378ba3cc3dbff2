// The parsed command line of `tarnhollow`: what the grammar hands to the entry and the dispatch.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace tarnhollow::cli {

// Each value has its own generator in cli/completion.cpp. A new one also needs a case in
// generate_completion, which otherwise returns an empty script for it.
enum class CompletionShell { Bash, Elvish, Fish, Powershell, Zsh };
enum class SkillAction { Install };

struct LoginCommand {};
struct LogoutCommand {};
struct LsCommand {
  bool json = false;
};
struct ConnectCommand {
  std::string acesso;
  std::optional<std::string> command;
  bool tty = false;
  std::optional<std::string> user;
};

struct WorkspaceLs {
  bool json = false;
};
struct WorkspaceUse {
  std::string alias;
};
using WorkspaceCommand = std::variant<WorkspaceLs, WorkspaceUse>;

struct CredentialLs {
  bool json = false;
};
// With key_file set this imports a key, and without it a password is saved. The domain is used on
// the password path and reaches the api as an empty string when absent.
struct CredentialSet {
  std::string usuario;
  std::optional<std::string> domain;
  bool password_stdin = false;
  // A path, or "-" to read the key from standard input. "-" together with passphrase_stdin is
  // refused, since the key already takes up that stream.
  std::optional<std::string> key_file;
  bool passphrase_stdin = false;
};
struct CredentialGenerate {
  std::string usuario;
};
// Last alternative of CredentialCommand, whose order has to match the name table that event() in
// cli/credential.cpp indexes.
struct CredentialRm {
  std::string id;
};
using CredentialCommand =
    std::variant<CredentialLs, CredentialSet, CredentialGenerate, CredentialRm>;

struct WorkspaceGroup {
  WorkspaceCommand command;
};
struct CredentialGroup {
  CredentialCommand command;
};
struct SkillCommand {
  std::optional<SkillAction> action;
};
struct CompletionCommand {
  CompletionShell shell = CompletionShell::Bash;
};
struct AddToUserPathCommand {};
struct RemoveFromUserPathCommand {};

using CliCommand = std::variant<LoginCommand, LogoutCommand, LsCommand, ConnectCommand,
                                WorkspaceGroup, CredentialGroup, SkillCommand, CompletionCommand,
                                AddToUserPathCommand, RemoveFromUserPathCommand>;

struct Cli {
  std::optional<std::string> workspace;
  std::string api_url;
  std::string issuer;
  CliCommand command;
};

// The name of the command as the log and the help call it ("workspace ls", "credential set"...).
std::string command_name(const CliCommand& command);

}  // namespace tarnhollow::cli
