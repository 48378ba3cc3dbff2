/*
 * Drives the client's side of the capability exchange and finalization, one server PDU at a time.
 * step() unwraps a PDU with decode_slow_path, keeps only data of the I/O channel, and acts on it
 * according to the sequence state. A Demand Active gives the only non-empty answer and moves the
 * state to Finalization, where a Font Map completes it. Error info received in between is kept, so
 * that a later ultimatum is reported with its code.
 */
#include "rdp/activation.hpp"

#include <fmt/format.h>

#include "rdp/errors.hpp"
#include "rdp/x224.hpp"

namespace tarnhollow::rdp {

std::vector<uint8_t> frame_send_data(uint16_t user_channel, uint16_t channel,
                                     std::span<const uint8_t> payload) {
  return x224::encode_data(mcs::send_data_request(user_channel, channel, payload));
}

// An MCS PDU of any other type is not an error: kind stays Other, and the callers ignore it.
Result<SlowPath> decode_slow_path(std::span<const uint8_t> pdu) {
  TH_TRY(auto mcs_pdu, x224::decode_data(pdu));
  TH_TRY(uint8_t type, mcs::domain_pdu_type(mcs_pdu));
  SlowPath out;
  if (type == uint8_t(mcs::DomainPduType::SendDataIndication)) {
    TH_TRY(out.data, mcs::decode_send_data_indication(mcs_pdu));
    out.kind = SlowPath::Data;
  } else if (type == uint8_t(mcs::DomainPduType::DisconnectProviderUltimatum)) {
    TH_TRY(auto u, mcs::decode_disconnect_ultimatum(mcs_pdu));
    out.kind = SlowPath::Ultimatum;
    out.reason = u.reason;
  }
  return out;
}

namespace {
Error activation_error(std::string text, const Error& cause) {
  return connection_error(ConnectionError{ConnectionErrorKind::General}, std::move(text), cause);
}
}  // namespace

Result<std::vector<uint8_t>> ActivationSequence::step(std::span<const uint8_t> pdu) {
  std::vector<uint8_t> out;
  if (pdu.empty() || pdu[0] != 0x03) return out;  // fast-path output before the end: skipped
  auto slow = decode_slow_path(pdu);
  if (!slow) return fail(activation_error("capability exchange", slow.error()));
  if (slow->kind == SlowPath::Ultimatum) {
    std::string text = "the server ended the connection during the capability exchange";
    if (error_info_) text += fmt::format(" (error info 0x{:08X})", *error_info_);
    return fail(connection_error(ConnectionError{ConnectionErrorKind::General}, text));
  }
  if (slow->kind != SlowPath::Data || slow->data.channel_id != io_channel_) return out;
  auto control = share::decode_share_control(slow->data.payload);
  if (!control) return fail(activation_error("capability exchange", control.error()));
  // The state is not checked here: a repeated Demand Active replaces demand_ and puts the sequence
  // back in Finalization.
  if (control->type == share::PDUTYPE_DEMANDACTIVEPDU) {
    auto demand = share::decode_demand_active(control->body);
    if (!demand) return fail(activation_error("demand active", demand.error()));
    // Checked before demand_ is assigned, so a refused size leaves the earlier demand and state as
    // they were.
    if (demand->desktop_width > share::MAX_DESKTOP_SIDE ||
        demand->desktop_height > share::MAX_DESKTOP_SIDE)
      return fail(Error::of(
          DesktopTooLarge{demand->desktop_width, demand->desktop_height},
          fmt::format("demand active: desktop of {}x{} past the {}x{} limit", demand->desktop_width,
                      demand->desktop_height, share::MAX_DESKTOP_SIDE, share::MAX_DESKTOP_SIDE)));
    demand_ = std::move(*demand);
    auto caps = config_.caps;
    // The client takes the server's desktop size and announces it back.
    caps.desktop_width = demand_.desktop_width;
    caps.desktop_height = demand_.desktop_height;
    auto confirm = share::encode_confirm_active(user_channel_, demand_.share_id, caps);
    out = frame_send_data(user_channel_, io_channel_, confirm);
    // The finalization PDUs follow Confirm Active in the same buffer, without waiting for the
    // server's own; each has its own framing.
    for (const auto& p : share::client_finalization(user_channel_, demand_.share_id)) {
      auto f = frame_send_data(user_channel_, io_channel_, p);
      out.insert(out.end(), f.begin(), f.end());
    }
    state_ = State::Finalization;
    return out;
  }
  // Data PDUs count only between Demand Active and Font Map; before and after, they are skipped.
  if (control->type != share::PDUTYPE_DATAPDU || state_ != State::Finalization) return out;
  auto data = share::decode_share_data(control->body);
  if (!data) return fail(activation_error("connection finalization", data.error()));
  if (data->type2 == share::PDUTYPE2_SET_ERROR_INFO_PDU) {
    auto info = share::decode_error_info(data->data);
    // Zero means no error, and it does not erase a code received earlier.
    if (info && *info != 0) error_info_ = *info;
  } else if (data->type2 == share::PDUTYPE2_FONTMAP) {
    // The font map is the server's last finalization PDU.
    state_ = State::Finalized;
  }
  return out;
}

}  // namespace tarnhollow::rdp
