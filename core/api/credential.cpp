/*
 * Builds the requests for a workspace's saved credentials and turns the replies into records.
 * Generating, importing and saving a password differ only in method, suffix and body, and share
 * send_credential, which goes through connection::send_json. Listing and deleting call
 * detail::send directly, because each needs its own choice of which bodies to read and its own
 * reading of the status. All paths grow from credentials_path, which checks the workspace before
 * anything is sent.
 */
#include "core/api/credential.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/api.hpp"
#include "core/api/connection.hpp"
#include "core/api/request.hpp"
#include "core/errors.hpp"

namespace tarnhollow::api::credential {
namespace {

// The single place where the workspace enters a credentials path, so a call that builds on it
// needs no check of its own.
Result<std::string> credentials_path(std::string_view workspace) {
  TH_TRY(std::string ws, validate_id("Workspace inválido", workspace));
  return fmt::format("/api/v1/workspaces/{}/credentials", ws);
}

// send_json reports an empty or unreadable success reply as null, so whether such a reply counts
// as a saved credential is decided here by the record reader.
Result<SavedCredential> read_saved(const json::Value& value) {
  auto saved = SavedCredential::deserialize_value(value);
  if (!saved) return fail(std::move(saved).error());
  return saved;
}

// Sends `body` to the workspace's credentials (`suffix` below them) and reads the credential
// the service saved.
Result<SavedCredential> send_credential(const Config& config, const SecretString& token,
                                        std::string_view workspace, std::string_view method,
                                        std::string_view suffix, const SecretString& body) {
  // `suffix` is joined unchecked: nothing for the collection itself, or "/generate" with its own
  // slash. A bad workspace name returns before the request goes out.
  TH_TRY(std::string path, credentials_path(workspace));
  TH_TRY(json::Value reply, connection::send_json(config.api_url.href(), token, method,
                                                  path + std::string(suffix), body));
  return read_saved(reply);
}

}  // namespace

Result<CredentialList> list_credentials(const Config& config, const SecretString& token,
                                        std::string_view workspace) {
  TH_TRY(std::string path, credentials_path(workspace));
  // The body of a 503 is wanted too, because only its code tells a service that has no credential
  // store configured from one that is merely unavailable.
  TH_TRY(http::Response response,
         detail::send(join_url(config, path), token, "GET", std::nullopt, {},
                      [](uint16_t s) { return detail::is_success(s) || s == 503; }));
  const uint16_t status = response.status;
  log::info(detail::kLogCredential, fmt::format("GET {} {}", path, http::status_text(status)));
  if (detail::is_success(status)) {
    TH_TRY(std::string_view text, response.text());
    // Unlike the error bodies, a success body that does not match the record is a failure, so a
    // broken reply is not mistaken for an empty list.
    auto items = Items::deserialize_slice(text);
    if (!items) return fail("json: " + items.error().message());
    return CredentialList{CredentialList::Kind::Items, std::move(items->items)};
  }
  if (status == 401) return fail(to_error(IdentityError::Expired));
  // A 503 with another code, or with none, leaves this block without returning and is reported as
  // an unexpected status.
  if (status == 503) {
    json::Value body = detail::body_value(response);
    const json::Value* code = body.find("code");
    if (code && code->is_string() && code->as_string() == "CREDENTIALS_NOT_CONFIGURED")
      return CredentialList{CredentialList::Kind::NotConfigured, {}};
  }
  return fail(detail::unexpected_status(status, path));
}

Status delete_credential(const Config& config, const SecretString& token,
                         std::string_view workspace, std::string_view id) {
  TH_TRY(std::string base, credentials_path(workspace));
  // The identifier becomes the last path segment, so it passes the same rule as the workspace;
  // "ws1" and "k2" end in "ws1/credentials/k2".
  TH_TRY(std::string cred, validate_id("Credencial inválida", id));
  const std::string path = base + "/" + cred;
  // The reverse of the usual choice: a successful delete has nothing to read and a 401 needs no
  // detail, but any other refusal carries a code worth reporting.
  TH_TRY(http::Response response,
         detail::send(join_url(config, path), token, "DELETE", std::nullopt, {},
                      [](uint16_t s) { return !detail::is_success(s) && s != 401; }));
  const uint16_t status = response.status;
  log::info(detail::kLogCredential, fmt::format("DELETE {} {}", path, http::status_text(status)));
  if (detail::is_success(status)) return {};
  if (status == 401) return fail(to_error(IdentityError::Expired));
  // 403 and 404 get no special case here, so the caller sees the status with its code; a 404
  // without a readable code becomes ApiError{404, "sem código"}.
  return fail(to_error(ApiError{status, detail::error_code(detail::body_value(response))}));
}

// Only the user name goes out; no private key passes through this call in either direction as far
// as its request and arguments go.
Result<SavedCredential> generate_key(const Config& config, const SecretString& token,
                                     std::string_view workspace, std::string_view username) {
  SecretString body;
  json::Writer(body).begin_object().key("username").string(username).end_object();
  return send_credential(config, token, workspace, "POST", "/generate", body);
}

Result<SavedCredential> import_key(const Config& config, const SecretString& token,
                                   std::string_view workspace, std::string_view username,
                                   const SecretString& private_key,
                                   const SecretString& passphrase) {
  // The key and its passphrase are written straight into a SecretString, so the assembled JSON is
  // held with the same care as its parts.
  SecretString body;
  json::Writer(body)
      .begin_object()
      .key("username")
      .string(username)
      .key("domain")
      .string("")
      .key("kind")
      .string("key")
      .key("privateKey")
      .string(private_key.view())
      .key("passphrase")
      .string(passphrase.view())
      .end_object();
  // Same method and path as save_password; what differs is the body, which has "kind" and
  // "privateKey" here and "password" there.
  return send_credential(config, token, workspace, "PUT", "", body);
}

Result<SavedCredential> save_password(const Config& config, const SecretString& token,
                                      std::string_view workspace, std::string_view username,
                                      std::string_view domain, const SecretString& password) {
  SecretString body;
  json::Writer(body)
      .begin_object()
      .key("username")
      .string(username)
      .key("domain")
      .string(domain)
      .key("password")
      .string(password.view())
      .end_object();
  // PUT goes to the collection, with no identifier in the path, so the body's members are all that
  // tells the service which credential is meant.
  return send_credential(config, token, workspace, "PUT", "", body);
}

}  // namespace tarnhollow::api::credential
