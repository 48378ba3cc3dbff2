// The service's connection-token reply must never crash its reader, the reader must agree
// with the gateway address rule on what it accepts, and no failure text may quote the reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "session-rdp/src/startup/logon_context.hpp"

namespace sr = tarnhollow::session_rdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tarnhollow::json::parse(text);
  if (!value) return 0;
  auto token = sr::ConnectionToken::read(*value);
  if (!token) {
    if (token.error().chain().find('"') != std::string::npos) std::abort();
    return 0;
  }
  auto rule = sr::check_gateway_address(token->proxy_address);
  if (rule && token->proxy_address.substr(0, 3) != "wss" &&
      token->proxy_address.substr(0, 3) != "ws:")
    std::abort();
  (void)sr::loggable_gateway(token->proxy_address);
  return 0;
}
