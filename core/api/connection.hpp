// The authorised JSON requests of the service API (POST or PUT with a JSON body) and the
// binding of a saved credential to an access.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/api_records.hpp"
#include "core/config.hpp"
#include "core/logon.hpp"

namespace tarnhollow::api::connection {

// Sends `body_json` (compact JSON text, kept in a wiping buffer because it may carry a
// password or a key) with PUT when `method` is exactly "PUT", else POST. Success gives the
// reply's JSON value (null for a 204, an empty or unreadable body); 401 gives `Expired`; the
// code EXECUTION_UNSUPPORTED gives `ExecutionUnsupported`; any other refusal `ApiError` with
// the body's `code` or "sem código".
Result<json::Value> send_json(std::string_view api_url, const SecretString& token,
                              std::string_view method, std::string_view path,
                              const SecretString& body_json);
// The same with the success reply's body as text (empty for a 204 or a body that is not
// UTF-8), for a reader that must see the text itself: a key given twice, say.
Result<SecretString> send_json_text(std::string_view api_url, const SecretString& token,
                                    std::string_view method, std::string_view path,
                                    const SecretString& body_json);

// Makes the saved credential `credential_id` the one used by the access.
Status set_credential(const Config& config, const SecretString& token, std::string_view workspace,
                      std::string_view connection_id, std::string_view credential_id);

// What the service hands out for one terminal session.
struct TerminalToken {
  SecretString token;  // the gateway's token, sent as the first WebSocket message
  std::string proxy_address;
  SecretString grant;  // JWT whose `jti` salts the key derivation
  std::string agent_public_key;
  std::optional<SecretString> sealed_credential;  // opaque to this program

  static Result<TerminalToken> deserialize_value(const json::Value& value);
};

// Asks for a terminal token: the logon members, then "browserPublicKey", then "command" in
// remote-execution mode.
Result<TerminalToken> request_terminal_token(const Config& config, const SecretString& token,
                                             std::string_view workspace,
                                             std::string_view connection_id,
                                             std::string_view browser_public_key,
                                             const Logon& logon,
                                             std::optional<std::string_view> command);

// Tells the service whether the target accepted ("OK") or refused ("CREDENTIAL_REJECTED") the
// credential. Gives the saved credential the service now uses for the access, when its reply
// names a readable one.
Result<std::optional<CredentialRef>> report_auth_result(const Config& config,
                                                        const SecretString& token,
                                                        std::string_view workspace,
                                                        std::string_view connection_id,
                                                        bool rejected);

}  // namespace tarnhollow::api::connection
