// The service's connection-token reply must never crash its reader, the reader must agree
// with the gateway address rule on what it accepts, and no failure text may quote the reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session-rdp/startup/logon_context.hpp"

namespace sr = tarnhollow::session_rdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The program reads the reply's text, where a known key twice is refused.
  auto token = sr::ConnectionToken::read_text(text);
  if (!token) {
    if (token.error().chain().find('"') != std::string::npos) std::abort();
    return 0;
  }
  auto rule = sr::check_gateway_address(token->proxy_address);
  if (rule && token->proxy_address.substr(0, 3) != "wss" &&
      token->proxy_address.substr(0, 3) != "ws:")
    std::abort();
  // Plain ws only towards a loopback host written exactly so.
  if (rule && token->proxy_address.substr(0, 3) == "ws:") {
    std::string_view rest = std::string_view(token->proxy_address).substr(5);
    if (rest.substr(0, 9) != "localhost" && rest.substr(0, 9) != "127.0.0.1" &&
        rest.substr(0, 5) != "[::1]" && rest.find('@') == std::string_view::npos)
      std::abort();
  }
  (void)sr::loggable_gateway(token->proxy_address);
  return 0;
}
