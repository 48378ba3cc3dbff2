/*
 * Turns the sign-in and update records into JSON text and back. Reading is driven by tables: a
 * constant field list ties each key to a member, and json::read fills a record from it, whether
 * the input is a whole text or a stream. Writing goes key by key through json::Writer instead, so
 * a key that changes must change in the table and in the writer together. Records nest through
 * their tables, Cache holding VersionInfo and that a map of PlatformInfo, so an inner table has to
 * stand above its user.
 */
#include "core/records.hpp"

#include <array>

#include "base/json.hpp"
#include "base/json_record.hpp"

namespace tarnhollow::identity {

namespace {

constexpr json::Field kStoredFields[] = {
    json::text<&Stored::issuer>("issuer"),
    json::secret<&Stored::refresh_token>("refresh_token"),
    json::secret<&Stored::dpop_key>("dpop_key"),
    json::text<&Stored::session>("session", json::kMayOmit),
};
constexpr json::RecordType kStored{"Stored", kStoredFields};

constexpr json::Field kTokensFields[] = {
    json::secret<&Tokens::access_token>("access_token"),
    json::secret<&Tokens::refresh_token>("refresh_token", json::kMayOmit),
    json::text<&Tokens::session_state>("session_state", json::kMayOmit),
};
constexpr json::RecordType kTokens{"Tokens", kTokensFields};

// A body with only {"error":"invalid_grant"} reads too, with error_description left empty:
// kDefaulted covers the absent key, and the plain string member cannot tell absent from empty.
constexpr json::Field kOAuthErrorFields[] = {
    json::text<&OAuthError::error>("error"),
    json::text<&OAuthError::error_description>("error_description",
                                               json::kDefaulted | json::kMayOmit),
};
constexpr json::RecordType kOAuthError{"OAuthError", kOAuthErrorFields};

}  // namespace

// Writes a whole object, braces included, so the caller must be where a value may stand: at the
// top level, or just after key() as write_opening does for `grant`.
void Stored::write(json::Writer& w) const {
  w.begin_object();
  w.key("issuer").string(issuer);
  w.key("refresh_token").string(refresh_token.view());
  w.key("dpop_key").string(dpop_key.view());
  w.key("session");
  if (session)
    w.string(*session);
  else
    w.null();
  w.end_object();
}

// The result is a SecretString because the text carries the token and the key; an ordinary string
// would leave them behind in freed memory.
SecretString Stored::serialize() const {
  SecretString out;
  json::Writer w(out);
  write(w);
  return out;
}

Result<Stored> Stored::deserialize_slice(std::string_view text) {
  return json::read<Stored>(text, kStored);
}
// Lets another table nest this record; the launch request reads its `grant` through it.
const json::RecordType& Stored::json_type() {
  return kStored;
}

Result<Tokens> Tokens::deserialize_slice(std::string_view text) {
  return json::read<Tokens>(text, kTokens);
}
Result<Tokens> Tokens::deserialize_stream(json::Source& source) {
  return json::read<Tokens>(source, kTokens);
}
const json::RecordType& Tokens::json_type() {
  return kTokens;
}

Result<OAuthError> OAuthError::deserialize_slice(std::string_view text) {
  return json::read<OAuthError>(text, kOAuthError);
}
Result<OAuthError> OAuthError::deserialize_stream(json::Source& source) {
  return json::read<OAuthError>(source, kOAuthError);
}
const json::RecordType& OAuthError::json_type() {
  return kOAuthError;
}

}  // namespace tarnhollow::identity

namespace tarnhollow::update {

namespace {

constexpr json::Field kPlatformInfoFields[] = {
    json::text<&PlatformInfo::version>("version"),
    json::text<&PlatformInfo::sha256>("sha256"),
    json::text<&PlatformInfo::signature>("signature"),
    json::text<&PlatformInfo::download_url>("downloadUrl"),
};
constexpr json::RecordType kPlatformInfo{"PlatformInfo", kPlatformInfoFields};

constexpr json::Field kVersionInfoFields[] = {
    json::text<&VersionInfo::min_version>("minVersion"),
    json::map<&VersionInfo::platforms>("platforms", kPlatformInfo),
};
constexpr json::RecordType kVersionInfo{"VersionInfo", kVersionInfoFields};

constexpr json::Field kCacheFields[] = {
    json::u64<&Cache::checked_at>("checked_at"),
    json::record<&Cache::info>("info", kVersionInfo),
};
constexpr json::RecordType kCache{"Cache", kCacheFields};

constexpr json::Field kPendingFields[] = {
    json::text<&Pending::platform>("platform"),
    json::path<&Pending::path>("path"),
    json::text<&Pending::version>("version"),
};
constexpr json::RecordType kPending{"Pending", kPendingFields};

}  // namespace

const json::RecordType& PlatformInfo::json_type() {
  return kPlatformInfo;
}

Result<VersionInfo> VersionInfo::deserialize_slice(std::string_view text) {
  return json::read<VersionInfo>(text, kVersionInfo);
}
Result<VersionInfo> VersionInfo::deserialize_stream(json::Source& source) {
  return json::read<VersionInfo>(source, kVersionInfo);
}
const json::RecordType& VersionInfo::json_type() {
  return kVersionInfo;
}

// Entries come out in the map's key order, so equal records give equal text however they were
// filled.
void VersionInfo::write(json::Writer& w) const {
  w.begin_object();
  w.key("minVersion").string(min_version);
  w.key("platforms").begin_object();
  for (const auto& [key, p] : platforms) {
    w.key(key).begin_object();
    w.key("version").string(p.version);
    w.key("sha256").string(p.sha256);
    w.key("signature").string(p.signature);
    w.key("downloadUrl").string(p.download_url);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

Result<Cache> Cache::deserialize_slice(std::string_view text) {
  return json::read<Cache>(text, kCache);
}
const json::RecordType& Cache::json_type() {
  return kCache;
}

std::string Cache::serialize() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("checked_at");
  // An absent time is null and a time of 0 is the number 0, so the two stay apart: a check at
  // 1700000000 without a reply gives {"checked_at":1700000000,"info":null}.
  if (checked_at)
    w.number(*checked_at);
  else
    w.null();
  w.key("info");
  if (info)
    info->write(w);
  else
    w.null();
  w.end_object();
  return out;
}

Result<Pending> Pending::deserialize_slice(std::string_view text) {
  return json::read<Pending>(text, kPending);
}
const json::RecordType& Pending::json_type() {
  return kPending;
}

Result<std::string> Pending::serialize() const {
  const std::string& p = path.native();
  // A POSIX path may hold any byte but NUL, while JSON text has to be UTF-8, so a name with a lone
  // 0xFF byte is refused before anything is written.
  if (!json::is_utf8(p)) return fail("path contains invalid UTF-8 characters");
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("platform").string(platform);
  w.key("path").string(p);
  w.key("version").string(version);
  w.end_object();
  return out;
}

}  // namespace tarnhollow::update
