// The work the state machine asks for: a message answers with a list of effects, run in order
// (most answer with none or one). "workspace" payloads are the current workspace alias, or the
// empty text when there is none.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "core/state_records.hpp"

namespace tarnhollow::catalog {

namespace effect {

// clang-format off
struct StartLogin { bool operator==(const StartLogin&) const = default; };
struct Logout { bool operator==(const Logout&) const = default; };
struct RestoreSession { bool operator==(const RestoreSession&) const = default; };
// The access token of a sign-in the state machine accepted: the one the service calls use from
// now on. A sign-in it drops (finished after a cancel) never reaches the service calls.
struct UseAccessToken {
  SecretString token;
  bool operator==(const UseAccessToken&) const = default;
};
// The two loads carry their generation; their results echo it (UserLoaded, ContextLoaded,
// CatalogLoaded).
struct LoadContext {
  uint64_t generation = 0;
  bool operator==(const LoadContext&) const = default;
};
struct LoadCatalog {
  std::string alias;
  uint64_t generation = 0;
  bool operator==(const LoadCatalog&) const = default;
};
struct SetFavorite {
  std::string id;
  bool favorite = false;
  bool operator==(const SetFavorite&) const = default;
};
// Icon loads carry the generation of the catalog they belong to; IconLoaded echoes it.
struct LoadIcon {
  std::string id;
  uint64_t generation = 0;
  bool operator==(const LoadIcon&) const = default;
};
struct OpenWithSavedCredential {
  std::string access_id;
  std::string workspace;
  std::string credential_id;
  std::string username;
  std::string domain;
  uint64_t launch_seq = 0;
  bool operator==(const OpenWithSavedCredential&) const = default;
};
struct OpenWithTypedCredential {
  std::string access_id;
  std::string workspace;
  std::string username;
  std::string domain;
  SecretString password;
  uint64_t launch_seq = 0;
  bool store = false;
  bool operator==(const OpenWithTypedCredential&) const = default;
};
struct OpenTerminal {
  std::string access_id;
  std::string workspace;
  std::string name;  // the access's name, the console window's title
  bool operator==(const OpenTerminal&) const = default;
};
struct LoadDialogCredentials {
  std::string access_id;
  std::string workspace;
  bool operator==(const LoadDialogCredentials&) const = default;
};
struct BindCredential {
  std::string workspace;
  std::string access_id;
  std::string credential_id;
  std::string username;
  std::string domain;
  bool operator==(const BindCredential&) const = default;
};
// The version of the notice being downloaded; the job reports the version it fetched.
struct DownloadUpdate {
  std::string version;
  bool operator==(const DownloadUpdate&) const = default;
};
struct ApplyUpdate { bool operator==(const ApplyUpdate&) const = default; };
struct FocusWorkspaceSearch { bool operator==(const FocusWorkspaceSearch&) const = default; };
struct SavePreferences {
  state::Preferences preferences;
  bool operator==(const SavePreferences&) const = default;
};
struct CheckUpdate { bool operator==(const CheckUpdate&) const = default; };
struct LoadCredentials {
  std::string workspace;
  bool operator==(const LoadCredentials&) const = default;
};
struct SavePassword {
  std::string workspace;
  std::string username;
  std::string domain;
  SecretString password;
  bool operator==(const SavePassword&) const = default;
};
struct ImportKey {
  std::string workspace;
  std::string username;
  SecretString private_key;
  SecretString passphrase;
  bool operator==(const ImportKey&) const = default;
};
struct GenerateKey {
  std::string workspace;
  std::string username;
  bool operator==(const GenerateKey&) const = default;
};
struct DeleteCredential {
  std::string workspace;
  std::string credential_id;
  bool operator==(const DeleteCredential&) const = default;
};
// clang-format on

}  // namespace effect

// The 23 effects, in their fixed order.
using Effect =
    std::variant<effect::StartLogin, effect::Logout, effect::RestoreSession, effect::UseAccessToken,
                 effect::LoadContext, effect::LoadCatalog, effect::SetFavorite, effect::LoadIcon,
                 effect::OpenWithSavedCredential, effect::OpenWithTypedCredential,
                 effect::OpenTerminal, effect::LoadDialogCredentials, effect::BindCredential,
                 effect::DownloadUpdate, effect::ApplyUpdate, effect::FocusWorkspaceSearch,
                 effect::SavePreferences, effect::CheckUpdate, effect::LoadCredentials,
                 effect::SavePassword, effect::ImportKey, effect::GenerateKey,
                 effect::DeleteCredential>;

static_assert(std::variant_size_v<Effect> == 23);

// The effects of one message, in the order they are to run.
using Effects = std::vector<Effect>;

}  // namespace tarnhollow::catalog
