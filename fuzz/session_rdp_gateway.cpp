// The gateway address comes from the service's launch request. Reading it must never crash.
#include <cstdint>
#include <string_view>

#include "session-rdp/session/gateway.hpp"

namespace sr = tarnhollow::session_rdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);
  auto request = sr::parse_gateway_request(address);
  if (!request) return 0;
  (void)request->bare_host();
  (void)request->effective_port();
  return 0;
}
