/*
 * Sends JSON bodies to the service and interprets the replies. send_json_text does the exchange
 * and the status mapping, send_json parses its text, and the calls for credential binding,
 * terminal tokens and authentication reports build a body, check the path and go through
 * send_json. An unreadable success reply travels upwards as null, so each caller decides what a
 * missing answer means to it.
 */
#include "core/api/connection.hpp"

#include <fmt/format.h>

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "core/api.hpp"
#include "core/api/request.hpp"
#include "core/errors.hpp"

namespace tarnhollow::api::connection {
namespace {

// Ties the reply's member names to the struct's fields. The token, the grant and the sealed
// credential use json::secret because they land in SecretStrings; the address and the public key
// are plain text.
constexpr json::Field kTerminalTokenFields[] = {
    json::secret<&TerminalToken::token>("token"),
    json::text<&TerminalToken::proxy_address>("proxyAddress"),
    json::secret<&TerminalToken::grant>("grant"),
    json::text<&TerminalToken::agent_public_key>("agentPublicKey"),
    json::secret<&TerminalToken::sealed_credential>("sealedCredential"),
};
constexpr json::RecordType kTerminalToken{"TerminalToken", kTerminalTokenFields};

}  // namespace

Result<SecretString> send_json_text(std::string_view api_url, const SecretString& token,
                                    std::string_view method, std::string_view path,
                                    const SecretString& body_json) {
  const char* verb = method == "PUT" ? "PUT" : "POST";
  // Refusals have their body read as well, since the code that explains them is inside it. A 401
  // or a 204 is settled by the status alone.
  TH_TRY(http::Response response, detail::send(join_url(api_url, path), token, verb, body_json,
                                               "application/json; charset=utf-8",
                                               [](uint16_t s) { return s != 401 && s != 204; }));
  const uint16_t status = response.status;
  log::info(detail::kLogConnection,
            fmt::format("{} {} {}", method, path, http::status_text(status)));
  if (status == 401) return fail(to_error(IdentityError::Expired));
  if (status == 204) return SecretString();
  if (detail::is_success(status)) {
    auto text = response.text();
    // By now the service has accepted the request, so an unreadable body gives empty text and not
    // an error that might invite a second attempt.
    return text ? SecretString(*text) : SecretString();
  }
  json::Value value = detail::body_value(response);
  std::string code = detail::error_code(value);
  // A match proves that `value` is an object, because error_code returns its fallback for anything
  // else; the lookup of the version relies on that.
  if (code == "EXECUTION_UNSUPPORTED") {
    ExecutionUnsupported e;
    const json::Value* v = value.find("minAgentVersion");
    // A missing or non-string version leaves the field at its default, and the caller still gets
    // the specific error.
    if (v && v->is_string()) e.min_agent_version = v->as_string();
    return fail(to_error(std::move(e)));
  }
  // A 409 whose body holds the code "X" becomes ApiError{409, "X"}; with a body that is not JSON
  // the second part is the fallback text.
  return fail(to_error(ApiError{status, std::move(code)}));
}

Result<json::Value> send_json(std::string_view api_url, const SecretString& token,
                              std::string_view method, std::string_view path,
                              const SecretString& body_json) {
  TH_TRY(SecretString text, send_json_text(api_url, token, method, path, body_json));
  // Only a parse failure is turned into null; transport and status failures have already returned
  // above.
  auto value = json::parse(text.view());
  return value ? std::move(*value) : json::Value();
}

Status set_credential(const Config& config, const SecretString& token, std::string_view workspace,
                      std::string_view connection_id, std::string_view credential_id) {
  TH_TRY(std::string path, connection_path(workspace, connection_id, "/credential"));
  SecretString body;
  // The credential's identifier travels in the body, where the JSON writer encodes it, so it does
  // not go through validate_id as the path parts do.
  json::Writer(body).begin_object().key("credentialId").string(credential_id).end_object();
  // The reply's value is dropped: any 2xx counts as success, whatever its body holds.
  TH_TRY_VOID(send_json(config.api_url.href(), token, "PUT", path, body));
  return {};
}

Result<TerminalToken> TerminalToken::deserialize_value(const json::Value& value) {
  return json::read<TerminalToken>(value, kTerminalToken);
}

Result<TerminalToken> request_terminal_token(const Config& config, const SecretString& token,
                                             std::string_view workspace,
                                             std::string_view connection_id,
                                             std::string_view browser_public_key,
                                             const Logon& logon,
                                             std::optional<std::string_view> command) {
  SecretString body;
  json::Writer w(body);
  w.begin_object();
  // Writes into the object opened just above, so it has to stay between begin_object and
  // end_object.
  write_logon_members(w, logon);
  w.key("browserPublicKey").string(browser_public_key);
  // Only an absent command leaves the member out; an empty one is still written.
  if (command) w.key("command").string(*command);
  w.end_object();
  TH_TRY(std::string path, connection_path(workspace, connection_id, "/token"));
  TH_TRY(json::Value reply, send_json(config.api_url.href(), token, "POST", path, body));
  // A 204 or an unreadable reply arrives here as null, so it is the record reader that judges it.
  return TerminalToken::deserialize_value(reply);
}

// An empty optional covers both a reply without the member and a member that cannot be read. An
// error means the path check or the request itself failed.
Result<std::optional<CredentialRef>> report_auth_result(const Config& config,
                                                        const SecretString& token,
                                                        std::string_view workspace,
                                                        std::string_view connection_id,
                                                        bool rejected) {
  TH_TRY(std::string path, connection_path(workspace, connection_id, "/auth"));
  SecretString body;
  json::Writer(body)
      .begin_object()
      .key("resultCode")
      .string(rejected ? "CREDENTIAL_REJECTED" : "OK")
      .end_object();
  TH_TRY(json::Value reply, send_json(config.api_url.href(), token, "POST", path, body));
  const json::Value* member = reply.find("credential");
  if (member == nullptr) return std::optional<CredentialRef>();
  // An unreadable credential is no failure of the report.
  auto credential = json::read<CredentialRef>(*member, CredentialRef::json_type());
  if (!credential) return std::optional<CredentialRef>();
  return std::optional<CredentialRef>(std::move(*credential));
}

}  // namespace tarnhollow::api::connection
