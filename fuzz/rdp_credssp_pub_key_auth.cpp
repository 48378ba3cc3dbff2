// The third step of CredSSP: after a genuine challenge, the server's answer to the client's
// proof. Any TSRequest, and any content sealed with the right keys, is judged without a crash,
// and nothing but the binding hash the server must send is accepted. Input: one byte choosing
// whether the rest is the whole TSRequest or the clear content of its pubKeyAuth, then the
// bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/crypto.hpp"
#include "rdp/credssp.hpp"
#include "rdp/crypto.hpp"
#include "rdp/ntlm.hpp"

namespace credssp = tarnhollow::rdp::credssp;
namespace ntlm = tarnhollow::rdp::ntlm;
namespace crypto = tarnhollow::rdp::crypto;

namespace {

const std::vector<uint8_t> kPublicKey{0x30, 0x0a, 0x02, 0x03, 0x01, 0x00,
                                      0x01, 0x02, 0x03, 0x01, 0x00, 0x01};
constexpr const char* kPassword = "S3cret!";
const uint8_t kServerChallenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};

std::vector<uint8_t> challenge() {
  std::vector<ntlm::AvPair> pairs{{ntlm::AV_NB_COMPUTER_NAME, ntlm::utf16le("SRV")},
                                  {ntlm::AV_TIMESTAMP, std::vector<uint8_t>(8, 3)}};
  ntlm::ChallengeMessage c{0xe28a8235,
                           ntlm::utf16le("SRV"),
                           {1, 2, 3, 4, 5, 6, 7, 8},
                           ntlm::encode_av_pairs(pairs),
                           ntlm::Version{}};
  credssp::TsRequest out;
  out.version = 6;
  out.nego_tokens.push_back(ntlm::encode(c));
  return credssp::encode(out);
}

// The server's sealing state for the client's authenticate message, as the server derives it.
std::optional<ntlm::SealState> server_seal(const credssp::TsRequest& r) {
  if (r.nego_tokens.empty()) return std::nullopt;
  auto a = ntlm::decode_authenticate(r.nego_tokens[0]);
  if (!a || a->nt_response.size() < 16) return std::nullopt;
  auto key = ntlm::ntowfv2(kPassword, "alice", "");
  std::vector<uint8_t> in(kServerChallenge, kServerChallenge + 8);
  in.insert(in.end(), a->nt_response.begin() + 16, a->nt_response.end());
  auto proof = crypto::hmac_md5(key, in);
  auto base = crypto::hmac_md5(key, proof);
  auto exported = crypto::rc4(base, a->encrypted_random_session_key);
  if (exported.size() != 16) return std::nullopt;
  ntlm::Key16 session{};
  std::memcpy(session.data(), exported.data(), 16);
  return ntlm::SealState(session, a->flags, ntlm::Direction::ServerToClient);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  credssp::Client client({"alice", "", tarnhollow::SecretString(kPassword)}, "127.0.0.1",
                         kPublicKey);
  if (!client.step(std::nullopt)) std::abort();
  auto proof = client.step(challenge());
  if (!proof) std::abort();
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)client.step(rest);
    return 0;
  }
  auto sent = credssp::decode_ts_request(proof->send);
  if (!sent) std::abort();
  auto seal = server_seal(*sent);
  if (!seal) std::abort();
  credssp::TsRequest answer;
  answer.version = 6;
  answer.pub_key_auth = seal->seal(rest);
  auto judged = client.step(credssp::encode(answer));
  if (!judged) return 0;
  // Accepted: the content must be the server-to-client binding hash over the client's nonce.
  if (!sent->client_nonce) std::abort();
  const char magic[] = "CredSSP Server-To-Client Binding Hash";
  std::vector<uint8_t> h(magic, magic + sizeof magic);
  h.insert(h.end(), sent->client_nonce->begin(), sent->client_nonce->end());
  h.insert(h.end(), kPublicKey.begin(), kPublicKey.end());
  auto expected = tarnhollow::crypto::sha256(h);
  if (rest.size() != expected.size() || std::memcmp(rest.data(), expected.data(), rest.size()) != 0)
    std::abort();
  return 0;
}
