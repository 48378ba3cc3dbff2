// The authorised JSON requests of the service API (POST or PUT with a JSON body) and the
// binding of a saved credential to an access.
#pragma once

#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/config.hpp"

namespace tarnhollow::api::connection {

// Sends `body_json` (compact JSON text, kept in a wiping buffer because it may carry a
// password or a key) with PUT when `method` is exactly "PUT", else POST. Success gives the
// reply's JSON value (null for a 204, an empty or unreadable body); 401 gives `Expired`; the
// code EXECUTION_UNSUPPORTED gives `ExecutionUnsupported`; any other refusal `ApiError` with
// the body's `code` or "sem código".
Result<json::Value> send_json(std::string_view api_url, const SecretString& token,
                              std::string_view method, std::string_view path,
                              const SecretString& body_json);

// Makes the saved credential `credential_id` the one used by the access.
Status set_credential(const Config& config, const SecretString& token, std::string_view workspace,
                      std::string_view connection_id, std::string_view credential_id);

}  // namespace tarnhollow::api::connection
