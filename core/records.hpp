// The sign-in records (the saved login, the identity provider's token reply and error body)
// and the update records (the version reply, update-check.json and update-pending.json), with
// their JSON readings and writings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::json {
class Source;
class Writer;
struct RecordType;
}  // namespace tarnhollow::json

namespace tarnhollow::identity {

// The saved login. The refresh token and the DPoP key (base64url of its PKCS#8 document) live
// in wiping buffers, overwritten when the record is discarded.
struct Stored {
  std::string issuer;
  SecretString refresh_token;
  SecretString dpop_key;
  std::optional<std::string> session;

  // The compact JSON text: issuer, refresh_token, dpop_key, session (null when absent).
  SecretString serialize() const;
  // Writes the same object into a writer (the launch request's `grant`).
  void write(json::Writer& w) const;
  static Result<Stored> deserialize_slice(std::string_view text);
  static const json::RecordType& json_type();

  bool operator==(const Stored&) const = default;
};

// The token endpoint's reply body.
struct Tokens {
  SecretString access_token;
  std::optional<SecretString> refresh_token;
  std::optional<std::string> session_state;

  static Result<Tokens> deserialize_slice(std::string_view text);
  static Result<Tokens> deserialize_stream(json::Source& source);
  static const json::RecordType& json_type();

  bool operator==(const Tokens&) const = default;
};

// The token endpoint's error body.
struct OAuthError {
  std::string error;
  std::string error_description;  // empty when absent; null is refused

  static Result<OAuthError> deserialize_slice(std::string_view text);
  static Result<OAuthError> deserialize_stream(json::Source& source);
  static const json::RecordType& json_type();

  bool operator==(const OAuthError&) const = default;
};

}  // namespace tarnhollow::identity

namespace tarnhollow::update {

// One platform's installer on offer.
struct PlatformInfo {
  std::string version;
  std::string sha256;
  std::string signature;
  std::string download_url;  // "downloadUrl"

  static const json::RecordType& json_type();
  bool operator==(const PlatformInfo&) const = default;
};

// The service's version reply.
struct VersionInfo {
  std::string min_version;                        // "minVersion"
  std::map<std::string, PlatformInfo> platforms;  // by platform key

  static Result<VersionInfo> deserialize_slice(std::string_view text);
  static Result<VersionInfo> deserialize_stream(json::Source& source);
  static const json::RecordType& json_type();
  void write(json::Writer& w) const;

  bool operator==(const VersionInfo&) const = default;
};

// The content of update-check.json.
struct Cache {
  std::optional<uint64_t> checked_at;  // seconds since the Unix epoch
  std::optional<VersionInfo> info;

  static Result<Cache> deserialize_slice(std::string_view text);
  // {"checked_at":...,"info":...}, absent values as null. Cannot fail.
  std::string serialize() const;
  static const json::RecordType& json_type();

  bool operator==(const Cache&) const = default;
};

// The content of update-pending.json: a downloaded, verified installer waiting to be applied.
struct Pending {
  std::string platform;
  std::filesystem::path path;
  std::string version;

  static Result<Pending> deserialize_slice(std::string_view text);
  // {"platform":...,"path":...,"version":...}; fails with "path contains invalid UTF-8
  // characters" when the path is not UTF-8.
  Result<std::string> serialize() const;
  static const json::RecordType& json_type();

  bool operator==(const Pending&) const = default;
};

}  // namespace tarnhollow::update
