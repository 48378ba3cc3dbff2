// The records of the service API: the context reply, the catalog reply and the saved
// credentials, with their JSON readings.
//
// `User`, `AccessKind` and the saved credentials with their kinds are also values of the catalog
// interface (catalog-core/interface.hpp): their field order is that interface's wire order and
// their enumerator order its variant order. Reorder nothing here without changing the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::json {
class Source;
class Value;
struct RecordType;
struct EnumType;
}  // namespace tarnhollow::json

namespace tarnhollow::api {

// ---- Context ----

struct User {
  std::string name;   // empty when absent
  std::string email;  // empty when absent

  static const json::RecordType& json_type();
  bool operator==(const User&) const = default;
};

struct Workspace {
  std::string alias;
  std::optional<std::string> name;
  bool workspace_provisioned = false;  // "workspaceProvisioned"

  static const json::RecordType& json_type();
  bool operator==(const Workspace&) const = default;
};

// The context reply: who the person is and the workspaces they belong to.
struct Ctx {
  User user;
  std::vector<Workspace> organizations;

  static Result<Ctx> deserialize_slice(std::string_view text);
  static Result<Ctx> deserialize_stream(json::Source& source);
  static const json::RecordType& json_type();
  bool operator==(const Ctx&) const = default;
};

// ---- Catalog ----

enum class AccessKind { Desktop, App, Terminal };

// "rdp", "app" or "terminal".
std::string_view to_text(AccessKind kind);
std::optional<AccessKind> access_kind_from_text(std::string_view text);
// The JSON reading of an `AccessKind` field.
const json::EnumType& access_kind_json_type();

// The saved credential set for an access (also the `credential` of a session's report line).
struct CredentialRef {
  std::string id;
  std::string username;
  std::string domain;  // empty when absent; null is refused

  static const json::RecordType& json_type();
  bool operator==(const CredentialRef&) const = default;
};

struct CategoryRef {
  std::string id;
  std::string name;
  int64_t position = 0;

  static const json::RecordType& json_type();
  bool operator==(const CategoryRef&) const = default;
};

struct Access {
  std::string id;
  std::string name;
  AccessKind type = AccessKind::Desktop;
  bool online = false;
  bool favorite = false;
  std::optional<std::string> icon_url;  // "iconUrl"
  std::optional<std::string> platform;
  std::optional<CredentialRef> credential;
  std::optional<CategoryRef> category;

  static const json::RecordType& json_type();
  bool operator==(const Access&) const = default;
};

// The catalog reply of a workspace.
struct Catalog {
  std::vector<Access> items;

  static Result<Catalog> deserialize_slice(std::string_view text);
  static Result<Catalog> deserialize_stream(json::Source& source);
  static const json::RecordType& json_type();
  bool operator==(const Catalog&) const = default;
};

}  // namespace tarnhollow::api

namespace tarnhollow::api::credential {

enum class CredentialKind { Password, Key };
enum class CredentialOrigin { Imported, Generated };

// "password" / "key", "imported" / "generated".
std::string_view to_text(CredentialKind kind);
std::string_view to_text(CredentialOrigin origin);

// One saved credential as the list shows it. Times are kept as the service sent them.
struct StoredCredential {
  std::string id;
  std::string username;
  std::string domain;  // empty when absent
  CredentialKind kind = CredentialKind::Password;
  std::optional<CredentialOrigin> origin;
  std::optional<std::string> public_key;  // "publicKey"
  std::optional<std::string> fingerprint;
  std::string created_at;                   // "createdAt"
  std::string updated_at;                   // "updatedAt"
  std::optional<std::string> last_used_at;  // "lastUsedAt"

  static const json::RecordType& json_type();
  bool operator==(const StoredCredential&) const = default;
};

// The credential a creating call returns: the first seven fields of StoredCredential.
struct SavedCredential {
  std::string id;
  std::string username;
  std::string domain;
  CredentialKind kind = CredentialKind::Password;
  std::optional<CredentialOrigin> origin;
  std::optional<std::string> public_key;
  std::optional<std::string> fingerprint;

  // Read from a value already parsed from the reply body: messages carry no position.
  static Result<SavedCredential> deserialize_value(const json::Value& value);
  static const json::RecordType& json_type();
  bool operator==(const SavedCredential&) const = default;
};

// The reply of the credential list.
struct Items {
  std::vector<StoredCredential> items;

  static Result<Items> deserialize_slice(std::string_view text);
  static Result<Items> deserialize_stream(json::Source& source);
  static const json::RecordType& json_type();
  bool operator==(const Items&) const = default;
};

}  // namespace tarnhollow::api::credential
