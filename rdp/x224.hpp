// TPKT framing, X.224 connection request and confirm with the RDP negotiation structures, the
// X.224 data header, and the length detection of whole RDP PDUs (TPKT or fast-path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::rdp::x224 {

inline constexpr uint32_t PROTOCOL_RDP = 0x0;
inline constexpr uint32_t PROTOCOL_SSL = 0x1;
inline constexpr uint32_t PROTOCOL_HYBRID = 0x2;
inline constexpr uint32_t PROTOCOL_RDSTLS = 0x4;
inline constexpr uint32_t PROTOCOL_HYBRID_EX = 0x8;

struct NegotiationRequest {
  uint8_t flags = 0;
  uint32_t requested_protocols = 0;
  bool operator==(const NegotiationRequest&) const = default;
};

struct ConnectionRequest {
  // Routing token or "Cookie: mstshash=..." line, without its CR LF; empty for none.
  std::string cookie;
  std::optional<NegotiationRequest> negotiation;
  bool operator==(const ConnectionRequest&) const = default;
};

struct NegotiationResponse {
  uint8_t flags = 0;
  uint32_t selected_protocol = 0;
  bool operator==(const NegotiationResponse&) const = default;
};

struct NegotiationFailure {
  uint32_t code = 0;
  bool operator==(const NegotiationFailure&) const = default;
};

struct ConnectionConfirm {
  // At most one of the two; neither means a server that only knows standard RDP security.
  std::optional<NegotiationResponse> response;
  std::optional<NegotiationFailure> failure;
  bool operator==(const ConnectionConfirm&) const = default;
};

// Whole PDUs, TPKT header included.
std::vector<uint8_t> encode_connection_request(const ConnectionRequest& request);
Result<ConnectionRequest> decode_connection_request(std::span<const uint8_t> pdu);
std::vector<uint8_t> encode_connection_confirm(const ConnectionConfirm& confirm);
Result<ConnectionConfirm> decode_connection_confirm(std::span<const uint8_t> pdu);

// TPKT header with an X.224 data TPDU around `payload`, and its inverse.
std::vector<uint8_t> encode_data(std::span<const uint8_t> payload);
Result<std::span<const uint8_t>> decode_data(std::span<const uint8_t> pdu);

// The text of an RDP negotiation failure code.
std::string failure_text(uint32_t code);

enum class PduKind { X224, FastPath };
struct PduInfo {
  PduKind kind = PduKind::X224;
  size_t length = 0;
};
// Kind and total length of the PDU at the front of `in`, or nothing while its header is
// incomplete.
Result<std::optional<PduInfo>> detect_pdu(std::span<const uint8_t> in);

}  // namespace tarnhollow::rdp::x224
