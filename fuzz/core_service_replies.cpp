// The service's reply bodies as the calls read them: any body, under any status, is read as
// a value, an error code, a terminal token, a saved credential or the credential list, or
// refused, never a crash. Input: one status byte, then the body.
#include <cstdint>
#include <string_view>

#include "base/http.hpp"
#include "core/api/connection.hpp"
#include "core/api/request.hpp"
#include "core/api_records.hpp"

namespace th = tarnhollow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  th::http::Response response;
  response.status = static_cast<uint16_t>(100 + data[0] * 2);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  response.body = th::SecretString(body);
  th::json::Value value = th::api::detail::body_value(response);
  (void)th::api::detail::error_code(value);
  (void)th::api::connection::TerminalToken::deserialize_value(value);
  (void)th::api::credential::SavedCredential::deserialize_value(value);
  (void)th::api::credential::Items::deserialize_slice(body);
  return 0;
}
