// TSRequest and TSCredentials decoding must never crash and must round-trip; a CredSSP client
// fed any server message fails cleanly.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/credssp.hpp"

namespace credssp = tarnhollow::rdp::credssp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto r = credssp::decode_ts_request(in)) {
    auto again = credssp::decode_ts_request(credssp::encode(*r));
    if (!again || !(*again == *r)) std::abort();
  }
  if (auto c = credssp::decode_ts_credentials(in)) {
    auto bytes = credssp::encode_ts_credentials(*c);
    if (!credssp::decode_ts_credentials(bytes.span())) std::abort();
  }
  credssp::Client client({"user", "", tarnhollow::SecretString("pw")}, "127.0.0.1",
                         std::vector<uint8_t>{0x30, 0x00});
  if (!client.step(std::nullopt)) std::abort();
  (void)client.step(in);
  return 0;
}
