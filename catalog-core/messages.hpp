// The inputs of the state machine: the person's intents (same names as the interface's
// actions) and the results that jobs and threads post back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "catalog-core/interface.hpp"
#include "catalog-core/state.hpp"
#include "core/api_records.hpp"
#include "core/session_reply.hpp"
#include "core/state_records.hpp"

namespace tarnhollow::catalog {

using session_launch::LaunchOutcome;

// Which logon a launch used; a typed password is never echoed back.
struct LogonUsed {
  struct Saved {
    std::string credential_id;
    std::string username;
    std::string domain;
  };
  struct Typed {
    std::string username;
    std::string domain;
  };
  std::variant<Saved, Typed> value;
};

// A list of saved credentials, the workspace's report that it has no credential store, or an
// error text.
struct CredentialList {
  struct NotConfigured {};
  std::variant<std::vector<api::credential::StoredCredential>, NotConfigured, std::string> value;
};

namespace msg {

// clang-format off
struct LoginPressed {};
struct LoginUrl { std::string url; };
struct CancelLogin {};
struct LogoutPressed {};
struct RetryPressed {};
struct SearchChanged { std::string query; };
struct WorkspaceSelected { std::string alias; };
struct ToggleFavorite { std::string id; };
struct ViewChanged { tarnhollow::View view; };
struct SectionToggled { std::string key; };
struct RefreshPressed {};
struct NotSignedIn {};
struct RestoreFailed { std::string error; };
// The end of a sign-in: no error text and the access token, or the error text. A browser
// sign-in can be cancelled while it runs, which makes its late result stale; the restore of a
// saved login cannot.
enum class SignInSource { Restore, Browser };
struct SignInFinished {
  std::optional<std::string> error;
  SecretString token{};
  SignInSource source = SignInSource::Restore;
};
struct SignedOut { std::optional<std::string> text; };
// The three load results carry the generation of the effect that asked for them.
struct ContextLoaded {
  uint64_t generation = 0;
  std::variant<std::vector<api::Workspace>, std::string> result;  // workspaces or error text
};
struct CatalogLoaded {
  uint64_t generation = 0;
  std::variant<std::vector<api::Access>, std::string> result;  // accesses or error text
};
struct FavoriteSaved { std::string id; bool requested = false; bool ok = false; };
struct IconLoaded { uint64_t generation = 0; std::string id; std::optional<Icon> icon; };
struct AccessClicked { std::string id; };
struct WarningDismissed {};
struct CredentialUsernameChanged { std::string value; };
struct CredentialDomainChanged { std::string value; };
struct CredentialPasswordChanged { SecretString value; };
struct CredentialSelected { std::optional<std::string> credential_id; };
struct CredentialStoreToggled { bool store = false; };
struct CredentialCancelled {};
struct CredentialSubmitted {};
struct DialogCredentialsLoaded { std::string access_id; CredentialList result; };
struct UseOtherCredentialRequested { std::string id; };
struct OpenFinished { std::string access_id; LogonUsed logon; LaunchOutcome outcome; uint64_t launch_seq = 0; };
struct CredentialRequested { std::string access_id; std::string username; std::string domain; };
struct CredentialLearned { std::string access_id; api::CredentialRef credential; };
struct TerminalFinished { std::optional<std::string> text; };
struct CredentialBound { std::string access_id; std::variant<api::CredentialRef, std::string> result; };
struct LinkOpened { PendingLink link; };
struct UpdateOffer { std::string version; bool mandatory = false; };
struct UpdateChecked { std::optional<UpdateOffer> offer; };
struct UpdatePressed {};
// The version the download job fetched, so that a slow download of an older version cannot
// complete a newer notice.
struct UpdateDownloaded { std::string version; std::optional<std::string> error; };
struct UpdateBlockedBySessions {};
struct PanelToggled {};
struct UserLoaded { uint64_t generation = 0; api::User user; };
struct WorkspaceSwitchOpened {};
struct WorkspaceSwitchClosed {};
struct WorkspaceQueryChanged { std::string query; };
struct DarkModeChanged { bool dark = false; };
struct PreferencesOpened {};
struct PreferencesClosed {};
struct ThemeSelected { tarnhollow::Theme theme; };
struct LanguageSelected { tarnhollow::Language language; };
struct RetinaDefaultToggled { bool enabled = false; };
struct CheckUpdatePressed {};
struct CredentialsOpened {};
struct CredentialsClosed {};
struct CredentialsRetryPressed {};
struct CredentialsLoaded { CredentialList result; };
struct ChangePasswordOpened { std::string credential_id; };
struct ChangePasswordClosed {};
struct ChangePasswordChanged { SecretString value; };
struct ChangePasswordConfirmChanged { SecretString value; };
struct ChangePasswordSubmitted {};
struct PasswordSaved { std::optional<std::string> error; };
struct RemoveCredentialRequested { std::string credential_id; };
struct RemoveCredentialCancelled {};
struct RemoveCredentialConfirmed {};
struct CredentialDeleted { std::optional<std::string> error; };
struct NewKeyOpened { KeyDialogMode mode; };
struct NewKeyClosed {};
struct NewKeyUsernameChanged { std::string value; };
struct NewKeyPrivateKeyChanged { SecretString value; };
struct NewKeyPassphraseChanged { SecretString value; };
struct NewKeySubmitted {};
struct KeySaved { std::variant<api::credential::SavedCredential, std::string> result; };
// clang-format on

}  // namespace msg

// The 73 messages, in their fixed order.
using CatalogMessage = std::variant<
    msg::LoginPressed, msg::LoginUrl, msg::CancelLogin, msg::LogoutPressed, msg::RetryPressed,
    msg::SearchChanged, msg::WorkspaceSelected, msg::ToggleFavorite, msg::ViewChanged,
    msg::SectionToggled, msg::RefreshPressed, msg::NotSignedIn, msg::RestoreFailed,
    msg::SignInFinished, msg::SignedOut, msg::ContextLoaded, msg::CatalogLoaded, msg::FavoriteSaved,
    msg::IconLoaded, msg::AccessClicked, msg::WarningDismissed, msg::CredentialUsernameChanged,
    msg::CredentialDomainChanged, msg::CredentialPasswordChanged, msg::CredentialSelected,
    msg::CredentialStoreToggled, msg::CredentialCancelled, msg::CredentialSubmitted,
    msg::DialogCredentialsLoaded, msg::UseOtherCredentialRequested, msg::OpenFinished,
    msg::CredentialRequested, msg::CredentialLearned, msg::TerminalFinished, msg::CredentialBound,
    msg::LinkOpened, msg::UpdateChecked, msg::UpdatePressed, msg::UpdateDownloaded,
    msg::UpdateBlockedBySessions, msg::PanelToggled, msg::UserLoaded, msg::WorkspaceSwitchOpened,
    msg::WorkspaceSwitchClosed, msg::WorkspaceQueryChanged, msg::DarkModeChanged,
    msg::PreferencesOpened, msg::PreferencesClosed, msg::ThemeSelected, msg::LanguageSelected,
    msg::RetinaDefaultToggled, msg::CheckUpdatePressed, msg::CredentialsOpened,
    msg::CredentialsClosed, msg::CredentialsRetryPressed, msg::CredentialsLoaded,
    msg::ChangePasswordOpened, msg::ChangePasswordClosed, msg::ChangePasswordChanged,
    msg::ChangePasswordConfirmChanged, msg::ChangePasswordSubmitted, msg::PasswordSaved,
    msg::RemoveCredentialRequested, msg::RemoveCredentialCancelled, msg::RemoveCredentialConfirmed,
    msg::CredentialDeleted, msg::NewKeyOpened, msg::NewKeyClosed, msg::NewKeyUsernameChanged,
    msg::NewKeyPrivateKeyChanged, msg::NewKeyPassphraseChanged, msg::NewKeySubmitted,
    msg::KeySaved>;

static_assert(std::variant_size_v<CatalogMessage> == 73);

}  // namespace tarnhollow::catalog
