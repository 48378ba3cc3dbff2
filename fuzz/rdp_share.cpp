// Share control PDUs of the active session from a hostile server: classified or refused,
// never a crash, and every span of the result lies inside the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/session_pdus.hpp"

namespace ses = tarnhollow::rdp::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto inside = [&](std::span<const uint8_t> s) {
    if (!s.empty() && (s.data() < data || s.data() + s.size() > data + size)) std::abort();
  };
  if (auto e = ses::decode_share_pdu(in)) {
    if (auto* d = std::get_if<ses::ShareData>(&*e)) inside(d->body);
    if (auto* c = std::get_if<ses::ShareControl>(&*e)) inside(c->body);
  }
  (void)ses::decode_save_session_info(in);
  return 0;
}
