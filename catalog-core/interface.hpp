// The values that cross the catalog library's C interface: the person's intents (`Action`), the
// complete picture of the window (`Snapshot`) with its parts, the events the application handles
// by itself (`ShellEvent`) and the declared error of `install_to_path`.
//
// Field order is the wire order and enumerator order is the variant order (the wire number is
// the position counted from 1): reorder nothing here without changing the wire format.
// What the person types (passwords, a pasted private key, its passphrase) sits in wiping
// buffers; these types have no text form on purpose and must never be logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/secret.hpp"

namespace tarnhollow::catalog {

// ---- Plain enumerations ----

enum class Language { System, Pt, En };
enum class Theme { System, Light, Dark };
enum class View { Grid, List };
enum class KeyDialogMode { Paste, Generate };
enum class ConnectionKind { Desktop, App, Terminal };
enum class CredentialKind { Password, Key };
enum class CredentialOrigin { Imported, Generated };

// What the application does by itself, outside the snapshot.
enum class ShellEvent {
  FocusWorkspaceSearch,  // the workspace switcher has just opened: focus its search field
  Quit,                  // close so that the downloaded update can be applied on the way out
};

// ---- Enumerations with fields ----

namespace status {
struct LoggedOut {
  bool operator==(const LoggedOut&) const = default;
};
struct LoggingIn {
  std::optional<std::string> url;  // the sign-in address, for when the browser does not open
  bool operator==(const LoggingIn&) const = default;
};
struct Loading {
  bool operator==(const Loading&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Error {
  std::string message;  // always offered with a retry
  bool operator==(const Error&) const = default;
};
}  // namespace status

// Main screen of the catalog.
using Status = std::variant<status::LoggedOut, status::LoggingIn, status::Loading, status::Ready,
                            status::Error>;

namespace credentials_status {
struct Loading {
  bool operator==(const Loading&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct NotConfigured {
  bool operator==(const NotConfigured&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace credentials_status

// The list of the saved-credentials sheet.
using CredentialsStatus =
    std::variant<credentials_status::Loading, credentials_status::Ready,
                 credentials_status::NotConfigured, credentials_status::Error>;

// Declared error of `install_to_path`: one variant, `Failed`, with a text ready to show.
struct InstallError {
  enum class Kind { Failed };
  Kind kind = Kind::Failed;
  std::string message;
  bool operator==(const InstallError&) const = default;
};

// ---- Records ----

struct WorkspaceItem {
  std::string alias;  // what comes back in WorkspaceSelected
  std::string label;
  std::string initial;  // the label's first character upper-cased, for its avatar
  bool operator==(const WorkspaceItem&) const = default;
};

struct User {
  std::string name;
  std::string email;
  bool operator==(const User&) const = default;
};

struct Icon {
  std::vector<uint8_t> data;  // always a bitmap
  std::string mime;           // informative only
  bool operator==(const Icon&) const = default;
};

struct AccessItem {
  std::string id;
  std::string name;
  ConnectionKind kind = ConnectionKind::Desktop;
  bool online = false;
  bool favorite = false;
  std::optional<Icon> icon;
  bool operator==(const AccessItem&) const = default;
};

struct SectionSnapshot {
  std::string key;                   // returned in SectionToggled
  std::optional<std::string> title;  // absent when it is the only section
  bool collapsed = false;
  std::vector<AccessItem> items;
  bool operator==(const SectionSnapshot&) const = default;
};

struct Preferences {
  Theme theme = Theme::System;
  Language language = Language::System;
  bool retina_default = false;
  View view = View::Grid;
  std::vector<std::string> collapsed_sections;
  bool operator==(const Preferences&) const = default;
};

struct StoredCredential {
  std::string id;
  std::string username;
  std::string domain;
  CredentialKind kind = CredentialKind::Password;
  std::optional<CredentialOrigin> origin;
  std::optional<std::string> public_key;
  std::optional<std::string> fingerprint;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_used_at;
  std::string identity;  // DOMAIN\user or user, as the titles and the picker show it
  bool operator==(const StoredCredential&) const = default;
};

// The first seven fields of StoredCredential, in the same order.
struct SavedCredential {
  std::string id;
  std::string username;
  std::string domain;
  CredentialKind kind = CredentialKind::Password;
  std::optional<CredentialOrigin> origin;
  std::optional<std::string> public_key;
  std::optional<std::string> fingerprint;
  bool operator==(const SavedCredential&) const = default;
};

struct CredentialDialog {
  std::string access_id;
  std::optional<std::vector<StoredCredential>> stored;  // absent while still loading
  bool store_available = false;
  std::optional<std::string> selected_id;  // absent: the typed credential
  std::string username;
  std::string domain;
  SecretString password;
  bool store = false;
  std::string store_label;
  std::optional<std::string> error;
  bool can_submit = false;
  bool operator==(const CredentialDialog&) const = default;
};

struct ConnectingAs {
  std::string access_id;
  std::string identity;  // DOMAIN\user or user
  bool operator==(const ConnectingAs&) const = default;
};

struct UpdateNotice {
  std::string version;
  bool mandatory = false;
  bool downloading = false;
  bool downloaded = false;
  bool operator==(const UpdateNotice&) const = default;
};

struct ChangePasswordDialog {
  std::string credential_id;
  std::string username;
  std::string domain;
  SecretString password;
  SecretString confirm;
  bool mismatch = false;
  bool submitting = false;
  std::string identity;  // DOMAIN\user or user, for the title
  bool operator==(const ChangePasswordDialog&) const = default;
};

struct NewKeyDialog {
  KeyDialogMode mode = KeyDialogMode::Paste;
  std::string username;
  SecretString private_key;
  SecretString passphrase;
  bool submitting = false;
  std::optional<SavedCredential> result;  // present after success
  bool can_submit = false;                // the submit button is enabled
  bool operator==(const NewKeyDialog&) const = default;
};

// Everything the window draws, sent after every transition.
struct Snapshot {
  Status status;
  std::string search;
  std::vector<SectionSnapshot> sections;
  bool empty = true;
  std::optional<WorkspaceItem> current_workspace;
  std::vector<WorkspaceItem> switch_recent;
  std::vector<WorkspaceItem> switch_results;
  std::optional<std::string> workspace_query;  // present while the switcher is open
  std::optional<std::string> notice;
  std::optional<std::string> warning;
  std::optional<CredentialDialog> credential_dialog;
  std::optional<ConnectingAs> connecting_as;
  std::optional<UpdateNotice> update_notice;
  bool panel_open = false;
  bool prefs_open = false;
  User user;
  std::string initials;
  bool dark = false;
  Preferences preferences;
  Language language = Language::Pt;  // resolved, never System
  std::string version;
  bool credentials_open = false;
  CredentialsStatus credentials_status;
  std::vector<StoredCredential> credentials;
  std::optional<ChangePasswordDialog> change_password_dialog;
  std::optional<StoredCredential> remove_credential_confirm;
  std::optional<NewKeyDialog> new_key_dialog;
  bool operator==(const Snapshot&) const = default;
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
