// Shared steps of the service API calls (not for use outside core/api*).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::api::detail {

inline constexpr std::string_view kLogApi = "tarnhollow_core::api";
inline constexpr std::string_view kLogConnection = "tarnhollow_core::api::connection";
inline constexpr std::string_view kLogCredential = "tarnhollow_core::api::credential";

// One authorised exchange with a 30-second time-out. `want_body` says, from the status,
// whether the body is read at all.
Result<http::Response> send(std::string_view url, const SecretString& token,
                            std::string_view method, std::optional<SecretString> body,
                            std::string_view content_type, std::function<bool(uint16_t)> want_body);

// "a api respondeu {status text} em {path}".
Error unexpected_status(uint16_t status, std::string_view path);

// The body read as any JSON value; null when it is empty, not JSON or was not read whole.
json::Value body_value(const http::Response& response);

// The `code` member of an error body when it is a string, else "sem código".
std::string error_code(const json::Value& body);

inline bool is_success(uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace tarnhollow::api::detail
