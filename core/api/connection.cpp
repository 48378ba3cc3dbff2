#include "core/api/connection.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/api.hpp"
#include "core/api/request.hpp"
#include "core/errors.hpp"

namespace tarnhollow::api::connection {

Result<json::Value> send_json(std::string_view api_url, const SecretString& token,
                              std::string_view method, std::string_view path,
                              const SecretString& body_json) {
  const char* verb = method == "PUT" ? "PUT" : "POST";
  TH_TRY(http::Response response, detail::send(join_url(api_url, path), token, verb, body_json,
                                               "application/json; charset=utf-8",
                                               [](uint16_t s) { return s != 401 && s != 204; }));
  const uint16_t status = response.status;
  log::info(detail::kLogConnection,
            fmt::format("{} {} {}", method, path, http::status_text(status)));
  if (status == 401) return fail(to_error(IdentityError::Expired));
  if (status == 204) return json::Value();
  json::Value value = detail::body_value(response);
  if (detail::is_success(status)) return value;
  std::string code = detail::error_code(value);
  if (code == "EXECUTION_UNSUPPORTED") {
    ExecutionUnsupported e;
    const json::Value* v = value.find("minAgentVersion");
    if (v && v->is_string()) e.min_agent_version = v->as_string();
    return fail(to_error(std::move(e)));
  }
  return fail(to_error(ApiError{status, std::move(code)}));
}

Status set_credential(const Config& config, const SecretString& token, std::string_view workspace,
                      std::string_view connection_id, std::string_view credential_id) {
  TH_TRY(std::string path, connection_path(workspace, connection_id, "/credential"));
  SecretString body;
  json::Writer(body).begin_object().key("credentialId").string(credential_id).end_object();
  TH_TRY_VOID(send_json(config.api_url.href(), token, "PUT", path, body));
  return {};
}

}  // namespace tarnhollow::api::connection
