// CredSSP client: TSRequest and TSCredentials codecs and the exchange that authenticates with
// NTLM, binds the server's public key (pubKeyAuth) and hands over the password credential.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "rdp/ntlm.hpp"

namespace tarnhollow::rdp::credssp {

inline constexpr uint32_t CLIENT_VERSION = 6;
// The oldest server version accepted: the first that binds the public key with a nonce.
inline constexpr uint32_t MIN_SERVER_VERSION = 5;

struct TsRequest {
  uint32_t version = CLIENT_VERSION;
  std::vector<std::vector<uint8_t>> nego_tokens;
  std::optional<std::vector<uint8_t>> auth_info;
  std::optional<std::vector<uint8_t>> pub_key_auth;
  std::optional<uint32_t> error_code;  // NTSTATUS
  std::optional<std::vector<uint8_t>> client_nonce;
  bool operator==(const TsRequest&) const = default;
};

std::vector<uint8_t> encode(const TsRequest& request);
Result<TsRequest> decode_ts_request(std::span<const uint8_t> der);

struct PasswordCredentials {
  std::string domain;
  std::string user;
  SecretString password;
  bool operator==(const PasswordCredentials&) const = default;
};
// TSCredentials with credType 1 around TSPasswordCreds (texts as UTF-16LE).
SecretBytes encode_ts_credentials(const PasswordCredentials& creds);
Result<PasswordCredentials> decode_ts_credentials(std::span<const uint8_t> der);

// NTSTATUS names for error texts.
std::string ntstatus_text(uint32_t status);

// Fixed values for reproducible tests.
struct ClientOptions {
  ntlm::ClientOptions ntlm;
  std::optional<std::vector<uint8_t>> client_nonce;
};

class Client {
 public:
  Client(ntlm::Identity identity, std::string server_name, std::vector<uint8_t> server_public_key,
         ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Output {
    std::vector<uint8_t> send;  // TSRequest to write, empty for none
    bool expects_reply = true;  // false once the credentials are sent
  };
  // First call without a server message; then once per server TSRequest. Errors carry the
  // ConnectionError kind Credssp with the server's NTSTATUS when it sent one.
  Result<Output> step(std::optional<std::span<const uint8_t>> server_message);

 private:
  enum class State { Initial, Challenge, PubKeyAuth, Done };
  Result<Output> on_challenge(const TsRequest& r);
  Result<Output> on_pub_key_auth(const TsRequest& r);

  ntlm::Identity identity_;
  std::vector<uint8_t> public_key_;
  ClientOptions options_;
  ntlm::Client ntlm_;
  State state_ = State::Initial;
  uint32_t server_version_ = 0;
  std::vector<uint8_t> nonce_;
};

}  // namespace tarnhollow::rdp::credssp
