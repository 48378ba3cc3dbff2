// The client connection state machine of the RDP stack. It writes the X.224 connection
// request, reads the confirm, waits for the security upgrade and for the end of network-level
// authentication (run by the caller), and then steps through the rest of the sequence one PDU
// at a time: MCS connect, Erect Domain, Attach User, channel joins, Client Info, licensing,
// the capability exchange and the finalization. It does no I/O: `step` takes the PDU that
// `next_pdu_hint` asked for and returns the bytes to send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "rdp/activation.hpp"
#include "rdp/svc.hpp"

namespace tarnhollow::rdp {

struct ConnectorConfig {
  // Network-level authentication only: CredSSP, with or without the early authorization result.
  uint32_t requested_protocols = 0x2 | 0x8;
  std::string user_name;
  std::string domain;  // empty for none
  uint16_t desktop_width = 1024;
  uint16_t desktop_height = 768;
  uint32_t desktop_scale_factor = 100;
  std::string client_name;
  uint32_t client_build = 0;
  uint32_t keyboard_type = 4;
  uint32_t keyboard_subtype = 0;
  uint32_t keyboard_function_keys = 12;
  uint32_t keyboard_layout = 0;
  uint8_t connection_type = 6;  // LAN
  std::string ime_file_name;
  std::string client_product_id;
  std::string client_dir;
  std::string alternate_shell;
  std::string working_dir;
  uint16_t color_depth = 32;
  bool lossy_bitmap_compression = true;
  uint16_t platform = 0;  // general capability major type: unspecified
  bool autologon = false;
  bool audio_playback = true;
  uint32_t performance_flags = 0x86;
  bool bulk_compression = true;  // MPPC with a 64 KB history
  bool server_pointer = true;
  bool software_pointer = false;
};

// What the connection sequence leaves to the active session.
struct ConnectionResult {
  uint16_t io_channel = 0;
  uint16_t user_channel = 0;
  uint32_t share_id = 0;
  uint16_t desktop_width = 0;
  uint16_t desktop_height = 0;
  bool server_pointer = true;
  bool software_pointer = false;
  size_t vc_chunk_size = svc::DEFAULT_CHUNK_SIZE;
  uint32_t multifragment_max = 0;
  uint16_t input_flags = 0;  // the server's input capability flags
  // The static channels with the ids the server gave them, in registration order (0: the
  // server did not open the channel).
  std::vector<uint16_t> channel_ids;
  std::shared_ptr<svc::StaticChannelSet> channels;
  ActivationConfig activation;  // kept for a reactivation
};

// What the connector needs next.
enum class PduHint {
  None,                // nothing: the next step writes first
  Rdp,                 // one whole RDP PDU (TPKT or fast-path)
  EarlyAuthorization,  // the four bytes of the early user authorization result
  External,            // a step the caller runs itself (RDCleanPath, CredSSP, upgrade)
};

class ClientConnector {
 public:
  enum class State {
    ConnectionRequest,   // nothing written yet
    ConnectionConfirm,   // waiting for the server's X.224 answer
    SecurityUpgrade,     // the TLS leg must be set up before going on
    Credssp,             // network-level authentication runs
    EarlyAuthorization,  // (HYBRID_EX) the server's authorization result is due
    AfterSecurity,       // the rest of the connection sequence follows
    McsConnectResponse,
    AttachUserConfirm,
    ChannelJoin,
    Licensing,
    Activation,  // capability exchange and finalization
    Connected,
  };

  explicit ClientConnector(ConnectorConfig config);

  State state() const { return state_; }
  uint32_t selected_protocol() const { return selected_protocol_; }

  // Writes the X.224 connection request with its negotiation request.
  Result<std::vector<uint8_t>> connection_request();
  // Takes the server's X.224 connection confirm. A refusal or an answer that selects a
  // protocol the client did not offer fails with a Negotiation connection error.
  Result<void> connection_confirm(std::span<const uint8_t> pdu);
  Result<void> mark_security_upgrade_done();
  Result<void> mark_credssp_done();
  // The four-byte Early User Authorization Result of HYBRID_EX; a refusal fails with an
  // AccessDenied connection error.
  Result<void> early_authorization(std::span<const uint8_t> bytes);

  // Static channels announced in the client network data; only before the MCS connect.
  svc::StaticChannelSet& channels() { return *channels_; }
  // The desktop size and scale that the MCS connect and the capabilities ask for; only before
  // the MCS connect.
  void set_desktop(uint16_t width, uint16_t height, uint32_t scale_factor) {
    config_.desktop_width = width;
    config_.desktop_height = height;
    config_.desktop_scale_factor = scale_factor;
  }

  PduHint next_pdu_hint() const;
  // From AfterSecurity on: takes the PDU asked for (nothing when the hint is None) and returns
  // the bytes to send, possibly several PDUs one after the other. Errors are connection errors.
  Result<std::vector<uint8_t>> step(std::span<const uint8_t> input);
  bool connected() const { return state_ == State::Connected; }
  // Once connected.
  ConnectionResult result() const;

 private:
  Result<std::vector<uint8_t>> on_connect_response(std::span<const uint8_t> pdu);
  Result<std::vector<uint8_t>> on_attach_user_confirm(std::span<const uint8_t> pdu);
  Result<std::vector<uint8_t>> on_channel_join_confirm(std::span<const uint8_t> pdu);
  Result<std::vector<uint8_t>> on_license(std::span<const uint8_t> pdu);
  std::vector<uint8_t> next_join_or_client_info();

  ConnectorConfig config_;
  State state_ = State::ConnectionRequest;
  uint32_t selected_protocol_ = 0;
  std::shared_ptr<svc::StaticChannelSet> channels_;
  uint16_t io_channel_ = 0;
  uint16_t user_channel_ = 0;
  std::vector<uint16_t> channel_ids_;
  std::vector<uint16_t> joins_;  // channels still to join, front first
  std::optional<ActivationSequence> activation_;
};

// The connector's configuration in the form of the capability exchange.
ActivationConfig activation_config(const ConnectorConfig& config);

}  // namespace tarnhollow::rdp
