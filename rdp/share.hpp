// The slow-path PDUs of the connection sequence and the active session: security header,
// Client Info, licensing, share control and share data headers, the capability sets of
// Demand Active and Confirm Active, and the finalization PDUs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::rdp::share {

// Basic security header flags.
inline constexpr uint16_t SEC_INFO_PKT = 0x0040;
inline constexpr uint16_t SEC_LICENSE_PKT = 0x0080;

// Client Info: the extended info packet's time zone is the empty default.
struct ClientInfo {
  std::string domain;
  std::string user_name;
  std::string alternate_shell;
  std::string working_dir;
  std::string client_address = "127.0.0.1";
  std::string client_dir;
  uint32_t flags = 0;
  uint32_t performance_flags = 0;
};

inline constexpr uint32_t INFO_MOUSE = 0x00000001;
inline constexpr uint32_t INFO_DISABLECTRLALTDEL = 0x00000002;
inline constexpr uint32_t INFO_AUTOLOGON = 0x00000008;
inline constexpr uint32_t INFO_UNICODE = 0x00000010;
inline constexpr uint32_t INFO_MAXIMIZESHELL = 0x00000020;
inline constexpr uint32_t INFO_LOGONNOTIFY = 0x00000040;
inline constexpr uint32_t INFO_COMPRESSION = 0x00000080;
inline constexpr uint32_t INFO_ENABLEWINDOWSKEY = 0x00000100;
inline constexpr uint32_t INFO_COMPRESSION_TYPE_64K = 0x00000200;
inline constexpr uint32_t INFO_LOGONERRORS = 0x00010000;
inline constexpr uint32_t INFO_MOUSE_HAS_WHEEL = 0x00020000;
inline constexpr uint32_t INFO_NOAUDIOPLAYBACK = 0x00080000;

// The security header and the info packet: the payload of the Client Info PDU. No password
// travels here: the credential went through CredSSP, and without automatic logon the server
// would not use it.
std::vector<uint8_t> encode_client_info(const ClientInfo& info);

// Licensing. The server either reports a valid client at once (a licence error message with
// STATUS_VALID_CLIENT and no state transition), or sends a licence after an exchange this
// client does not carry out.
enum class LicenseOutcome { ValidClient, Licensed };
// Takes a PDU that starts with the basic security header; fails with a connection error
// naming what the server asked for.
Result<LicenseOutcome> decode_license(std::span<const uint8_t> payload);

// Share control PDU types.
inline constexpr uint16_t PDUTYPE_DEMANDACTIVEPDU = 0x1;
inline constexpr uint16_t PDUTYPE_CONFIRMACTIVEPDU = 0x3;
inline constexpr uint16_t PDUTYPE_DEACTIVATEALLPDU = 0x6;
inline constexpr uint16_t PDUTYPE_DATAPDU = 0x7;
inline constexpr uint16_t PDUTYPE_SERVER_REDIR_PKT = 0xA;

// Share data PDU types.
inline constexpr uint8_t PDUTYPE2_UPDATE = 2;
inline constexpr uint8_t PDUTYPE2_CONTROL = 20;
inline constexpr uint8_t PDUTYPE2_POINTER = 27;
inline constexpr uint8_t PDUTYPE2_SYNCHRONIZE = 31;
inline constexpr uint8_t PDUTYPE2_SHUTDOWN_REQUEST = 36;
inline constexpr uint8_t PDUTYPE2_SHUTDOWN_DENIED = 37;
inline constexpr uint8_t PDUTYPE2_SAVE_SESSION_INFO = 38;
inline constexpr uint8_t PDUTYPE2_FONTLIST = 39;
inline constexpr uint8_t PDUTYPE2_FONTMAP = 40;
inline constexpr uint8_t PDUTYPE2_SET_ERROR_INFO_PDU = 47;

inline constexpr uint16_t CTRLACTION_REQUEST_CONTROL = 1;
inline constexpr uint16_t CTRLACTION_GRANTED_CONTROL = 2;
inline constexpr uint16_t CTRLACTION_COOPERATE = 4;

// One share control PDU (a flow PDU is returned with type 0 and no body).
struct ShareControl {
  uint16_t type = 0;
  uint16_t source = 0;
  std::span<const uint8_t> body;  // after the share control header
};
Result<ShareControl> decode_share_control(std::span<const uint8_t> payload);

// One share data PDU. `data` is still compressed when `compression` has the compressed bit.
struct ShareData {
  uint32_t share_id = 0;
  uint8_t type2 = 0;
  uint8_t compression = 0;
  std::span<const uint8_t> data;
};
Result<ShareData> decode_share_data(std::span<const uint8_t> body);

// A share data PDU from the client (uncompressed).
std::vector<uint8_t> encode_share_data(uint16_t user_id, uint32_t share_id, uint8_t type2,
                                       std::span<const uint8_t> data);

// Largest side of a desktop the client adopts: what it asks for itself at most. A larger one
// would cost four bytes a pixel for a picture no window shows.
inline constexpr uint16_t MAX_DESKTOP_SIDE = 8192;

// What the client needs of Demand Active.
struct DemandActive {
  uint32_t share_id = 0;
  uint16_t desktop_width = 0;
  uint16_t desktop_height = 0;
  uint16_t preferred_bpp = 0;
  bool fast_path_output = false;
  std::optional<uint32_t> vc_chunk_size;  // the server's virtual channel chunk size
  std::optional<uint32_t> multifragment_max;
  // The server's input capability flags (INPUT_FLAG_*); none without an input capability set.
  uint16_t input_flags = 0;
  std::vector<uint16_t> capability_types;  // in the server's order
};
Result<DemandActive> decode_demand_active(std::span<const uint8_t> body);

// What the client's capability sets say.
struct ClientCapabilities {
  uint16_t desktop_width = 0;
  uint16_t desktop_height = 0;
  uint16_t bpp = 32;
  uint32_t keyboard_layout = 0;
  uint32_t keyboard_type = 4;
  uint32_t keyboard_subtype = 0;
  uint32_t keyboard_function_keys = 12;
  uint16_t os_major_type = 0;
  bool lossy_bitmap_compression = true;
  bool server_pointer = true;
  uint32_t multifragment_max = 0x00800000;
  uint32_t vc_chunk_size = 1600;
};
inline constexpr uint16_t CAPSTYPE_GENERAL = 1;
inline constexpr uint16_t CAPSTYPE_BITMAP = 2;
inline constexpr uint16_t CAPSTYPE_ORDER = 3;
inline constexpr uint16_t CAPSTYPE_CONTROL = 5;
inline constexpr uint16_t CAPSTYPE_ACTIVATION = 7;
inline constexpr uint16_t CAPSTYPE_POINTER = 8;
inline constexpr uint16_t CAPSTYPE_SHARE = 9;
inline constexpr uint16_t CAPSTYPE_COLORCACHE = 10;
inline constexpr uint16_t CAPSTYPE_SOUND = 12;
inline constexpr uint16_t CAPSTYPE_INPUT = 13;
// Input capability flags the client looks at in the server's set.
inline constexpr uint16_t INPUT_FLAG_MOUSEX = 0x0004;
inline constexpr uint16_t INPUT_FLAG_MOUSE_HWHEEL = 0x0100;
inline constexpr uint16_t CAPSTYPE_FONT = 14;
inline constexpr uint16_t CAPSTYPE_BRUSH = 15;
inline constexpr uint16_t CAPSTYPE_GLYPHCACHE = 16;
inline constexpr uint16_t CAPSTYPE_OFFSCREENCACHE = 17;
inline constexpr uint16_t CAPSTYPE_VIRTUALCHANNEL = 20;
inline constexpr uint16_t CAPSTYPE_MULTIFRAGMENTUPDATE = 26;
inline constexpr uint16_t CAPSTYPE_BITMAP_CODECS = 29;

// The whole Confirm Active share control PDU.
std::vector<uint8_t> encode_confirm_active(uint16_t user_id, uint32_t share_id,
                                           const ClientCapabilities& caps);

// Finalization from the client: Synchronize, Control Cooperate, Control Request Control,
// Font List, each a whole share control PDU.
std::vector<std::vector<uint8_t>> client_finalization(uint16_t user_id, uint32_t share_id);

// Shutdown Request (a share data PDU without body).
std::vector<uint8_t> shutdown_request(uint16_t user_id, uint32_t share_id);

// Share data PDU bodies read during finalization and later.
Result<uint16_t> decode_control_action(std::span<const uint8_t> data);
Result<uint32_t> decode_error_info(std::span<const uint8_t> data);

// Save Session Info: logon notices and the auto-reconnect cookie.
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
Result<SaveSessionInfo> decode_save_session_info(std::span<const uint8_t> data);

}  // namespace tarnhollow::rdp::share
