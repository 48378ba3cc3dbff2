// MCS (T.125) as RDP uses it: Connect Initial and Connect Response with the GCC conference
// create request and response around the client and server data blocks, and the domain PDUs
// (Erect Domain, Attach User, Channel Join, Send Data, Disconnect Provider Ultimatum).
// Encoders return the MCS PDU only; the caller wraps it in TPKT and X.224 data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::rdp::mcs {

// A static virtual channel as the client announces it.
struct ChannelDef {
  std::string name;  // at most 7 ASCII characters
  uint32_t options = 0;
};

inline constexpr uint32_t CHANNEL_OPTION_INITIALIZED = 0x80000000;
inline constexpr uint32_t CHANNEL_OPTION_ENCRYPT_RDP = 0x40000000;
inline constexpr uint32_t CHANNEL_OPTION_COMPRESS_RDP = 0x00800000;

// Client Core Data and the rest of what the client tells the server in its connect data.
struct ClientCoreData {
  uint32_t version = 0x00080004;
  uint16_t desktop_width = 0;
  uint16_t desktop_height = 0;
  uint32_t keyboard_layout = 0;
  uint32_t client_build = 0;
  std::string client_name;  // at most 15 characters are sent
  uint32_t keyboard_type = 4;
  uint32_t keyboard_subtype = 0;
  uint32_t keyboard_function_keys = 12;
  std::string ime_file_name;
  uint16_t high_color_depth = 24;
  uint16_t supported_color_depths = 0x000F;  // 24, 16, 15 and 32 bits per pixel
  uint16_t early_capability_flags = 0;
  std::string dig_product_id;
  uint8_t connection_type = 0;
  uint32_t server_selected_protocol = 0;
  uint32_t desktop_scale_factor = 100;
  uint32_t device_scale_factor = 100;
};

inline constexpr uint16_t RNS_UD_CS_SUPPORT_ERRINFO_PDU = 0x0001;
inline constexpr uint16_t RNS_UD_CS_WANT_32BPP_SESSION = 0x0002;
inline constexpr uint16_t RNS_UD_CS_VALID_CONNECTION_TYPE = 0x0020;

struct ClientData {
  ClientCoreData core;
  std::vector<ChannelDef> channels;
  uint32_t cluster_flags = 0x0000000D;  // redirection supported, version 4
};

// The client data blocks (core, security, network, cluster), without the GCC wrapping.
std::vector<uint8_t> encode_client_data(const ClientData& data);
// The complete MCS Connect Initial with the GCC conference create request.
std::vector<uint8_t> encode_connect_initial(const ClientData& data);

struct ServerData {
  uint32_t version = 0;
  uint32_t client_requested_protocols = 0;
  uint32_t early_capability_flags = 0;
  uint32_t encryption_method = 0;
  uint32_t encryption_level = 0;
  uint16_t io_channel = 0;
  std::vector<uint16_t> channel_ids;  // in the order of the client's channels
  std::optional<uint16_t> message_channel;
};

struct ConnectResponse {
  uint8_t result = 0;  // 0: rt-successful
  ServerData data;
};
Result<ConnectResponse> decode_connect_response(std::span<const uint8_t> pdu);
// The server data blocks alone.
Result<ServerData> decode_server_data(std::span<const uint8_t> blocks);

// Domain PDUs.
std::vector<uint8_t> erect_domain_request();
std::vector<uint8_t> attach_user_request();
struct AttachUserConfirm {
  uint8_t result = 0;
  std::optional<uint16_t> user_id;
};
Result<AttachUserConfirm> decode_attach_user_confirm(std::span<const uint8_t> pdu);
std::vector<uint8_t> channel_join_request(uint16_t user_id, uint16_t channel_id);
struct ChannelJoinConfirm {
  uint8_t result = 0;
  uint16_t initiator = 0;
  uint16_t requested = 0;
  std::optional<uint16_t> channel_id;
};
Result<ChannelJoinConfirm> decode_channel_join_confirm(std::span<const uint8_t> pdu);

std::vector<uint8_t> send_data_request(uint16_t user_id, uint16_t channel_id,
                                       std::span<const uint8_t> payload);

// Reasons of a Disconnect Provider Ultimatum.
inline constexpr uint8_t RN_USER_REQUESTED = 3;
std::vector<uint8_t> disconnect_provider_ultimatum(uint8_t reason);

// What a server's domain PDU carries.
struct SendDataIndication {
  uint16_t initiator = 0;
  uint16_t channel_id = 0;
  std::span<const uint8_t> payload;
};
struct DisconnectUltimatum {
  uint8_t reason = 0;
};
enum class DomainPduType : uint8_t {
  AttachUserConfirm = 11,
  ChannelJoinConfirm = 15,
  DisconnectProviderUltimatum = 8,
  SendDataIndication = 26,
};
// The type of the domain PDU at the front of `pdu`.
Result<uint8_t> domain_pdu_type(std::span<const uint8_t> pdu);
Result<SendDataIndication> decode_send_data_indication(std::span<const uint8_t> pdu);
Result<DisconnectUltimatum> decode_disconnect_ultimatum(std::span<const uint8_t> pdu);

}  // namespace tarnhollow::rdp::mcs
