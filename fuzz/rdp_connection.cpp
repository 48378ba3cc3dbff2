// The decoders of what a server sends during the connection sequence: MCS connect response
// with its GCC data, domain PDUs, licensing, share control and share data headers, Demand
// Active and the finalization that follows it. None may crash or read past its input.
#include <cstdint>
#include <span>

#include "rdp/activation.hpp"
#include "rdp/mcs.hpp"
#include "rdp/share.hpp"
#include "rdp/x224.hpp"

namespace rdp = tarnhollow::rdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto mcs = rdp::x224::decode_data(in);
      if (mcs) (void)rdp::mcs::decode_connect_response(*mcs);
      (void)rdp::mcs::decode_connect_response(in);
      (void)rdp::mcs::decode_server_data(in);
      break;
    }
    case 1:
      (void)rdp::mcs::decode_attach_user_confirm(in);
      (void)rdp::mcs::decode_channel_join_confirm(in);
      (void)rdp::mcs::decode_send_data_indication(in);
      (void)rdp::mcs::decode_disconnect_ultimatum(in);
      (void)rdp::decode_slow_path(in);
      break;
    case 2:
      (void)rdp::share::decode_license(in);
      break;
    case 3: {
      auto control = rdp::share::decode_share_control(in);
      if (control) {
        (void)rdp::share::decode_demand_active(control->body);
        auto d = rdp::share::decode_share_data(control->body);
        if (d) {
          (void)rdp::share::decode_control_action(d->data);
          (void)rdp::share::decode_error_info(d->data);
        }
      }
      break;
    }
    case 4: {
      // A run of PDUs through the capability exchange and the finalization.
      rdp::ActivationSequence sequence({}, 1003, 1007);
      while (!in.empty()) {
        auto info = rdp::x224::detect_pdu(in);
        if (!info || !*info || (*info)->length == 0 || (*info)->length > in.size()) break;
        if (!sequence.step(in.first((*info)->length))) break;
        in = in.subspan((*info)->length);
      }
      break;
    }
  }
  return 0;
}
