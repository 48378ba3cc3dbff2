// Share-level PDUs of the active session that end, pause or describe it: Set Error Info and
// the disconnect reason it gives, Save Session Info (logon notices and the auto-reconnect
// cookie), Shutdown Request and Shutdown Denied, and Deactivate All. One share control PDU in,
// one classified event out; the rest of the share data goes to the caller unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::rdp::session {

// Share control PDU types.
inline constexpr uint16_t PDUTYPE_DEMANDACTIVEPDU = 0x1;
inline constexpr uint16_t PDUTYPE_CONFIRMACTIVEPDU = 0x3;
inline constexpr uint16_t PDUTYPE_DEACTIVATEALLPDU = 0x6;
inline constexpr uint16_t PDUTYPE_DATAPDU = 0x7;
inline constexpr uint16_t PDUTYPE_SERVER_REDIR_PKT = 0xA;
// Share data PDU types of this file.
inline constexpr uint8_t PDUTYPE2_SHUTDOWN_REQUEST = 0x24;
inline constexpr uint8_t PDUTYPE2_SHUTDOWN_DENIED = 0x25;
inline constexpr uint8_t PDUTYPE2_SAVE_SESSION_INFO = 0x26;
inline constexpr uint8_t PDUTYPE2_SET_ERROR_INFO_PDU = 0x2F;

// Error info codes the session tells apart.
inline constexpr uint32_t ERRINFO_NONE = 0x0000;
inline constexpr uint32_t ERRINFO_RPC_INITIATED_DISCONNECT = 0x0001;
inline constexpr uint32_t ERRINFO_RPC_INITIATED_LOGOFF = 0x0002;
inline constexpr uint32_t ERRINFO_RPC_INITIATED_DISCONNECT_BYUSER = 0x000B;
inline constexpr uint32_t ERRINFO_LOGOFF_BY_USER = 0x000C;

// The text of an error info code; unknown codes give a text with the code in hexadecimal.
std::string error_info_text(uint32_t code);

// Why the server ended the session, as the session reports it.
struct DisconnectReason {
  enum class Kind { UserInitiated, ServerInitiated, Other };
  Kind kind = Kind::Other;
  std::string text;  // "user initiated disconnect", "server initiated disconnect" or another
};
// MCS Disconnect Provider Ultimatum reasons.
inline constexpr uint8_t RN_DOMAIN_DISCONNECTED = 0;
inline constexpr uint8_t RN_PROVIDER_INITIATED = 1;
inline constexpr uint8_t RN_TOKEN_PURGED = 2;
inline constexpr uint8_t RN_USER_REQUESTED = 3;
inline constexpr uint8_t RN_CHANNEL_PURGED = 4;
// The reason for an end of the session: the last error info the server set (when not
// ERRINFO_NONE) says more than the ultimatum's reason, so it wins.
DisconnectReason disconnect_reason(uint32_t last_error_info, uint8_t ultimatum_reason);

// Save Session Info.
struct LogonInfo {
  uint32_t session_id = 0;
  std::string domain;
  std::string user_name;
};
struct AutoReconnectCookie {
  uint32_t logon_id = 0;
  SecretBytes random_bits;  // 16 bytes; the proof of the next reconnection
};
struct LogonErrors {
  uint32_t notification_type = 0;
  uint32_t notification_data = 0;
};
struct SaveSessionInfo {
  enum class Type { Logon, LogonLong, PlainNotify, ExtendedInfo };
  Type type = Type::Logon;
  std::optional<LogonInfo> logon;             // Logon, LogonLong
  std::optional<AutoReconnectCookie> cookie;  // ExtendedInfo with a cookie
  std::optional<LogonErrors> errors;          // ExtendedInfo with logon errors
};
Result<SaveSessionInfo> decode_save_session_info(std::span<const uint8_t> body);

// One share control PDU of the I/O channel, classified.
struct ErrorInfo {
  uint32_t code = 0;
};
struct ShutdownDenied {};
struct DeactivateAll {
  uint32_t share_id = 0;
};
// Any other share data PDU: its type and body for the rest of the active stage.
struct ShareData {
  uint32_t share_id = 0;
  uint8_t pdu_type2 = 0;
  std::span<const uint8_t> body;
};
// Any other share control PDU (Demand Active, server redirection...).
struct ShareControl {
  uint16_t pdu_type = 0;
  std::span<const uint8_t> body;  // after the share control header
};
using ShareEvent = std::variant<ErrorInfo, SaveSessionInfo, ShutdownDenied, DeactivateAll,
                                ShareData, ShareControl>;

// The spans of the result point into `pdu`. Compressed share data is refused: the client never
// offers bulk compression.
Result<ShareEvent> decode_share_pdu(std::span<const uint8_t> pdu);

// The client's Shutdown Request: a share data PDU from the user channel.
std::vector<uint8_t> encode_shutdown_request(uint32_t share_id, uint16_t user_channel_id);

}  // namespace tarnhollow::rdp::session
