// The values of the catalog library's C interface that the catalog core builds: the complete
// picture of the window (`Snapshot`) with its parts, and the small enumerations it shares with
// the person's intents. The intents themselves, the shell events and the declared error of
// `install_to_path` only cross the interface: they are in catalog-ffi/wire/interface.hpp.
// Values the catalog core also keeps in its state (the preferences, the user, the saved
// credentials and their enumerations) are the very records it keeps, declared where state.json
// and the service's replies are read; they are named here under the interface's names.
//
// Field order is the wire order and enumerator order is the variant order (the wire number is
// the position counted from 1): reorder nothing here without changing the wire format.
// What the person types (passwords, a pasted private key, its passphrase) sits in wiping
// buffers; these types have no text form on purpose and must never be logged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "core/api_records.hpp"
#include "core/state_records.hpp"

namespace tarnhollow::catalog {

// ---- Plain enumerations ----

using tarnhollow::Language;
using tarnhollow::Theme;
using tarnhollow::View;
enum class KeyDialogMode { Paste, Generate };
using ConnectionKind = api::AccessKind;
using api::credential::CredentialKind;
using api::credential::CredentialOrigin;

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

// ---- Records ----

struct WorkspaceItem {
  std::string alias;  // what comes back in WorkspaceSelected
  std::string label;
  bool operator==(const WorkspaceItem&) const = default;
};

using api::User;

// The bytes of an icon, fixed once made and shared by every copy: each snapshot carries every
// icon of the catalog, and the snapshots built while icons arrive would otherwise copy all of
// them each time. Copies are cheap and safe to hand to other threads.
class IconBytes {
 public:
  IconBytes() = default;
  // Implicit, as the vector it takes the place of.
  IconBytes(std::vector<uint8_t> bytes)  // NOLINT(google-explicit-constructor)
      : bytes_(bytes.empty() ? nullptr
                             : std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
  IconBytes(std::initializer_list<uint8_t> bytes) : IconBytes(std::vector<uint8_t>(bytes)) {}

  const uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
  size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  uint8_t operator[](size_t i) const { return (*bytes_)[i]; }
  operator std::span<const uint8_t>() const {  // NOLINT(google-explicit-constructor)
    return {data(), size()};
  }
  // The bytes as a vector, for interfaces that take one; empty without bytes.
  const std::vector<uint8_t>& vector() const {
    static const std::vector<uint8_t> none;
    return bytes_ ? *bytes_ : none;
  }
  // Whether both hold the very same bytes, not merely equal ones.
  bool shares(const IconBytes& other) const { return bytes_ == other.bytes_; }

  bool operator==(const IconBytes& other) const {
    return bytes_ == other.bytes_ || std::ranges::equal(*this, other);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

struct Icon {
  IconBytes data;    // always a bitmap
  std::string mime;  // informative only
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

using api::credential::SavedCredential;
using api::credential::StoredCredential;
using state::Preferences;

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
  bool operator==(const ChangePasswordDialog&) const = default;
};

struct NewKeyDialog {
  KeyDialogMode mode = KeyDialogMode::Paste;
  std::string username;
  SecretString private_key;
  SecretString passphrase;
  bool submitting = false;
  std::optional<SavedCredential> result;  // present after success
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

}  // namespace tarnhollow::catalog
