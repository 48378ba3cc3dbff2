// The logon body, the terminal token request and the logon report against the service peer.
#include <gtest/gtest.h>

#include "core/api/connection.hpp"
#include "core/errors.hpp"
#include "core/logon.hpp"
#include "core/tests/service_fixture.hpp"

namespace tarnhollow {
namespace {

using api::connection::report_auth_result;
using api::connection::request_terminal_token;

// Builds a logon from typed fields, which the tests tell apart from one that names a stored
// credential.
Logon typed(std::string user, std::string domain, std::string password, bool store) {
  return Logon{Logon::Typed{std::move(user), std::move(domain), SecretString(password), store}};
}

TEST(LogonBody, EveryFieldInItsOrder) {
  // Whole bodies are compared as text, so a changed field order fails as surely as a wrong value.
  // A stored logon gives its identifier and nothing else.
  EXPECT_EQ(serialize_logon(Logon{Logon::Stored{"cred-1"}}).view(), R"({"credentialId":"cred-1"})");
  // The user DOM\ana stays in one piece: the domain is sent as an empty string, not split off at
  // the backslash. The backslash and the quote in the password come out escaped, as JSON requires.
  EXPECT_EQ(serialize_logon(typed("DOM\\ana", "", "p\"w", false)).view(),
            R"({"username":"DOM\\ana","domain":"","password":"p\"w","store":false})");
  EXPECT_EQ(serialize_logon(typed("ana", "ACME", "x", true)).view(),
            R"({"username":"ana","domain":"ACME","password":"x","store":true})");
}

TEST(LogonBody, ZeroizeEmptiesATypedPasswordOnly) {
  Logon t = typed("ana", "", "secret-password", true);
  zeroize_logon_password(t);
  EXPECT_TRUE(std::get<Logon::Typed>(t.value).password.empty());
  EXPECT_EQ(std::get<Logon::Typed>(t.value).username, "ana");
  Logon s{Logon::Stored{"cred-1"}};
  // A stored logon holds no password, so the same call must leave its identifier alone.
  zeroize_logon_password(s);
  EXPECT_EQ(std::get<Logon::Stored>(s.value).credential_id, "cred-1");
}

// Fixes the workspace, the connection and the public key, so that a test varies just the logon,
// the command and the scripted reply. The two paths below are those that these identifiers must
// lead to.
class TerminalToken : public testing::ServiceTest {
 protected:
  static constexpr const char* kTokenPath = "/api/v1/workspaces/acme/connections/term_7/token";
  static constexpr const char* kAuthPath = "/api/v1/workspaces/acme/connections/term_7/auth";

  // Passing std::nullopt as the command asks for a token without one, which must leave the field
  // out of the body instead of sending null.
  Result<api::connection::TerminalToken> ask(const Logon& logon,
                                             std::optional<std::string_view> command) {
    return request_terminal_token(config(), token_, "acme", "term_7", "BPK==", logon, command);
  }
};

TEST_F(TerminalToken, BodyPutsTheLogonFirstAndTheCommandLast) {
  // The reply also holds "extra", a field the client does not know, and the request must succeed
  // all the same.
  respond(std::string(R"({"path":")") + kTokenPath +
          R"(","status":200,"json":{"token":"t","proxyAddress":"wss://gw","grant":"g",)"
          R"("agentPublicKey":"k","sealedCredential":"sc","extra":1}})");
  auto reply = ask(Logon{Logon::Stored{"cred-1"}}, std::nullopt);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->token.view(), "t");
  EXPECT_EQ(reply->proxy_address, "wss://gw");
  EXPECT_EQ(reply->grant.view(), "g");
  EXPECT_EQ(reply->agent_public_key, "k");
  ASSERT_TRUE(reply->sealed_credential);
  EXPECT_EQ(reply->sealed_credential->view(), "sc");

  (void)ask(typed("ana", "", "pw", true), std::string_view("ls -l"));
  // The second call's result was discarded because only what it sent matters here; both requests
  // are read back from the peer in the order they were made.
  auto recorded = requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].path, kTokenPath);
  // The logon's fields are laid into the same object as the public key, not nested under a name of
  // their own.
  EXPECT_EQ(recorded[0].body, R"({"credentialId":"cred-1","browserPublicKey":"BPK=="})");
  EXPECT_EQ(recorded[1].body, R"({"username":"ana","domain":"","password":"pw","store":true,)"
                              R"("browserPublicKey":"BPK==","command":"ls -l"})");
}

// Runs one request per scripted reply and checks either the optional credential or the message.
// The message is searched for as a part, so text around it does not matter.
TEST_F(TerminalToken, RepliesAndRefusals) {
  struct Case {
    std::string reply;   // the scripted reply without its path
    std::string error;   // empty: success
    bool sealed = true;  // on success: a sealed credential came
  };
  // These fields make a complete reply without a sealed credential. The first two cases show that
  // leaving it out and sending null mean the same: success with no value.
  const std::string fields = R"("token":"t","proxyAddress":"p","grant":"g","agentPublicKey":"k")";
  // The failures range from a missing or mistyped field, through a success status without a body,
  // to refusals with and without a code. In the last case minAgentVersion is the number 2, not a
  // string, so the message says the version is not known instead of failing to parse.
  const Case cases[] = {
      {R"("status":200,"json":{)" + fields + "}}", "", false},
      {R"("status":200,"json":{)" + fields + R"(,"sealedCredential":null}})", "", false},
      {R"("status":200,"json":{"token":"t","proxyAddress":"p","grant":"g"}})",
       "missing field `agentPublicKey`"},
      {R"("status":200,"json":{"token":1,"proxyAddress":"p","grant":"g","agentPublicKey":"k"}})",
       "expected a string"},
      {R"("status":204})", "TerminalToken"},
      {R"("status":401,"json":{"code":"UNAUTHORIZED"}})",
       "Sua sessão expirou ou foi encerrada. Rode `tarnhollow login` para entrar de novo."},
      {R"("status":409,"json":{"code":"CREDENTIAL_INVALID"}})",
       "a api recusou o pedido (409, CREDENTIAL_INVALID)"},
      {R"("status":500,"body":"<html>oops</html>"})", "a api recusou o pedido (500, sem código)"},
      {R"("status":422,"json":{"code":"EXECUTION_UNSUPPORTED","minAgentVersion":"2.1.0"}})",
       "O agente do device não aceita execução: atualize o agente para ≥ 2.1.0."},
      {R"("status":422,"json":{"code":"EXECUTION_UNSUPPORTED","minAgentVersion":2}})",
       "O agente do device não aceita execução: atualize o agente (a plataforma ainda não "
       "informou a versão mínima)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    reset();
    respond(std::string(R"({"path":")") + kTokenPath + "\"," + c.reply);
    auto reply = ask(Logon{Logon::Stored{"cred-1"}}, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->sealed_credential.has_value(), c.sealed);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_NE(reply.error().message().find(c.error), std::string::npos)
          << reply.error().message();
    }
  }
  // A 401 with no body at all must still count as an expired session. The kind is checked, not the
  // text, because that is what calling code can branch on.
  reset();
  respond(std::string(R"({"path":")") + kTokenPath + R"(","status":401})");
  auto expired = ask(Logon{Logon::Stored{"cred-1"}}, std::nullopt);
  ASSERT_FALSE(expired);
  // kind() gives a pointer that is null for another kind, so it is asserted before the next line
  // reads through it.
  ASSERT_TRUE(expired.error().kind<IdentityError>());
  EXPECT_EQ(*expired.error().kind<IdentityError>(), IdentityError::Expired);
}

// A blank in the workspace and a slash in the connection are each refused with a message quoting
// the value. The empty request list at the end shows that both checks come before anything is
// sent.
TEST_F(TerminalToken, InvalidIdentifiersSendNothing) {
  auto reply = request_terminal_token(config(), token_, "a b", "term_7", "BPK", {}, std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Workspace inválido: \"a b\".");
  auto report = report_auth_result(config(), token_, "acme", "x/y", false);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "Conexão inválida: \"x/y\".");
  EXPECT_TRUE(requests().empty());
}

// The report succeeds for each of these replies, whatever their content: the credential is extra
// information, so an unusable one gives no value, not an error.
TEST_F(TerminalToken, ReportReadsTheCredentialWhenItCan) {
  struct Case {
    std::string reply;
    std::optional<api::CredentialRef> expected;
  };
  // An identifier and a username are needed for a credential; a missing domain is read as empty.
  // With only {"id":"c1"} the whole credential is dropped, not half filled.
  const Case cases[] = {
      {R"("status":200,"json":{"credential":{"id":"c1","username":"ana"}}})",
       api::CredentialRef{"c1", "ana", ""}},
      {R"("status":200,"json":{"credential":{"id":"c1","username":"ana","domain":"D"}}})",
       api::CredentialRef{"c1", "ana", "D"}},
      {R"("status":200,"json":{"credential":null}})", std::nullopt},
      {R"("status":200,"json":{"credential":{"id":"c1"}}})", std::nullopt},
      {R"("status":200,"json":{"other":1}})", std::nullopt},
      {R"("status":200,"json":[1]})", std::nullopt},
      {R"("status":204})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    reset();
    respond(std::string(R"({"path":")") + kAuthPath + "\"," + c.reply);
    auto report = report_auth_result(config(), token_, "acme", "term_7", false);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(*report, c.expected);
  }
  // Clears the requests recorded in the loop, so that the count of 2 below covers just the next
  // two calls.
  reset();
  (void)report_auth_result(config(), token_, "acme", "term_7", false);
  (void)report_auth_result(config(), token_, "acme", "term_7", true);
  auto recorded = requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].path, kAuthPath);
  // The last argument says whether the credential was rejected: false is reported as OK, true as
  // CREDENTIAL_REJECTED.
  EXPECT_EQ(recorded[0].body, R"({"resultCode":"OK"})");
  EXPECT_EQ(recorded[1].body, R"({"resultCode":"CREDENTIAL_REJECTED"})");
}

}  // namespace
}  // namespace tarnhollow
