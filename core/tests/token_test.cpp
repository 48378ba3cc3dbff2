/*
 * Checks how a token request is built, repeated and refused, against a scripted identity provider.
 * A test queues replies, calls refresh(), then reads back the requests the provider received and
 * the lines the log captured. Replies are used in the order they were queued, so a test of a
 * repeated request queues two. The provider, the key and the log capture are new for each test,
 * which is why counts can be compared exactly.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "core/identity/dpop.hpp"
#include "core/identity/token.hpp"
#include "core/tests/idp_support.hpp"
#include "core/tests/support.hpp"

namespace th = tarnhollow;
namespace identity = tarnhollow::identity;

namespace {

// Stands before each expected warning. LogCapture::count() matches line ends, so neither the time
// nor the blank before WARN belongs here.
constexpr std::string_view kWarnTarget = "WARN tarnhollow_core::identity: ";

// Gives each test a provider, a fresh DPoP key and a captured log, the three things refresh() and
// the checks after it depend on.
class TokenRequest : public ::testing::Test {
 protected:
  // A failed assertion here makes the framework skip the test body, so no test runs with an empty
  // key.
  void SetUp() override {
    auto k = identity::new_dpop_key();
    ASSERT_TRUE(k);
    key_ = std::move(*k);
  }

  // Sends a refresh grant to the provider. The pairs leave out client_id, which token_request puts
  // in front by itself, as the exact body compared in the nonce test shows.
  th::Result<identity::Tokens> refresh(std::string_view token = "rt-1") {
    const th::form::Pair pairs[] = {{"grant_type", "refresh_token"}, {"refresh_token", token}};
    return identity::token_request(idp_.issuer(), key_.span(), pairs);
  }

  th_test::Idp idp_;
  th::SecretBytes key_;
  th_test::LogCapture log_;
};

}  // namespace

TEST(TokenEndpoint, UrlJoinsTheIssuerWithoutTrailingSlashes) {
  EXPECT_EQ(identity::endpoint_url("https://id.example/realms/r", "token"),
            "https://id.example/realms/r/protocol/openid-connect/token");
  // Three trailing slashes must give the same address as none, otherwise the path would hold empty
  // segments.
  EXPECT_EQ(identity::endpoint_url("https://id.example/realms/r///", "token"),
            identity::endpoint_url("https://id.example/realms/r", "token"));
  EXPECT_EQ(identity::endpoint_url("https://id.example/", "logout"),
            "https://id.example/protocol/openid-connect/logout");
}

TEST(TokenEndpoint, OutsideTextIsEscapedAndCapped) {
  // The line feed and the escape character become visible text, so a reply can neither start a new
  // log line nor send a terminal sequence.
  EXPECT_EQ(identity::outside_text("a\nb\x1b[31m"), "a\\nb\\x1b[31m");
  // C1 controls too (U+009B is a one-character CSI); other letters stay.
  EXPECT_EQ(identity::outside_text("x\u009b31m\u0080\u00a0\u00e9"),
            "x\\u{9b}31m\\u{80}\u00a0\u00e9");
  // Makes 250 bytes, 150 letters and 100 stray lead bytes. The first 200 bytes are kept, so 50 of
  // the invalid ones pass through unchanged and the ellipsis marks the cut.
  std::string long_text(150, 'x');
  long_text += std::string(100, '\xc3');  // not even UTF-8
  EXPECT_EQ(identity::outside_text(long_text), long_text.substr(0, 200) + "…");
  std::string shown = identity::outside_text(std::string(300, 'y') + "é");
  // The ellipsis takes 3 bytes in UTF-8, so 204 allows at most 201 bytes of text before it.
  EXPECT_LE(shown.size(), 204u);
  EXPECT_EQ(shown.substr(shown.size() - 3), "…");
}

TEST_F(TokenRequest, NonceChallengeIsAnsweredOnceWithANewProof) {
  // The first reply refuses the request but hands out a nonce, which must lead to one repetition
  // within the same refresh() call.
  idp_.reply("token", 400, R"({"error":"use_dpop_nonce","error_description":"x"})",
             R"({"DPoP-Nonce":"n-1"})");
  // Blanks, tabs and line feeds after the JSON are accepted; other trailing text is not, as a
  // later test shows.
  idp_.reply("token", 200,
             R"({"access_token":"at","refresh_token":"rt-2"})"
             "\n \t");
  auto tokens = refresh();
  ASSERT_TRUE(tokens) << tokens.error().chain();
  EXPECT_EQ(tokens->access_token.view(), "at");
  EXPECT_EQ(tokens->refresh_token->view(), "rt-2");
  EXPECT_FALSE(tokens->session_state);

  auto ev = idp_.events().as_array();
  ASSERT_EQ(ev.size(), 2u);
  const auto* first = th_test::proof_claims(ev[0]);
  const auto* second = th_test::proof_claims(ev[1]);
  ASSERT_TRUE(first && second);
  // The first proof has no nonce because none is known yet. The second must carry the one received
  // and a new jti, since a server may refuse a proof identifier it has already seen.
  EXPECT_EQ(first->find("nonce"), nullptr);
  EXPECT_EQ(th_test::text_of(second->find("nonce")), "n-1");
  EXPECT_NE(th_test::text_of(first->find("jti")), th_test::text_of(second->find("jti")));
  EXPECT_EQ(th_test::text_of(first->find("htu")), idp_.issuer() + "/protocol/openid-connect/token");
  // The body of a refresh grant, exactly.
  EXPECT_EQ(ev[1].find("body")->as_string(),
            "client_id=tarnhollow-desktop&grant_type=refresh_token&refresh_token=rt-1");
  // An answered challenge is part of the normal exchange, so it leaves no warning.
  EXPECT_EQ(log_.lines().size(), 0u);
}

TEST_F(TokenRequest, SecondNonceChallengeIsARefusal) {
  // With this switch the repeated request is challenged as well. The two recorded requests below
  // show that the client then gives up instead of going round again.
  idp_.control("/_test/switches", R"({"nonce":"always"})");
  auto tokens = refresh();
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().message(), "o Keycloak recusou o pedido (400 Bad Request)");
  // Without a kind the error is not taken for an expired session, so the caller has no reason to
  // demand a new login.
  EXPECT_FALSE(tokens.error().has_kind());
  EXPECT_EQ(idp_.events().as_array().size(), 2u);
  EXPECT_EQ(log_.count(std::string(kWarnTarget) +
                       "token endpoint: 400 Bad Request use_dpop_nonce (Authorization server "
                       "requires nonce in DPoP proof)"),
            1u);
}

TEST_F(TokenRequest, EmptyNonceIsANonceAndUnusableOnesAreNot) {
  idp_.reply("token", 400, R"({"error":"use_dpop_nonce"})", R"({"DPoP-Nonce":""})");
  idp_.reply("token", 200, R"({"access_token":"at"})");
  ASSERT_TRUE(refresh());
  auto ev = idp_.events().as_array();
  ASSERT_EQ(ev.size(), 2u);
  // The header was present but empty, so the claim must be present and empty too; dropping it
  // would be a different proof.
  EXPECT_EQ(th_test::text_of(th_test::proof_claims(ev[1])->find("nonce")), "");

  // A value with a byte above 0x7E, and no header at all: no repetition.
  idp_.control("/_test/reset", "{}");
  idp_.reply("token", 400, R"({"error":"use_dpop_nonce"})", R"({"DPoP-Nonce":"n\u00e9"})");
  idp_.reply("token", 400, R"({"error":"use_dpop_nonce"})");
  // Each round uses up one of the two queued replies. Had the client repeated a request, the first
  // round would have consumed both, and the count of 2 below would no longer hold.
  for (int i = 0; i < 2; ++i) {
    auto r = refresh();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "o Keycloak recusou o pedido (400 Bad Request)");
  }
  EXPECT_EQ(idp_.events().as_array().size(), 2u);
}

// Separates refusals that mean the session is over from the others. The error code decides, not
// the status: 401 with invalid_grant is an expiry, 401 with unauthorized_client is not.
TEST_F(TokenRequest, RefusalsByCodeAndStatus) {
  struct Case {
    int status;
    std::string body;
    bool expired;
    std::string message;  // for the others
    // The log gets status, code and description. Missing parts stay empty, hence two blanks and
    // "()" for the HTML body, and the line feed in "x\ny" is logged escaped.
    std::string warn;
  } cases[] = {
      {401, R"({"error":"invalid_grant","error_description":"Token is not active"})", true, "",
       "token endpoint: 401 Unauthorized invalid_grant (Token is not active)"},
      {400, R"({"error":"invalid_dpop_proof"})", true, "",
       "token endpoint: 400 Bad Request invalid_dpop_proof ()"},
      {401, R"({"error":"unauthorized_client","error_description":"no"})", false,
       "o Keycloak recusou o pedido (401 Unauthorized)",
       "token endpoint: 401 Unauthorized unauthorized_client (no)"},
      {502, "<html>bad gateway</html>", false, "o Keycloak recusou o pedido (502 Bad Gateway)",
       "token endpoint: 502 Bad Gateway  ()"},
      {599, R"({"error":"x\ny"})", false, "o Keycloak recusou o pedido (599 <unknown status code>)",
       "token endpoint: 599 <unknown status code> x\\ny ()"},
      {302, "", false, "o Keycloak recusou o pedido (302 Found)", "token endpoint: 302 Found  ()"},
  };
  for (const auto& c : cases) {
    idp_.reply("token", c.status, c.body);
    auto r = refresh();
    ASSERT_FALSE(r) << c.body;
    if (c.expired) {
      ASSERT_NE(r.error().kind<th::IdentityError>(), nullptr) << c.body;
      EXPECT_EQ(*r.error().kind<th::IdentityError>(), th::IdentityError::Expired);
    } else {
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_FALSE(r.error().has_kind());
    }
    // Exactly one warning per refusal. The texts differ between cases, so the lines of earlier
    // rounds do not disturb the count.
    EXPECT_EQ(log_.count(std::string(kWarnTarget) + c.warn), 1u) << c.warn;
  }
}

TEST_F(TokenRequest, SuccessBodyMustBeExactlyTokens) {
  // The object is complete and valid, but an "x" follows it, so the reply as a whole is refused.
  idp_.reply("token", 200, R"({"access_token":"at"} x)");
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("trailing characters"), std::string::npos)
      << r.error().message();
  idp_.reply("token", 200, R"({"refresh_token":"rt"})");
  r = refresh();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("missing field `access_token`"), std::string::npos);
  EXPECT_EQ(log_.lines().size(), 0u);
}

TEST_F(TokenRequest, FormValuesAreEncodedAndSecretsStayOutOfTheLog) {
  idp_.reply("token", 400, R"({"error":"invalid_grant"})");
  // The token holds characters that form encoding must change: the blank becomes "+", a real "+"
  // becomes %2B, "/" %2F, ":" %3A, and "é" its two UTF-8 bytes, %C3%A9.
  auto r = refresh("a b+c/d:é");
  ASSERT_FALSE(r);
  auto ev = idp_.events().as_array();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].find("body")->as_string(),
            "client_id=tarnhollow-desktop&grant_type=refresh_token&refresh_token=a+b%2Bc%2Fd%3A%"
            "C3%A9");
  // The refusal is logged, but the token that was sent must not appear with it.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("a b+c"), std::string::npos);
}

TEST(TokenEndpoint, NoReplyAndBadKey) {
  auto key = identity::new_dpop_key();
  const th::form::Pair pairs[] = {{"grant_type", "refresh_token"}, {"refresh_token", "x"}};
  // A port nobody listens on.
  auto r = identity::token_request("http://127.0.0.1:1/realms/x", key->span(), pairs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "o Keycloak não respondeu");
  // The error keeps its cause: at least one text besides the message itself.
  EXPECT_GE(r.error().texts().size(), 2u);

  std::vector<uint8_t> bad(137, 1);
  // The address is still the dead one, so getting the key error instead of the earlier message
  // shows that a bad key is noticed before a missing reply can be.
  r = identity::token_request("http://127.0.0.1:1/realms/x", bad, pairs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chave DPoP inválida");
}
