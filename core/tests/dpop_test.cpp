#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "core/identity/dpop.hpp"
#include "core/tests/support.hpp"

namespace th = tarnhollow;
namespace identity = tarnhollow::identity;

namespace {

struct Parts {
  std::string header, claims, signing_input;
  std::vector<uint8_t> signature;
};

Parts split(std::string_view proof) {
  Parts p;
  auto a = proof.find('.');
  auto b = proof.find('.', a + 1);
  EXPECT_NE(b, std::string_view::npos);
  auto h = th::base64::decode_url(proof.substr(0, a));
  auto c = th::base64::decode_url(proof.substr(a + 1, b - a - 1));
  auto s = th::base64::decode_url(proof.substr(b + 1));
  EXPECT_TRUE(h && c && s);
  if (!h || !c || !s) return p;
  p.header.assign(h->begin(), h->end());
  p.claims.assign(c->begin(), c->end());
  p.signing_input = std::string(proof.substr(0, b));
  p.signature = *s;
  return p;
}

// The claims with iat and jti blanked, so the rest can be compared as text.
std::string shape(std::string claims) {
  auto blank = [&](std::string_view name, bool quoted) {
    std::string key = "\"" + std::string(name) + "\":";
    auto at = claims.find(key);
    if (at == std::string::npos) return;
    auto from = at + key.size();
    auto to = quoted ? claims.find('"', from + 1) + 1 : claims.find_first_of(",}", from);
    claims.replace(from, to - from, "_");
  };
  blank("iat", false);
  blank("jti", true);
  return claims;
}

}  // namespace

TEST(Dpop, RandomTextLengthsAndAlphabet) {
  for (auto [n, len] : {std::pair<size_t, size_t>{16, 22}, {32, 43}, {1, 2}, {0, 0}}) {
    auto r = identity::random_b64url(n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), len) << n;
    EXPECT_EQ(r->view().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string_view::npos);
  }
  EXPECT_NE(identity::random_b64url(16)->view(), identity::random_b64url(16)->view());
}

TEST(Dpop, ProofLayoutWithAndWithoutNonce) {
  auto key = identity::new_dpop_key();
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 138u);
  auto point = th::crypto::p256::PrivateKey::from_pkcs8(key->span())->public_point();
  std::string expected_header =
      R"({"typ":"dpop+jwt","alg":"ES256","jwk":{"kty":"EC","crv":"P-256","x":")" +
      th::base64::encode_url(std::span(point).subspan(1, 32)) + R"(","y":")" +
      th::base64::encode_url(std::span(point).subspan(33, 32)) + R"("}})";

  const std::string url = "https://id.example:8443/realms/r/protocol/openid-connect/token";
  struct Case {
    std::optional<std::string_view> nonce;
    std::string claims;
  } cases[] = {
      {std::nullopt, R"({"htm":"POST","htu":")" + url + R"(","iat":_,"jti":_})"},
      {"abc", R"({"htm":"POST","htu":")" + url + R"(","iat":_,"jti":_,"nonce":"abc"})"},
      {"", R"({"htm":"POST","htu":")" + url + R"(","iat":_,"jti":_,"nonce":""})"},
      {"a\"b\\c\x01",
       R"({"htm":"POST","htu":")" + url + R"(","iat":_,"jti":_,"nonce":"a\"b\\c\u0001"})"},
  };
  std::set<std::string> jtis;
  for (const auto& c : cases) {
    // The proof's clock: std::time may read a coarse clock a tick behind it.
    auto now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    auto before = now();
    auto proof = identity::dpop_proof(key->span(), url, c.nonce);
    ASSERT_TRUE(proof) << proof.error().message();
    auto p = split(proof->view());
    EXPECT_EQ(p.header, expected_header);
    EXPECT_EQ(shape(p.claims), c.claims);
    auto iat_at = p.claims.find("\"iat\":") + 6;
    long long iat = std::stoll(p.claims.substr(iat_at));
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, now());
    auto jti_at = p.claims.find("\"jti\":\"") + 7;
    jtis.insert(p.claims.substr(jti_at, 22));
    EXPECT_EQ(p.claims[jti_at + 22], '"');
    ASSERT_EQ(p.signature.size(), 64u);
    auto parts = proof->view();
    EXPECT_EQ(parts.size() - parts.rfind('.') - 1, 86u);
    EXPECT_EQ(*th::crypto::p256::verify_fixed(
                  point,
                  std::span(reinterpret_cast<const uint8_t*>(p.signing_input.data()),
                            p.signing_input.size()),
                  p.signature),
              true);
  }
  EXPECT_EQ(jtis.size(), std::size(cases));
}

TEST(Dpop, SameUrlSameSecondStillDiffers) {
  auto key = identity::new_dpop_key();
  auto a = identity::dpop_proof(key->span(), "https://x/t", std::nullopt);
  auto b = identity::dpop_proof(key->span(), "https://x/t", std::nullopt);
  ASSERT_TRUE(a && b);
  auto pa = split(a->view()), pb = split(b->view());
  EXPECT_EQ(pa.header, pb.header);
  EXPECT_NE(pa.claims, pb.claims);
  EXPECT_NE(pa.signature, pb.signature);
}

TEST(Dpop, HeaderLengthDoesNotDependOnTheKey) {
  std::set<size_t> lengths;
  for (int i = 0; i < 20; ++i) {
    auto key = identity::new_dpop_key();
    auto proof = identity::dpop_proof(key->span(), "https://x/t", std::nullopt);
    ASSERT_TRUE(proof);
    lengths.insert(proof->view().find('.'));
  }
  EXPECT_EQ(lengths.size(), 1u);
}

TEST(Dpop, BadKeyDocumentsAreRefused) {
  auto key = identity::new_dpop_key();
  std::vector<uint8_t> doc(key->span().begin(), key->span().end());
  std::vector<std::vector<uint8_t>> bad = {
      {}, std::vector<uint8_t>(doc.begin(), doc.end() - 1), th_test::p384_pkcs8()};
  auto other_point = doc;
  other_point[137] ^= 0x55;
  bad.push_back(other_point);
  for (const auto& b : bad) {
    auto r = identity::dpop_proof(b, "https://x/t", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "chave DPoP inválida");
  }
}

// An independent check: Node's own crypto verifies the proofs, imports the key document and
// compares its public key with the proof's jwk.
TEST(Dpop, NodeVerifiesTheProofs) {
  auto key = identity::new_dpop_key();
  std::string input = th::base64::encode_url(key->span()) + "\n";
  const std::string url = "https://127.0.0.1:1/realms/a b/protocol/openid-connect/token?q=1";
  for (std::optional<std::string_view> nonce :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{"n-1"}}) {
    auto proof = identity::dpop_proof(key->span(), url, nonce);
    ASSERT_TRUE(proof);
    input += std::string(proof->view()) + "\t" + url + "\t" +
             (nonce ? "=" + std::string(*nonce) : "-") + "\n";
  }
  auto out = th_test::run_node("tests/peers/dpop-check.mjs", input);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "ok 3\n");

  // The checker does catch a mismatch.
  auto proof = identity::dpop_proof(key->span(), url, std::nullopt);
  auto bad = th_test::run_node("tests/peers/dpop-check.mjs", th::base64::encode_url(key->span()) +
                                                                 "\n" + std::string(proof->view()) +
                                                                 "\t" + url + "x\t-\n");
  EXPECT_FALSE(bad);
}
