// NTLM message decoding must never crash; decoded messages round-trip; a client fed any
// challenge fails cleanly or produces an authenticate message that decodes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/ntlm.hpp"

namespace ntlm = tarnhollow::rdp::ntlm;

// The same bytes go to every decoder in turn, whether or not an earlier one took them, then to a
// client as the server's challenge.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto n = ntlm::decode_negotiate(in)) {
    auto again = ntlm::decode_negotiate(ntlm::encode(*n));
    // Decoded fields are compared, not bytes, so a different layout on encoding still passes.
    if (!again || again->flags != n->flags) std::abort();
  }
  if (auto c = ntlm::decode_challenge(in)) {
    auto again = ntlm::decode_challenge(ntlm::encode(*c));
    if (!again || !(again->target_info == c->target_info) ||
        again->server_challenge != c->server_challenge)
      std::abort();
  }
  if (auto a = ntlm::decode_authenticate(in)) {
    auto again = ntlm::decode_authenticate(ntlm::encode(*a));
    if (!again || again->nt_response != a->nt_response || again->user != a->user) std::abort();
  }
  (void)ntlm::decode_av_pairs(in);

  ntlm::ClientOptions opts;
  // Fixed values instead of fresh ones, so a saved crashing input replays the same way.
  opts.client_challenge = ntlm::Challenge8{};
  opts.exported_session_key = ntlm::Key16{};
  opts.timestamp = 0;
  ntlm::Client client({"user", "domain", tarnhollow::SecretString("password")}, opts);
  // NTLM's first message must precede the answer to a challenge.
  client.negotiate();
  if (auto auth = client.authenticate(in)) {
    if (!ntlm::decode_authenticate(*auth)) std::abort();
    (void)client.unseal(in);
  }
  return 0;
}
