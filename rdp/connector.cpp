/*
 * Carries the client side of RDP connection setup from the X.224 request to the end of activation.
 * Each call checks `state_`, does its work and moves `state_` on after its own checks have passed,
 * so a rejected PDU leaves the state where it was. The negotiation and security phases have one
 * method each; from AfterSecurity on, `step` picks the handler. The connect response fills the
 * queue `joins_`, each join confirm takes one entry off, and the empty queue leads to Client Info
 * and licensing. Licensing creates the ActivationSequence that handles the remaining PDUs, and
 * `result` gathers what the phases stored.
 */
#include "rdp/connector.hpp"

#include <fmt/format.h>

#include "rdp/errors.hpp"
#include "rdp/mcs.hpp"
#include "rdp/share.hpp"
#include "rdp/x224.hpp"

namespace tarnhollow::rdp {

namespace {
Error state_error(const char* what) {
  return connection_error(ConnectionError{ConnectionErrorKind::General},
                          fmt::format("connector is not ready to {}", what));
}
Error negotiation(std::string text) {
  return connection_error(ConnectionError{ConnectionErrorKind::Negotiation}, std::move(text));
}
// Keeps the decoder's error as the cause, so the final error tells both the step and the detail.
Error step_error(std::string context, const Error& cause) {
  return connection_error(ConnectionError{ConnectionErrorKind::General}, std::move(context), cause);
}
Error general(std::string text) {
  return connection_error(ConnectionError{ConnectionErrorKind::General}, std::move(text));
}
}  // namespace

// `on_license` calls this after the MCS connect has already sent the same desktop size and
// keyboard values. Changing `config_` between the two would make the client announce two different
// desktops, which is why `set_desktop` has to come earlier.
ActivationConfig activation_config(const ConnectorConfig& c) {
  ActivationConfig a;
  a.caps.desktop_width = c.desktop_width;
  a.caps.desktop_height = c.desktop_height;
  a.caps.bpp = c.color_depth;
  a.caps.keyboard_layout = c.keyboard_layout;
  a.caps.keyboard_type = c.keyboard_type;
  a.caps.keyboard_subtype = c.keyboard_subtype;
  a.caps.keyboard_function_keys = c.keyboard_function_keys;
  a.caps.os_major_type = c.platform;
  a.caps.lossy_bitmap_compression = c.lossy_bitmap_compression;
  a.caps.server_pointer = c.server_pointer;
  return a;
}

// The channel set is shared so that `result` can hand the session the same object the caller
// registered its channels in.
ClientConnector::ClientConnector(ConnectorConfig config)
    : config_(std::move(config)), channels_(std::make_shared<svc::StaticChannelSet>()) {}

PduHint ClientConnector::next_pdu_hint() const {
  switch (state_) {
    case State::ConnectionRequest:
    case State::AfterSecurity:
      return PduHint::None;
    case State::ConnectionConfirm:
    case State::SecurityUpgrade:
    case State::Credssp:
      return PduHint::External;
    case State::EarlyAuthorization:
      return PduHint::EarlyAuthorization;
    case State::Connected:
      return PduHint::None;
    // Covers the five states in which `step` reads a PDU: McsConnectResponse, AttachUserConfirm,
    // ChannelJoin, Licensing and Activation. A state added to the enum ends up here unless it gets
    // its own case.
    default:
      return PduHint::Rdp;
  }
}

// The caller alternates this with `next_pdu_hint` until `connected`. AfterSecurity ignores `input`
// because the client writes first there. The earlier states have their own methods, so calling
// `step` in them, or once Connected, gives the error of the default case.
Result<std::vector<uint8_t>> ClientConnector::step(std::span<const uint8_t> input) {
  switch (state_) {
    case State::AfterSecurity: {
      mcs::ClientData data;
      auto& core = data.core;
      core.desktop_width = config_.desktop_width;
      core.desktop_height = config_.desktop_height;
      core.keyboard_layout = config_.keyboard_layout;
      core.client_build = config_.client_build;
      core.client_name = config_.client_name;
      core.keyboard_type = config_.keyboard_type;
      core.keyboard_subtype = config_.keyboard_subtype;
      core.keyboard_function_keys = config_.keyboard_function_keys;
      core.ime_file_name = config_.ime_file_name;
      core.dig_product_id = config_.client_product_id;
      // This field stops at 24 bits; a 32-bit session is requested through the WANT_32BPP flag
      // below, set when `color_depth` is 32.
      core.high_color_depth = 24;
      core.supported_color_depths = 0x000F;
      core.early_capability_flags =
          mcs::RNS_UD_CS_SUPPORT_ERRINFO_PDU | mcs::RNS_UD_CS_VALID_CONNECTION_TYPE |
          (config_.color_depth == 32 ? mcs::RNS_UD_CS_WANT_32BPP_SESSION : 0);
      core.connection_type = config_.connection_type;
      // Repeats the server's choice from the X.224 confirm so that the server can compare it with
      // what it sent. It is nonzero by now, since `connection_confirm` refuses 0.
      core.server_selected_protocol = selected_protocol_;
      core.desktop_scale_factor = config_.desktop_scale_factor;
      // The protocol knows just the device scales 100, 140 and 180, so the desktop scale is
      // rounded down to one of them: 125 gives 100, 150 gives 140 and 250 gives 180.
      core.device_scale_factor = config_.desktop_scale_factor >= 180   ? 180
                                 : config_.desktop_scale_factor >= 140 ? 140
                                                                       : 100;
      // The order matters: the server returns its channel ids by position, and
      // `on_connect_response` matches them to the set by index. Channels added or removed after
      // this point would shift that mapping.
      for (size_t i = 0; i < channels_->size(); ++i)
        data.channels.push_back(
            mcs::ChannelDef{std::string(channels_->at(i).name()), channels_->at(i).options()});
      state_ = State::McsConnectResponse;
      return x224::encode_data(mcs::encode_connect_initial(data));
    }
    case State::McsConnectResponse:
      return on_connect_response(input);
    case State::AttachUserConfirm:
      return on_attach_user_confirm(input);
    case State::ChannelJoin:
      return on_channel_join_confirm(input);
    case State::Licensing:
      return on_license(input);
    case State::Activation: {
      // `activation_` holds a value here because `on_license` creates it before entering this
      // state. The bytes are returned on the finalizing step too, since they may still have to be
      // sent.
      auto out = activation_->step(input);
      if (!out) return out;
      if (activation_->finalized()) state_ = State::Connected;
      return out;
    }
    default:
      return fail(state_error("step the connection sequence"));
  }
}

// Stores the ids the server assigned, builds the join queue and answers with two PDUs in one
// buffer. Erect Domain gets no reply, so the next PDU to wait for is the Attach User confirm.
Result<std::vector<uint8_t>> ClientConnector::on_connect_response(std::span<const uint8_t> pdu) {
  auto mcs_pdu = x224::decode_data(pdu);
  if (!mcs_pdu) return fail(step_error("MCS connect response", mcs_pdu.error()));
  auto response = mcs::decode_connect_response(*mcs_pdu);
  if (!response) return fail(step_error("MCS connect response", response.error()));
  if (response->result != 0)
    return fail(general(
        fmt::format("the server refused the MCS connection (result {})", response->result)));
  io_channel_ = response->data.io_channel;
  // Ids start at 0, meaning not opened. If the server returns fewer ids than channels were
  // announced, the rest stay 0; surplus ids are ignored.
  channel_ids_.assign(channels_->size(), 0);
  for (size_t i = 0; i < channel_ids_.size() && i < response->data.channel_ids.size(); ++i)
    channel_ids_[i] = response->data.channel_ids[i];
  // With I/O channel 1003, channel ids 1004, 0 and 1005 and no message channel, the queue becomes
  // 0, 1003, 1004, 1005. The leading 0 is a placeholder that `on_attach_user_confirm` overwrites,
  // while the unopened channel is left out.
  joins_.clear();
  joins_.push_back(0);  // the user channel, known after Attach User
  joins_.push_back(io_channel_);
  for (uint16_t id : channel_ids_)
    if (id != 0) joins_.push_back(id);
  if (response->data.message_channel) joins_.push_back(*response->data.message_channel);
  state_ = State::AttachUserConfirm;
  auto out = x224::encode_data(mcs::erect_domain_request());
  auto attach = x224::encode_data(mcs::attach_user_request());
  out.insert(out.end(), attach.begin(), attach.end());
  return out;
}

Result<std::vector<uint8_t>> ClientConnector::on_attach_user_confirm(std::span<const uint8_t> pdu) {
  auto mcs_pdu = x224::decode_data(pdu);
  if (!mcs_pdu) return fail(step_error("MCS attach user confirm", mcs_pdu.error()));
  auto confirm = mcs::decode_attach_user_confirm(*mcs_pdu);
  if (!confirm) return fail(step_error("MCS attach user confirm", confirm.error()));
  // A result of 0 without a user id counts as a refusal too, so the dereference below has a value.
  if (confirm->result != 0 || !confirm->user_id)
    return fail(
        general(fmt::format("the server refused to attach the user (result {})", confirm->result)));
  user_channel_ = *confirm->user_id;
  // Fills the placeholder before the first join request goes out, so the user's own channel is
  // joined first.
  joins_.front() = user_channel_;
  state_ = State::ChannelJoin;
  return x224::encode_data(mcs::channel_join_request(user_channel_, joins_.front()));
}

// Joins run one at a time: the front entry stays queued until its confirm arrives. The queue is
// not empty in this state, because it starts with at least the user and I/O channels and the state
// ends when the last one is removed.
Result<std::vector<uint8_t>> ClientConnector::on_channel_join_confirm(
    std::span<const uint8_t> pdu) {
  auto mcs_pdu = x224::decode_data(pdu);
  if (!mcs_pdu) return fail(step_error("MCS channel join confirm", mcs_pdu.error()));
  auto confirm = mcs::decode_channel_join_confirm(*mcs_pdu);
  if (!confirm) return fail(step_error("MCS channel join confirm", confirm.error()));
  // A confirm for a channel other than the one just requested is an error even when its result is
  // 0.
  if (confirm->result != 0 || confirm->requested != joins_.front())
    return fail(general(fmt::format("the server refused to join channel {} (result {})",
                                    joins_.front(), confirm->result)));
  joins_.erase(joins_.begin());
  return next_join_or_client_info();
}

// While entries remain, this requests the next one and the state stays ChannelJoin. With the queue
// empty it sends Client Info and moves to Licensing. The configuration has no password field, so
// names alone are filled in here.
std::vector<uint8_t> ClientConnector::next_join_or_client_info() {
  if (!joins_.empty())
    return x224::encode_data(mcs::channel_join_request(user_channel_, joins_.front()));
  share::ClientInfo info;
  info.domain = config_.domain;
  info.user_name = config_.user_name;
  info.alternate_shell = config_.alternate_shell;
  info.working_dir = config_.working_dir;
  info.client_dir = config_.client_dir;
  info.flags = share::INFO_MOUSE | share::INFO_DISABLECTRLALTDEL | share::INFO_UNICODE |
               share::INFO_MAXIMIZESHELL | share::INFO_LOGONNOTIFY | share::INFO_ENABLEWINDOWSKEY |
               share::INFO_LOGONERRORS | share::INFO_MOUSE_HAS_WHEEL;
  if (config_.autologon) info.flags |= share::INFO_AUTOLOGON;
  // The protocol flag is negative: it is set when playback is not wanted.
  if (!config_.audio_playback) info.flags |= share::INFO_NOAUDIOPLAYBACK;
  if (config_.bulk_compression)
    info.flags |= share::INFO_COMPRESSION | share::INFO_COMPRESSION_TYPE_64K;
  info.performance_flags = config_.performance_flags;
  state_ = State::Licensing;
  return frame_send_data(user_channel_, io_channel_, share::encode_client_info(info));
}

Result<std::vector<uint8_t>> ClientConnector::on_license(std::span<const uint8_t> pdu) {
  auto slow = decode_slow_path(pdu);
  if (!slow) return fail(step_error("licensing", slow.error()));
  if (slow->kind == SlowPath::Ultimatum)
    return fail(general("the server ended the connection during licensing"));
  // Traffic on other channels, or of another kind, may arrive before the license PDU. It is
  // skipped with nothing to send, and the state stays Licensing so that the next PDU is tried.
  if (slow->kind != SlowPath::Data || slow->data.channel_id != io_channel_)
    return std::vector<uint8_t>{};
  auto outcome = share::decode_license(slow->data.payload);
  if (!outcome) {
    // An error that is already a ConnectionError goes out unchanged; wrapping it would replace its
    // kind with General.
    if (outcome.error().kind<ConnectionError>()) return fail(std::move(outcome).error());
    return fail(step_error("licensing", outcome.error()));
  }
  // Must come before the state change, since `step` dereferences `activation_` in Activation.
  // Nothing is sent, as the server speaks next with its Demand Active.
  activation_.emplace(activation_config(config_), io_channel_, user_channel_);
  state_ = State::Activation;
  return std::vector<uint8_t>{};
}

// The desktop size comes from the server's Demand Active and may differ from the configured one.
// Without an activation, those fields keep their defaults.
ConnectionResult ClientConnector::result() const {
  ConnectionResult r;
  r.io_channel = io_channel_;
  r.user_channel = user_channel_;
  r.channel_ids = channel_ids_;
  r.channels = channels_;
  r.server_pointer = config_.server_pointer;
  r.software_pointer = config_.software_pointer;
  if (activation_) {
    r.share_id = activation_->share_id();
    r.desktop_width = activation_->demand_active().desktop_width;
    r.desktop_height = activation_->demand_active().desktop_height;
    // When the server names no chunk size, the default from ConnectionResult stays in force.
    if (auto chunk = activation_->demand_active().vc_chunk_size) r.vc_chunk_size = *chunk;
    r.multifragment_max = activation_->demand_active().multifragment_max.value_or(0);
    r.input_flags = activation_->demand_active().input_flags;
    r.activation = activation_->config();
  }
  return r;
}

Result<std::vector<uint8_t>> ClientConnector::connection_request() {
  if (state_ != State::ConnectionRequest) return fail(state_error("write the connection request"));
  x224::ConnectionRequest r;
  r.negotiation = x224::NegotiationRequest{0, config_.requested_protocols};
  state_ = State::ConnectionConfirm;
  return x224::encode_connection_request(r);
}

Result<void> ClientConnector::connection_confirm(std::span<const uint8_t> pdu) {
  if (state_ != State::ConnectionConfirm) return fail(state_error("read the connection confirm"));
  auto c = x224::decode_connection_confirm(pdu);
  if (!c)
    return fail(connection_error(ConnectionError{ConnectionErrorKind::Negotiation},
                                 "X.224 connection confirm malformed", c.error()));
  if (c->failure)
    return fail(negotiation(fmt::format("the server refused the negotiation: {} (code {})",
                                        x224::failure_text(c->failure->code), c->failure->code)));
  // A confirm without negotiation data comes from a server that offers just the legacy security
  // layer, which this client does not speak.
  if (!c->response)
    return fail(negotiation("the server answered without negotiation (standard RDP security)"));
  uint32_t p = c->response->selected_protocol;
  // The choice must be a subset of the requested bits and also exactly one of the two CredSSP
  // protocols. With 0x2 | 0x8 requested, 0x2 and 0x8 pass; 0x1 fails the subset test, and 0xA
  // passes it but fails the last one.
  bool offered = (p != 0) && (p & config_.requested_protocols) == p &&
                 (p == x224::PROTOCOL_HYBRID || p == x224::PROTOCOL_HYBRID_EX);
  if (!offered)
    return fail(negotiation(
        fmt::format("the server selected protocol 0x{:08X}, which was not offered", p)));
  selected_protocol_ = p;
  state_ = State::SecurityUpgrade;
  return {};
}

Result<void> ClientConnector::mark_security_upgrade_done() {
  if (state_ != State::SecurityUpgrade) return fail(state_error("take the security upgrade"));
  state_ = State::Credssp;
  return {};
}

Result<void> ClientConnector::mark_credssp_done() {
  if (state_ != State::Credssp) return fail(state_error("finish CredSSP"));
  // Just HYBRID_EX makes the server send an authorization result after CredSSP. Waiting for one
  // under plain HYBRID would stall the connection.
  state_ = selected_protocol_ == x224::PROTOCOL_HYBRID_EX ? State::EarlyAuthorization
                                                          : State::AfterSecurity;
  return {};
}

Result<void> ClientConnector::early_authorization(std::span<const uint8_t> bytes) {
  if (state_ != State::EarlyAuthorization)
    return fail(state_error("read the authorization result"));
  if (bytes.size() != 4)
    return fail(connection_error(ConnectionError{ConnectionErrorKind::General},
                                 "early user authorization result malformed"));
  // Little-endian; 0 grants access and any other value denies it, so 05 00 00 00 reads as 5 and is
  // refused. Each byte is widened first because shifting a promoted `int` by 24 could reach its
  // sign bit.
  uint32_t v = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
               uint32_t(bytes[3]) << 24;
  if (v != 0)
    return fail(
        connection_error(ConnectionError{ConnectionErrorKind::AccessDenied}, "access denied"));
  state_ = State::AfterSecurity;
  return {};
}

}  // namespace tarnhollow::rdp
