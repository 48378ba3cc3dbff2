/*
 * Describes the service's JSON records as constant tables and reads text, streams or parsed values
 * through them. A field table ties member names to struct fields, a RecordType wraps it, and an
 * outer record refers to the RecordType of the one inside it, so inner tables must be defined
 * first: kAccess before kCatalog, kStoredCredential before kItems. The tables are private to this
 * source; json_type and its companions hand out references to them, which stay valid for the whole
 * run because the tables have static storage.
 */
#include "core/api_records.hpp"

#include <array>

#include "base/json.hpp"
#include "base/json_record.hpp"

namespace tarnhollow::api {

namespace {

// The quoted names are the wire spelling and must match the service letter for letter; the C++
// field names can change without affecting it.
constexpr json::Field kUserFields[] = {
    json::text<&User::name>("name", json::kDefaulted | json::kMayOmit),
    json::text<&User::email>("email", json::kDefaulted | json::kMayOmit),
};
constexpr json::RecordType kUser{"User", kUserFields};

// fetch_context keeps or drops a workspace by the flag read from "workspaceProvisioned".
constexpr json::Field kWorkspaceFields[] = {
    json::text<&Workspace::alias>("alias"),
    json::text<&Workspace::name>("name"),
    json::boolean<&Workspace::workspace_provisioned>("workspaceProvisioned"),
};
constexpr json::RecordType kWorkspace{"Workspace", kWorkspaceFields};

// The wire calls the list "organizations", yet its elements are read as Workspace records.
constexpr json::Field kCtxFields[] = {
    json::record<&Ctx::user>("user", kUser, json::kDefaulted | json::kMayOmit),
    json::list<&Ctx::organizations>("organizations", kWorkspace),
};
constexpr json::RecordType kCtx{"Ctx", kCtxFields};

// The order must follow the enumerators of AccessKind, because the position in this array is the
// enumerator's number in both directions. A new kind goes into both at the same place; inserting a
// name in the middle of only one shifts the meaning of those after it.
constexpr std::string_view kAccessKindNames[] = {"rdp", "app", "terminal"};
constexpr json::EnumType kAccessKind = json::enum_type<AccessKind>(kAccessKindNames);

// Read in two places: inside each catalog entry and, through json_type, in the reply to an
// authentication report. A change here affects both.
constexpr json::Field kCredentialRefFields[] = {
    json::text<&CredentialRef::id>("id"),
    json::text<&CredentialRef::username>("username"),
    json::text<&CredentialRef::domain>("domain", json::kDefaulted | json::kMayOmit),
};
constexpr json::RecordType kCredentialRef{"CredentialRef", kCredentialRefFields};

constexpr json::Field kCategoryRefFields[] = {
    json::text<&CategoryRef::id>("id"),
    json::text<&CategoryRef::name>("name"),
    json::i64<&CategoryRef::position>("position"),
};
constexpr json::RecordType kCategoryRef{"CategoryRef", kCategoryRefFields};

// "type" is read by name through kAccessKind, and the credential and the category are nested
// records with tables of their own.
constexpr json::Field kAccessFields[] = {
    json::text<&Access::id>("id"),
    json::text<&Access::name>("name"),
    json::enumeration<&Access::type>("type", kAccessKind),
    json::boolean<&Access::online>("online"),
    json::boolean<&Access::favorite>("favorite"),
    json::text<&Access::icon_url>("iconUrl"),
    json::text<&Access::platform>("platform", json::kMayOmit),
    json::record<&Access::credential>("credential", kCredentialRef, json::kMayOmit),
    json::record<&Access::category>("category", kCategoryRef, json::kMayOmit),
};
constexpr json::RecordType kAccess{"Access", kAccessFields};

// The reply wraps its list in an object; fetch_catalog unwraps it and returns only the entries.
constexpr json::Field kCatalogFields[] = {
    json::list<&Catalog::items>("items", kAccess),
};
constexpr json::RecordType kCatalog{"Catalog", kCatalogFields};

}  // namespace

const json::RecordType& User::json_type() {
  return kUser;
}
const json::RecordType& Workspace::json_type() {
  return kWorkspace;
}
const json::RecordType& Ctx::json_type() {
  return kCtx;
}
// get_json finds this function by its name and signature, so a record fetched that way has to
// provide it.
Result<Ctx> Ctx::deserialize_slice(std::string_view text) {
  return json::read<Ctx>(text, kCtx);
}
Result<Ctx> Ctx::deserialize_stream(json::Source& source) {
  return json::read<Ctx>(source, kCtx);
}

// The value is used as an index without a check, so it must be one of the named enumerators. The
// view points to a string literal and never dangles.
std::string_view to_text(AccessKind kind) {
  return kAccessKindNames[static_cast<size_t>(kind)];
}
const json::EnumType& access_kind_json_type() {
  return kAccessKind;
}
// The inverse of to_text, by exact comparison: "app" is found at index 1 and becomes the
// enumerator numbered 1, while "APP" matches nothing and gives nullopt.
std::optional<AccessKind> access_kind_from_text(std::string_view text) {
  for (size_t i = 0; i < std::size(kAccessKindNames); ++i) {
    if (kAccessKindNames[i] == text) return static_cast<AccessKind>(i);
  }
  return std::nullopt;
}

// Lets report_auth_result read a lone credential with the same table the catalog uses.
const json::RecordType& CredentialRef::json_type() {
  return kCredentialRef;
}
const json::RecordType& CategoryRef::json_type() {
  return kCategoryRef;
}
const json::RecordType& Access::json_type() {
  return kAccess;
}
const json::RecordType& Catalog::json_type() {
  return kCatalog;
}
Result<Catalog> Catalog::deserialize_slice(std::string_view text) {
  return json::read<Catalog>(text, kCatalog);
}
Result<Catalog> Catalog::deserialize_stream(json::Source& source) {
  return json::read<Catalog>(source, kCatalog);
}

}  // namespace tarnhollow::api

namespace tarnhollow::api::credential {

namespace {

// As with the access kinds, the position is the enumerator's number, so "key" stands for the
// CredentialKind numbered 1.
constexpr std::string_view kKindNames[] = {"password", "key"};
constexpr json::EnumType kKind = json::enum_type<CredentialKind>(kKindNames);
// Ordered like CredentialOrigin, for the same reason.
constexpr std::string_view kOriginNames[] = {"imported", "generated"};
constexpr json::EnumType kOrigin = json::enum_type<CredentialOrigin>(kOriginNames);

// The form used in listings: the members of a SavedCredential plus the three times of creation,
// update and last use.
constexpr json::Field kStoredCredentialFields[] = {
    json::text<&StoredCredential::id>("id"),
    json::text<&StoredCredential::username>("username"),
    json::text<&StoredCredential::domain>("domain", json::kDefaulted | json::kMayOmit),
    json::enumeration<&StoredCredential::kind>("kind", kKind),
    json::enumeration<&StoredCredential::origin>("origin", kOrigin, json::kMayOmit),
    json::text<&StoredCredential::public_key>("publicKey", json::kMayOmit),
    json::text<&StoredCredential::fingerprint>("fingerprint", json::kMayOmit),
    json::text<&StoredCredential::created_at>("createdAt"),
    json::text<&StoredCredential::updated_at>("updatedAt"),
    json::text<&StoredCredential::last_used_at>("lastUsedAt", json::kMayOmit),
};
constexpr json::RecordType kStoredCredential{"StoredCredential", kStoredCredentialFields};

// The form returned after generating, importing or saving. It repeats the first seven entries of
// the stored form, so a change to a shared member belongs in both tables.
constexpr json::Field kSavedCredentialFields[] = {
    json::text<&SavedCredential::id>("id"),
    json::text<&SavedCredential::username>("username"),
    json::text<&SavedCredential::domain>("domain", json::kDefaulted | json::kMayOmit),
    json::enumeration<&SavedCredential::kind>("kind", kKind),
    json::enumeration<&SavedCredential::origin>("origin", kOrigin, json::kMayOmit),
    json::text<&SavedCredential::public_key>("publicKey", json::kMayOmit),
    json::text<&SavedCredential::fingerprint>("fingerprint", json::kMayOmit),
};
constexpr json::RecordType kSavedCredential{"SavedCredential", kSavedCredentialFields};

// Uses the same member name as the catalog's list but holds stored credentials, so the two replies
// are not interchangeable.
constexpr json::Field kItemsFields[] = {
    json::list<&Items::items>("items", kStoredCredential),
};
constexpr json::RecordType kItems{"Items", kItemsFields};

}  // namespace

// Indexes the name table directly, so the value must be one of the enumerators.
std::string_view to_text(CredentialKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}
std::string_view to_text(CredentialOrigin origin) {
  return kOriginNames[static_cast<size_t>(origin)];
}

const json::RecordType& StoredCredential::json_type() {
  return kStoredCredential;
}
const json::RecordType& SavedCredential::json_type() {
  return kSavedCredential;
}
// Starts from a parsed value because send_json has already parsed the reply by the time read_saved
// gets it.
Result<SavedCredential> SavedCredential::deserialize_value(const json::Value& value) {
  return json::read<SavedCredential>(value, kSavedCredential);
}
const json::RecordType& Items::json_type() {
  return kItems;
}
// Starts from text because list_credentials holds the raw body of its reply.
Result<Items> Items::deserialize_slice(std::string_view text) {
  return json::read<Items>(text, kItems);
}
Result<Items> Items::deserialize_stream(json::Source& source) {
  return json::read<Items>(source, kItems);
}

}  // namespace tarnhollow::api::credential
