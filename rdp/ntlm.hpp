// NTLMv2 client: the negotiate, challenge and authenticate messages with their codecs, the
// response computation, the message integrity code, and signing and sealing of the messages
// that follow the authentication.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "rdp/crypto.hpp"

namespace tarnhollow::rdp::ntlm {

inline constexpr uint32_t NEGOTIATE_UNICODE = 0x00000001;
inline constexpr uint32_t NEGOTIATE_OEM = 0x00000002;
inline constexpr uint32_t REQUEST_TARGET = 0x00000004;
inline constexpr uint32_t NEGOTIATE_SIGN = 0x00000010;
inline constexpr uint32_t NEGOTIATE_SEAL = 0x00000020;
inline constexpr uint32_t NEGOTIATE_LM_KEY = 0x00000080;
inline constexpr uint32_t NEGOTIATE_NTLM = 0x00000200;
inline constexpr uint32_t NEGOTIATE_ALWAYS_SIGN = 0x00008000;
inline constexpr uint32_t TARGET_TYPE_DOMAIN = 0x00010000;
inline constexpr uint32_t TARGET_TYPE_SERVER = 0x00020000;
inline constexpr uint32_t NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
inline constexpr uint32_t NEGOTIATE_TARGET_INFO = 0x00800000;
inline constexpr uint32_t NEGOTIATE_VERSION = 0x02000000;
inline constexpr uint32_t NEGOTIATE_128 = 0x20000000;
inline constexpr uint32_t NEGOTIATE_KEY_EXCH = 0x40000000;
inline constexpr uint32_t NEGOTIATE_56 = 0x80000000;

// Attribute-value pair ids of the target information.
inline constexpr uint16_t AV_EOL = 0;
inline constexpr uint16_t AV_NB_COMPUTER_NAME = 1;
inline constexpr uint16_t AV_NB_DOMAIN_NAME = 2;
inline constexpr uint16_t AV_DNS_COMPUTER_NAME = 3;
inline constexpr uint16_t AV_DNS_DOMAIN_NAME = 4;
inline constexpr uint16_t AV_FLAGS = 6;
inline constexpr uint16_t AV_TIMESTAMP = 7;
inline constexpr uint16_t AV_TARGET_NAME = 9;
inline constexpr uint16_t AV_CHANNEL_BINDINGS = 10;

using Version = std::array<uint8_t, 8>;
using Challenge8 = std::array<uint8_t, 8>;
using Key16 = std::array<uint8_t, 16>;

struct AvPair {
  uint16_t id = 0;
  std::vector<uint8_t> value;
  bool operator==(const AvPair&) const = default;
};
// Without the closing AV_EOL, which encode_av_pairs adds.
std::vector<uint8_t> encode_av_pairs(const std::vector<AvPair>& pairs);
Result<std::vector<AvPair>> decode_av_pairs(std::span<const uint8_t> bytes);

struct NegotiateMessage {
  uint32_t flags = 0;
  std::string domain;       // OEM text, present with NEGOTIATE_OEM_DOMAIN_SUPPLIED
  std::string workstation;  // OEM text
  std::optional<Version> version;
  bool operator==(const NegotiateMessage&) const = default;
};

struct ChallengeMessage {
  uint32_t flags = 0;
  std::vector<uint8_t> target_name;  // as sent (UTF-16LE with NEGOTIATE_UNICODE)
  Challenge8 server_challenge{};
  std::vector<uint8_t> target_info;  // AV pairs as sent
  std::optional<Version> version;
  bool operator==(const ChallengeMessage&) const = default;
};

struct AuthenticateMessage {
  uint32_t flags = 0;
  std::vector<uint8_t> lm_response;
  std::vector<uint8_t> nt_response;
  std::vector<uint8_t> domain;  // UTF-16LE
  std::vector<uint8_t> user;
  std::vector<uint8_t> workstation;
  std::vector<uint8_t> encrypted_random_session_key;
  std::optional<Version> version;
  std::optional<Key16> mic;
  bool operator==(const AuthenticateMessage&) const = default;
};

std::vector<uint8_t> encode(const NegotiateMessage& m);
std::vector<uint8_t> encode(const ChallengeMessage& m);
std::vector<uint8_t> encode(const AuthenticateMessage& m);
Result<NegotiateMessage> decode_negotiate(std::span<const uint8_t> bytes);
Result<ChallengeMessage> decode_challenge(std::span<const uint8_t> bytes);
Result<AuthenticateMessage> decode_authenticate(std::span<const uint8_t> bytes);
// Offset of the MIC inside an authenticate message that carries a version.
inline constexpr size_t MIC_OFFSET = 72;

// UTF-8 to UTF-16LE; invalid sequences become U+FFFD.
std::vector<uint8_t> utf16le(std::string_view text);
// Upper case for the user name in NTOWFv2 (ASCII and Latin-1 letters).
std::string upper(std::string_view text);

// NTOWFv2 = HMAC_MD5(MD4(UNICODE(password)), UNICODE(UPPER(user) + domain)).
Key16 ntowfv2(std::string_view password, std::string_view user, std::string_view domain);

struct V2Responses {
  std::vector<uint8_t> nt_response;  // NTProofStr followed by the client blob
  std::vector<uint8_t> lm_response;
  Key16 session_base_key{};
};
// The client blob ("temp") and both responses. `target_info` is the AV pair list that the
// client puts in its blob, `timestamp` a FILETIME.
std::vector<uint8_t> client_blob(uint64_t timestamp, const Challenge8& client_challenge,
                                 std::span<const uint8_t> target_info);
V2Responses compute_v2(const Key16& response_key, const Challenge8& server_challenge,
                       const Challenge8& client_challenge, uint64_t timestamp,
                       std::span<const uint8_t> target_info);

enum class Direction { ClientToServer, ServerToClient };
Key16 sign_key(const Key16& exported_session_key, Direction d);
Key16 seal_key(const Key16& exported_session_key, uint32_t flags, Direction d);

// Signing and sealing of one direction with extended session security.
class SealState {
 public:
  SealState() = default;
  SealState(const Key16& exported_session_key, uint32_t flags, Direction d);
  // The signing key is wiped wherever it is released; the RC4 state wipes itself.
  SealState(SealState&& o) noexcept;
  SealState& operator=(SealState&& o) noexcept;
  SealState(const SealState&) = delete;
  SealState& operator=(const SealState&) = delete;
  ~SealState();
  // Signature (16 bytes) followed by the sealed message, with the next sequence number.
  std::vector<uint8_t> seal(std::span<const uint8_t> message);
  // Checks the signature and returns the clear message.
  Result<SecretBytes> unseal(std::span<const uint8_t> signature_and_message);

 private:
  std::array<uint8_t, 8> checksum(uint32_t seq, std::span<const uint8_t> message);
  Key16 sign_key_{};
  crypto::Rc4 rc4_;
  uint32_t flags_ = 0;
  uint32_t seq_ = 0;
};

struct Identity {
  std::string user;
  std::string domain;  // empty for none
  SecretString password;
};

// Fixed values for reproducible tests; random or current values otherwise.
struct ClientOptions {
  std::string workstation;
  std::string target_name;  // service principal, e.g. "TERMSRV/127.0.0.1"
  std::optional<Challenge8> client_challenge;
  std::optional<Key16> exported_session_key;
  std::optional<uint64_t> timestamp;
};

class Client {
 public:
  Client(Identity identity, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::vector<uint8_t> negotiate();
  Result<std::vector<uint8_t>> authenticate(std::span<const uint8_t> challenge);
  bool established() const { return established_; }
  // Messages after the authentication: signature and sealed data each way.
  std::vector<uint8_t> seal(std::span<const uint8_t> message) { return send_.seal(message); }
  Result<SecretBytes> unseal(std::span<const uint8_t> data) { return recv_.unseal(data); }

 private:
  Identity identity_;
  ClientOptions options_;
  std::vector<uint8_t> negotiate_message_;
  Key16 exported_session_key_{};
  SealState send_;
  SealState recv_;
  bool established_ = false;
};

// Current time as a FILETIME (100 ns units since 1601).
uint64_t filetime_now();

}  // namespace tarnhollow::rdp::ntlm
