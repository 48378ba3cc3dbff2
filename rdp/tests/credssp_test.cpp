// The CredSSP client against a small in-test server that checks what a real one checks: the
// NTLM proof, the public key binding of each protocol version and the credentials.
#include <gtest/gtest.h>

#include <cstring>

#include "base/crypto.hpp"
#include "rdp/credssp.hpp"
#include "rdp/crypto.hpp"
#include "rdp/errors.hpp"
#include "rdp/ntlm.hpp"

namespace rdp = tarnhollow::rdp;
namespace credssp = tarnhollow::rdp::credssp;
namespace ntlm = tarnhollow::rdp::ntlm;
namespace crypto = tarnhollow::rdp::crypto;

namespace {

// Both sides use these bytes: make_client gives them to the client and FakeServer puts them into
// its binding. The two must stay equal, or every exchange fails at the binding check.
const std::vector<uint8_t> kPublicKey{0x30, 0x0A, 0x02, 0x03, 0x01, 0x00,
                                      0x01, 0x02, 0x03, 0x01, 0x00, 0x01};

// Call challenge first, then authenticate. The latter derives the session key and creates recv and
// send, so recv is empty until the proof has passed. A test that goes on to open the sealed
// credentials must use this same recv, because its state advances with each message.
struct FakeServer {
  uint32_t version = 6;
  std::string user = "alice", domain = "", password = "S3cret!";
  ntlm::Key16 exported{};
  std::optional<ntlm::SealState> recv, send;
  std::vector<uint8_t> nonce;
  bool tamper_binding = false;

  std::vector<uint8_t> challenge(const credssp::TsRequest& r) {
    EXPECT_EQ(r.nego_tokens.size(), 1u);
    EXPECT_TRUE(ntlm::decode_negotiate(r.nego_tokens[0]));
    std::vector<ntlm::AvPair> pairs{{ntlm::AV_NB_COMPUTER_NAME, ntlm::utf16le("SRV")},
                                    {ntlm::AV_TIMESTAMP, std::vector<uint8_t>(8, 3)}};
    // The eight challenge bytes are repeated in authenticate as the start of the proof input.
    // Change both together, or a correct password fails.
    ntlm::ChallengeMessage c{0xe28a8235,
                             ntlm::utf16le("SRV"),
                             {1, 2, 3, 4, 5, 6, 7, 8},
                             ntlm::encode_av_pairs(pairs),
                             ntlm::Version{}};
    credssp::TsRequest out;
    out.version = version;
    out.nego_tokens.push_back(ntlm::encode(c));
    return credssp::encode(out);
  }

  // Returns the server's pubKeyAuth answer, or nothing when the proof fails.
  std::optional<std::vector<uint8_t>> authenticate(const credssp::TsRequest& r) {
    // A request without a token makes at() throw, while a token that does not decode gives an
    // empty result.
    auto a = ntlm::decode_authenticate(r.nego_tokens.at(0));
    if (!a) return std::nullopt;
    auto key = ntlm::ntowfv2(password, user, domain);
    std::vector<uint8_t> in{1, 2, 3, 4, 5, 6, 7, 8};
    // The first 16 bytes of the NT response are the client's proof and the rest is the data it
    // covers. The server recomputes the proof as an HMAC over its own challenge followed by that
    // data, under a key made from the password, user and domain.
    in.insert(in.end(), a->nt_response.begin() + 16, a->nt_response.end());
    auto proof = crypto::hmac_md5(key, in);
    if (std::memcmp(proof.data(), a->nt_response.data(), 16) != 0) return std::nullopt;
    auto base = crypto::hmac_md5(key, proof);
    // The client picks the session key itself and sends it RC4 encrypted under a key derived from
    // the proof, so only a side that knows the password hash can recover it.
    auto ex = crypto::rc4(base, a->encrypted_random_session_key);
    std::memcpy(exported.data(), ex.data(), 16);
    // Directions are named from the client's side: the server receives with the client-to-server
    // state and sends with the other. Swapping them would make unsealing fail.
    recv.emplace(exported, a->flags, ntlm::Direction::ClientToServer);
    send.emplace(exported, a->flags, ntlm::Direction::ServerToClient);
    auto clear = recv->unseal(*r.pub_key_auth);
    EXPECT_TRUE(clear);
    std::vector<uint8_t> answer;
    if (version >= 5) {
      nonce = *r.client_nonce;
      auto hash = [&](const char* magic) {
        // The + 1 takes in the terminating zero, which is part of the hashed text. The digest
        // covers magic, nonce and key in that order, and the differing magic strings keep one
        // side's hash from serving as the other's.
        std::vector<uint8_t> h(magic, magic + std::strlen(magic) + 1);
        h.insert(h.end(), nonce.begin(), nonce.end());
        h.insert(h.end(), kPublicKey.begin(), kPublicKey.end());
        auto d = tarnhollow::crypto::sha256(h);
        return std::vector<uint8_t>(d.begin(), d.end());
      };
      EXPECT_EQ(std::vector<uint8_t>(clear->span().begin(), clear->span().end()),
                hash("CredSSP Client-To-Server Binding Hash"));
      answer = hash("CredSSP Server-To-Client Binding Hash");
    } else {
      EXPECT_FALSE(r.client_nonce);
      EXPECT_EQ(std::vector<uint8_t>(clear->span().begin(), clear->span().end()), kPublicKey);
      answer = kPublicKey;
      // Below version 5 the answer is the key itself with its first byte raised by one, here 0x30
      // to 0x31, so it differs from what the client sent.
      answer[0] += 1;
    }
    // The flip comes before sealing, so the message still unseals correctly and only the
    // comparison of the binding can fail.
    if (tamper_binding) answer[1] ^= 0xFF;
    credssp::TsRequest out;
    out.version = version;
    out.pub_key_auth = send->seal(answer);
    return credssp::encode(out);
  }
};

// User, domain and default password match the defaults of FakeServer, so a test has to override
// one side to make the proof fail.
credssp::Client make_client(std::string password = "S3cret!") {
  return credssp::Client({"alice", "", tarnhollow::SecretString(password)}, "127.0.0.1",
                         kPublicKey);
}

}  // namespace

TEST(Credssp, TsRequestRoundTrip) {
  credssp::TsRequest r;
  r.version = 6;
  r.nego_tokens = {{1, 2}, {3}};
  r.auth_info = std::vector<uint8_t>{4};
  // 300 bytes do not fit a one-byte DER length, so this also covers the long form, 0x82 0x01 0x2C.
  r.pub_key_auth = std::vector<uint8_t>(300, 5);
  r.error_code = 0xC000006D;
  r.client_nonce = std::vector<uint8_t>(32, 6);
  auto back = credssp::decode_ts_request(credssp::encode(r));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, r);
  auto minimal =
      credssp::decode_ts_request(credssp::encode(credssp::TsRequest{2, {}, {}, {}, {}, {}}));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->version, 2u);
  // A negative errorCode is the same NTSTATUS.
  std::vector<uint8_t> neg{0x30, 0x0B, 0xA0, 0x03, 0x02, 0x01, 0x06,
                           0xA4, 0x04, 0x02, 0x02, 0xFF, 0x00};
  // The four-byte integer starts with 0xC0, so its top bit is set and DER reads it as negative.
  // The decoder must keep the bit pattern and not refuse the sign.
  neg = {0x30, 0x0D, 0xA0, 0x03, 0x02, 0x01, 0x06, 0xA4, 0x06, 0x02, 0x04, 0xC0, 0x00, 0x00, 0x6D};
  auto n = credssp::decode_ts_request(neg);
  ASSERT_TRUE(n) << n.error().chain();
  EXPECT_EQ(*n->error_code, 0xC000006Du);
}

TEST(Credssp, TsCredentialsRoundTrip) {
  // The empty domain has to survive as well as a filled one, and the non-ASCII letter in the
  // password would expose a lossy text conversion.
  for (const char* domain : {"", "D"}) {
    credssp::PasswordCredentials c{domain, "alice", tarnhollow::SecretString("pässword")};
    auto bytes = credssp::encode_ts_credentials(c);
    auto back = credssp::decode_ts_credentials(bytes.span());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
}

TEST(Credssp, FullExchangeForEveryServerVersion) {
  for (uint32_t version : {5u, 6u, 7u}) {
    SCOPED_TRACE(version);
    FakeServer server;
    server.version = version;
    auto client = make_client();
    // Passing no input starts the exchange; each later step takes the server's last message.
    auto first = client.step(std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->expects_reply);
    auto negotiate = credssp::decode_ts_request(first->send);
    ASSERT_TRUE(negotiate);
    EXPECT_EQ(negotiate->version, credssp::CLIENT_VERSION);

    auto second = client.step(server.challenge(*negotiate));
    ASSERT_TRUE(second) << second.error().chain();
    auto auth = credssp::decode_ts_request(second->send);
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->client_nonce.has_value());
    auto answer = server.authenticate(*auth);
    ASSERT_TRUE(answer);

    auto third = client.step(*answer);
    ASSERT_TRUE(third) << third.error().chain();
    EXPECT_FALSE(third->expects_reply);
    auto creds_req = credssp::decode_ts_request(third->send);
    ASSERT_TRUE(creds_req && creds_req->auth_info);
    // This is the second message opened with recv, after the public key binding in authenticate,
    // and it unseals only if both sides' states have advanced alike.
    auto clear = server.recv->unseal(*creds_req->auth_info);
    ASSERT_TRUE(clear);
    auto creds = credssp::decode_ts_credentials(clear->span());
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->user, "alice");
    EXPECT_EQ(creds->domain, "");
    EXPECT_EQ(creds->password.view(), "S3cret!");
  }
}

// The client cannot tell that its password is wrong, so its second step still succeeds. The
// mismatch shows only when the server compares the proofs.
TEST(Credssp, WrongPasswordFailsTheServersProof) {
  FakeServer server;
  auto client = make_client("wrong");
  auto first = client.step(std::nullopt);
  auto second = client.step(server.challenge(*credssp::decode_ts_request(first->send)));
  ASSERT_TRUE(second);
  EXPECT_FALSE(server.authenticate(*credssp::decode_ts_request(second->send)));
}

TEST(Credssp, ServerErrorCodeCarriesItsNtstatus) {
  struct Case {
    uint32_t status;
    bool rejected;
  };
  // Each status must reach the caller unchanged, but only the first two count as a rejected
  // credential. The third also ends the logon without blaming the password.
  for (auto c : {Case{0xC000006D, true}, Case{0xC000006A, true}, Case{0xC0000072, false}}) {
    auto client = make_client();
    ASSERT_TRUE(client.step(std::nullopt));
    credssp::TsRequest err;
    err.error_code = c.status;
    auto r = client.step(credssp::encode(err));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "CredSSP");
    // The outer message is just the context; the typed kind beneath it carries the status.
    auto* k = r.error().kind<rdp::ConnectionError>();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->kind, rdp::ConnectionErrorKind::Credssp);
    EXPECT_EQ(k->ntstatus, c.status);
    EXPECT_EQ(rdp::is_rejected_credential(r.error()), c.rejected);
  }
  auto client = make_client();
  ASSERT_TRUE(client.step(std::nullopt));
  credssp::TsRequest err;
  err.error_code = 0xC000006D;
  EXPECT_EQ(client.step(credssp::encode(err)).error().chain(),
            "CredSSP: the server ended the authentication with 0xC000006D (STATUS_LOGON_FAILURE)");
}

// The password proof has already passed here, so the failure must not be reported as a bad
// credential. The third step returns an error in place of the message that would carry the
// credentials.
TEST(Credssp, PublicKeyBindingMismatchIsNotARejectedCredential) {
  FakeServer server;
  server.tamper_binding = true;
  auto client = make_client();
  auto first = client.step(std::nullopt);
  auto second = client.step(server.challenge(*credssp::decode_ts_request(first->send)));
  auto answer = server.authenticate(*credssp::decode_ts_request(second->send));
  auto third = client.step(*answer);
  ASSERT_FALSE(third);
  EXPECT_FALSE(rdp::is_rejected_credential(third.error()));
  EXPECT_EQ(third.error().chain(), "CredSSP: the server's public key binding does not match");
}

TEST(Credssp, GarbageFromTheServerFails) {
  auto client = make_client();
  ASSERT_TRUE(client.step(std::nullopt));
  // The outer sequence is well formed, but the integer stands bare, without the 0xA0 tag that
  // wraps the version.
  auto r = client.step(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x06});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CredSSP");
}

// The refusal comes on the challenge, before the client has produced a proof or sealed anything.
// Version 5 is the lowest accepted, as the full exchange test shows.
TEST(Credssp, ServerVersionsWithoutTheNonceBindingAreRefused) {
  for (uint32_t version : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(version);
    FakeServer server;
    server.version = version;
    auto client = make_client();
    auto first = client.step(std::nullopt);
    ASSERT_TRUE(first);
    auto second = client.step(server.challenge(*credssp::decode_ts_request(first->send)));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain(),
              "CredSSP: server version " + std::to_string(version) + " not supported");
    EXPECT_FALSE(rdp::is_rejected_credential(second.error()));
  }
}
