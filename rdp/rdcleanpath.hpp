// The RDCleanPath PDU: one DER value each way before the RDP bytes, through which the gateway
// connects to the RDP server and hands back its X.224 answer and certificate chain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::rdp::rdcleanpath {

inline constexpr int64_t VERSION = 3390;
inline constexpr uint16_t GENERAL_ERROR = 1;
inline constexpr uint16_t NEGOTIATION_ERROR = 2;

struct ErrorInfo {
  uint16_t error_code = GENERAL_ERROR;
  std::optional<uint16_t> http_status_code;
  std::optional<uint16_t> wsa_last_error;
  std::optional<uint8_t> tls_alert_code;
  bool operator==(const ErrorInfo&) const = default;
};

struct Pdu {
  int64_t version = VERSION;
  std::optional<ErrorInfo> error;
  std::optional<std::string> destination;
  std::optional<SecretString> proxy_auth;  // the connection token
  std::optional<std::string> server_auth;
  std::optional<std::string> preconnection_blob;
  std::optional<std::vector<uint8_t>> x224_connection_pdu;
  std::optional<std::vector<std::vector<uint8_t>>> server_cert_chain;
  std::optional<std::string> server_addr;
  bool operator==(const Pdu&) const = default;
};

// The encoding holds the token: callers wipe it once it is sent.
std::vector<uint8_t> encode(const Pdu& pdu);
Result<Pdu> decode(std::span<const uint8_t> der);
// Size of the whole PDU at the front of `in`, or nothing while its header is incomplete.
Result<std::optional<size_t>> detect_length(std::span<const uint8_t> in);

Pdu request(std::string destination, SecretString token, std::vector<uint8_t> x224_request);

// The forms a PDU takes, told apart by the fields it carries.
struct Request {
  std::string destination;
  SecretString proxy_auth;
  std::optional<std::string> server_auth;
  std::optional<std::string> preconnection_blob;
  std::vector<uint8_t> x224_connection_request;
};
struct Response {
  std::vector<uint8_t> x224_connection_response;
  std::vector<std::vector<uint8_t>> server_cert_chain;
  // Not used by the client; gateways may leave it out.
  std::optional<std::string> server_addr;
};
struct NegotiationError {
  std::vector<uint8_t> x224_connection_response;
};
using Form = std::variant<Request, Response, NegotiationError, ErrorInfo>;

// Fails with "RDCleanPath is missing {} field" when the form lacks a field it needs.
Result<Form> classify(Pdu pdu);

// "general error (code 1); HTTP 403 forbidden" and the like.
std::string describe(const ErrorInfo& error);
const char* http_reason(uint16_t status);
const char* wsa_text(uint16_t code);
const char* tls_alert_text(uint8_t code);

}  // namespace tarnhollow::rdp::rdcleanpath
