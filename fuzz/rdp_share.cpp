// Share control PDUs of the active session from a hostile server, read as the active stage
// reads them: headers split or refused, never a crash, and every span lies inside the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/share.hpp"

namespace share = tarnhollow::rdp::share;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto inside = [&](std::span<const uint8_t> s) {
    if (!s.empty() && (s.data() < data || s.data() + s.size() > data + size)) std::abort();
  };
  if (auto control = share::decode_share_control(in)) {
    inside(control->body);
    if (auto d = share::decode_share_data(control->body)) {
      inside(d->data);
      (void)share::decode_error_info(d->data);
      (void)share::decode_save_session_info(d->data);
    }
  }
  (void)share::decode_save_session_info(in);
  return 0;
}
