// The values that cross the catalog library's C interface: the snapshot and its parts (built by
// the catalog core, catalog-core/interface.hpp), and here what only the interface carries: the
// person's intents (`Action`), the events the application handles by itself (`ShellEvent`) and
// the declared error of `install_to_path`.
//
// Field order is the wire order and enumerator order is the variant order (the wire number is
// the position counted from 1): reorder nothing here without changing the wire format.
// What the person types (passwords, a pasted private key, its passphrase) sits in wiping
// buffers; these types have no text form on purpose and must never be logged.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/secret.hpp"
#include "catalog-core/interface.hpp"

namespace tarnhollow::catalog {

// What the application does by itself, outside the snapshot.
enum class ShellEvent {
  FocusWorkspaceSearch,  // the workspace switcher has just opened: focus its search field
  Quit,                  // close so that the downloaded update can be applied on the way out
};

// Declared error of `install_to_path`: one variant, `Failed`, with a text ready to show.
struct InstallError {
  enum class Kind { Failed };
  Kind kind = Kind::Failed;
  std::string message;
  bool operator==(const InstallError&) const = default;
};

// ---- The person's intents ----

namespace action {
// clang-format off
struct LoginPressed { bool operator==(const LoginPressed&) const = default; };
struct CancelLogin { bool operator==(const CancelLogin&) const = default; };
struct LogoutPressed { bool operator==(const LogoutPressed&) const = default; };
struct RetryPressed { bool operator==(const RetryPressed&) const = default; };
struct SearchChanged { std::string query; bool operator==(const SearchChanged&) const = default; };
struct WorkspaceSelected { std::string alias; bool operator==(const WorkspaceSelected&) const = default; };
struct ToggleFavorite { std::string id; bool operator==(const ToggleFavorite&) const = default; };
struct ViewChanged { View view = View::Grid; bool operator==(const ViewChanged&) const = default; };
struct SectionToggled { std::string key; bool operator==(const SectionToggled&) const = default; };
struct RefreshPressed { bool operator==(const RefreshPressed&) const = default; };
struct AccessClicked { std::string id; bool operator==(const AccessClicked&) const = default; };
struct WarningDismissed { bool operator==(const WarningDismissed&) const = default; };
struct CredentialUsernameChanged { std::string value; bool operator==(const CredentialUsernameChanged&) const = default; };
struct CredentialDomainChanged { std::string value; bool operator==(const CredentialDomainChanged&) const = default; };
struct CredentialPasswordChanged { SecretString value; bool operator==(const CredentialPasswordChanged&) const = default; };
struct CredentialSelected { std::optional<std::string> credential_id; bool operator==(const CredentialSelected&) const = default; };
struct CredentialStoreToggled { bool store = false; bool operator==(const CredentialStoreToggled&) const = default; };
struct CredentialCancelled { bool operator==(const CredentialCancelled&) const = default; };
struct CredentialSubmitted { bool operator==(const CredentialSubmitted&) const = default; };
struct UseOtherCredentialRequested { std::string id; bool operator==(const UseOtherCredentialRequested&) const = default; };
struct LinkOpened { std::string url; bool operator==(const LinkOpened&) const = default; };
struct UpdatePressed { bool operator==(const UpdatePressed&) const = default; };
struct CheckUpdatePressed { bool operator==(const CheckUpdatePressed&) const = default; };
struct PanelToggled { bool operator==(const PanelToggled&) const = default; };
struct WorkspaceSwitchOpened { bool operator==(const WorkspaceSwitchOpened&) const = default; };
struct WorkspaceSwitchClosed { bool operator==(const WorkspaceSwitchClosed&) const = default; };
struct WorkspaceQueryChanged { std::string query; bool operator==(const WorkspaceQueryChanged&) const = default; };
struct DarkModeChanged { bool dark = false; bool operator==(const DarkModeChanged&) const = default; };
struct PreferencesOpened { bool operator==(const PreferencesOpened&) const = default; };
struct PreferencesClosed { bool operator==(const PreferencesClosed&) const = default; };
struct ThemeSelected { Theme theme = Theme::System; bool operator==(const ThemeSelected&) const = default; };
struct LanguageSelected { Language language = Language::System; bool operator==(const LanguageSelected&) const = default; };
struct RetinaDefaultToggled { bool enabled = false; bool operator==(const RetinaDefaultToggled&) const = default; };
struct CredentialsOpened { bool operator==(const CredentialsOpened&) const = default; };
struct CredentialsClosed { bool operator==(const CredentialsClosed&) const = default; };
struct CredentialsRetryPressed { bool operator==(const CredentialsRetryPressed&) const = default; };
struct ChangePasswordOpened { std::string credential_id; bool operator==(const ChangePasswordOpened&) const = default; };
struct ChangePasswordClosed { bool operator==(const ChangePasswordClosed&) const = default; };
struct ChangePasswordChanged { SecretString value; bool operator==(const ChangePasswordChanged&) const = default; };
struct ChangePasswordConfirmChanged { SecretString value; bool operator==(const ChangePasswordConfirmChanged&) const = default; };
struct ChangePasswordSubmitted { bool operator==(const ChangePasswordSubmitted&) const = default; };
struct RemoveCredentialRequested { std::string credential_id; bool operator==(const RemoveCredentialRequested&) const = default; };
struct RemoveCredentialCancelled { bool operator==(const RemoveCredentialCancelled&) const = default; };
struct RemoveCredentialConfirmed { bool operator==(const RemoveCredentialConfirmed&) const = default; };
struct NewKeyOpened { KeyDialogMode mode = KeyDialogMode::Paste; bool operator==(const NewKeyOpened&) const = default; };
struct NewKeyClosed { bool operator==(const NewKeyClosed&) const = default; };
struct NewKeyUsernameChanged { std::string value; bool operator==(const NewKeyUsernameChanged&) const = default; };
struct NewKeyPrivateKeyChanged { SecretString value; bool operator==(const NewKeyPrivateKeyChanged&) const = default; };
struct NewKeyPassphraseChanged { SecretString value; bool operator==(const NewKeyPassphraseChanged&) const = default; };
struct NewKeySubmitted { bool operator==(const NewKeySubmitted&) const = default; };
// clang-format on
}  // namespace action

// One intent of the person; alternative i travels as variant number i + 1.
using Action = std::variant<
    action::LoginPressed, action::CancelLogin, action::LogoutPressed, action::RetryPressed,
    action::SearchChanged, action::WorkspaceSelected, action::ToggleFavorite, action::ViewChanged,
    action::SectionToggled, action::RefreshPressed, action::AccessClicked, action::WarningDismissed,
    action::CredentialUsernameChanged, action::CredentialDomainChanged,
    action::CredentialPasswordChanged, action::CredentialSelected, action::CredentialStoreToggled,
    action::CredentialCancelled, action::CredentialSubmitted, action::UseOtherCredentialRequested,
    action::LinkOpened, action::UpdatePressed, action::CheckUpdatePressed, action::PanelToggled,
    action::WorkspaceSwitchOpened, action::WorkspaceSwitchClosed, action::WorkspaceQueryChanged,
    action::DarkModeChanged, action::PreferencesOpened, action::PreferencesClosed,
    action::ThemeSelected, action::LanguageSelected, action::RetinaDefaultToggled,
    action::CredentialsOpened, action::CredentialsClosed, action::CredentialsRetryPressed,
    action::ChangePasswordOpened, action::ChangePasswordClosed, action::ChangePasswordChanged,
    action::ChangePasswordConfirmChanged, action::ChangePasswordSubmitted,
    action::RemoveCredentialRequested, action::RemoveCredentialCancelled,
    action::RemoveCredentialConfirmed, action::NewKeyOpened, action::NewKeyClosed,
    action::NewKeyUsernameChanged, action::NewKeyPrivateKeyChanged, action::NewKeyPassphraseChanged,
    action::NewKeySubmitted>;

}  // namespace tarnhollow::catalog
