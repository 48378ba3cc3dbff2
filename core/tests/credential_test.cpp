#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/api.hpp"
#include "core/api/connection.hpp"
#include "core/api/credential.hpp"
#include "core/errors.hpp"
#include "core/tests/service_fixture.hpp"

namespace th = tarnhollow;
namespace api = tarnhollow::api;
namespace cred = tarnhollow::api::credential;
using th::testing::ServiceTest;

namespace {

constexpr const char* kCredential = "tarnhollow_core::api::credential";
constexpr const char* kConnection = "tarnhollow_core::api::connection";
const std::string kList = "/api/v1/workspaces/acme/credentials";

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
const std::vector<std::string> kGetHeaders =
    sorted({"Host", "User-Agent", "Accept", "Accept-Encoding", "Authorization"});
const std::vector<std::string> kJsonHeaders =
    sorted({"Host", "User-Agent", "Accept", "Accept-Encoding", "Authorization", "Content-Type",
            "Content-Length"});

std::string rule(const std::string& path, int status, const std::string& reply) {
  std::string r = R"({"path":")" + path + R"(","status":)" + std::to_string(status);
  if (!reply.empty()) r += "," + reply;
  return r + "}";
}

// A refusal of the JSON calls: an ApiError, an ExecutionUnsupported, Expired or a message.
struct Refusal {
  enum What { Ok, Api, Execution, Expired, Message } what;
  int status = 0;
  std::string code{};
  std::optional<std::string> version{};
};

template <class T>
void check(const th::Result<T>& r, const Refusal& e, const std::string& row) {
  if (e.what == Refusal::Ok) {
    EXPECT_TRUE(r) << row << ": " << (r ? "" : r.error().chain());
    return;
  }
  ASSERT_FALSE(r) << row;
  const th::Error& err = r.error();
  switch (e.what) {
    case Refusal::Api:
      ASSERT_TRUE(err.kind<th::ApiError>()) << row << ": " << err.chain();
      EXPECT_EQ(err.kind<th::ApiError>()->status, e.status) << row;
      EXPECT_EQ(err.kind<th::ApiError>()->code, e.code) << row;
      EXPECT_EQ(err.message(),
                "a api recusou o pedido (" + std::to_string(e.status) + ", " + e.code + ")")
          << row;
      break;
    case Refusal::Execution:
      ASSERT_TRUE(err.kind<th::ExecutionUnsupported>()) << row << ": " << err.chain();
      EXPECT_EQ(err.kind<th::ExecutionUnsupported>()->min_agent_version, e.version) << row;
      break;
    case Refusal::Expired:
      ASSERT_TRUE(err.kind<th::IdentityError>()) << row << ": " << err.chain();
      EXPECT_EQ(*err.kind<th::IdentityError>(), th::IdentityError::Expired) << row;
      break;
    case Refusal::Message:
      EXPECT_FALSE(err.is<th::ApiError>() || err.is<th::ExecutionUnsupported>() ||
                   err.is<th::IdentityError>() || err.is<th::NotConfigured>() ||
                   err.is<th::Denied>())
          << row;
      EXPECT_EQ(err.chain().substr(0, e.code.size()), e.code) << row << ": " << err.chain();
      break;
    case Refusal::Ok:
      break;
  }
}

}  // namespace

TEST_F(ServiceTest, ListCredentialsReadsItemsOrNotConfigured) {
  auto list = cred::list_credentials(config(), token_, "acme");
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->kind, cred::CredentialList::Kind::Items);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].id, "cred-pw-1");
  EXPECT_EQ(list->items[0].kind, cred::CredentialKind::Password);
  EXPECT_EQ(list->items[0].last_used_at, "2026-02-01T09:15:00Z");
  EXPECT_EQ(list->items[1].origin, cred::CredentialOrigin::Generated);
  EXPECT_FALSE(list->items[1].last_used_at);

  auto none = cred::list_credentials(config(), token_, "beta-labs_2");
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(none->kind, cred::CredentialList::Kind::NotConfigured);

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, kList);
  EXPECT_EQ(sorted(reqs[0].header_names()), kGetHeaders);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                info(kCredential, "GET " + kList + " 200 OK"),
                info(kCredential,
                     "GET /api/v1/workspaces/beta-labs_2/credentials 503 Service Unavailable")}));
}

TEST_F(ServiceTest, ListCredentialsStatusMapping) {
  struct Row {
    int status;
    std::string reply;
    bool not_configured;
    Refusal expect;
  };
  const std::string unexpected503 = "a api respondeu 503 Service Unavailable em " + kList;
  const std::vector<Row> rows = {
      {200, R"("json":{"items":[]})", false, {Refusal::Ok}},
      {204, "", false, {Refusal::Message, 0, "json: EOF while parsing a value"}},
      {200, R"("body":"{\"items\":[]}\n")", false, {Refusal::Ok}},
      {200, R"("body":"{}")", false, {Refusal::Message, 0, "json: missing field `items`"}},
      {401, R"("json":{"code":"CREDENTIALS_NOT_CONFIGURED"})", false, {Refusal::Expired}},
      {503, R"("json":{"code":"CREDENTIALS_NOT_CONFIGURED","x":1})", true, {Refusal::Ok}},
      {503,
       R"("json":{"code":"credentials_not_configured"})",
       false,
       {Refusal::Message, 0, unexpected503}},
      {503, "", false, {Refusal::Message, 0, unexpected503}},
      {503, R"("body":"CREDENTIALS_NOT_CONFIGURED")", false, {Refusal::Message, 0, unexpected503}},
      {404,
       R"("json":{"code":"NOT_FOUND"})",
       false,
       {Refusal::Message, 0, "a api respondeu 404 Not Found em " + kList}},
      {403, "", false, {Refusal::Message, 0, "a api respondeu 403 Forbidden em " + kList}},
      {500,
       R"("json":{"code":"CREDENTIALS_NOT_CONFIGURED"})",
       false,
       {Refusal::Message, 0, "a api respondeu 500 Internal Server Error em " + kList}},
  };
  for (const Row& row : rows) {
    reset();
    respond(rule(kList, row.status, row.reply));
    auto r = cred::list_credentials(config(), token_, "acme");
    const std::string name = "list " + std::to_string(row.status) + " " + row.reply;
    check(r, row.expect, name);
    if (r) {
      EXPECT_EQ(r->kind == cred::CredentialList::Kind::NotConfigured, row.not_configured) << name;
    }
    if (row.expect.what == Refusal::Message) {
      EXPECT_EQ(r.error().chain().size() == row.expect.code.size(),
                row.expect.code.rfind("json:", 0) != 0)
          << name << ": " << r.error().chain();
    }
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{
                  info(kCredential, "GET " + kList + " " + th::http::status_text(row.status))})
        << name;
  }
}

TEST_F(ServiceTest, DeleteCredentialStatusMapping) {
  ASSERT_TRUE(cred::delete_credential(config(), token_, "acme", "cred-pw-1"));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, kList + "/cred-pw-1");
  EXPECT_EQ(sorted(reqs[0].header_names()), kGetHeaders);
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             info(kCredential, "DELETE " + kList + "/cred-pw-1 204 No Content")});

  const std::string path = kList + "/cred-pw-1";
  const std::vector<std::pair<std::pair<int, std::string>, Refusal>> rows = {
      {{200, R"("body":"not json")"}, {Refusal::Ok}},
      {{204, ""}, {Refusal::Ok}},
      {{401, R"("json":{"code":"X"})"}, {Refusal::Expired}},
      {{503, R"("json":{"code":"CREDENTIALS_NOT_CONFIGURED"})"},
       {Refusal::Api, 503, "CREDENTIALS_NOT_CONFIGURED"}},
      {{404, R"("json":{"code":"CREDENTIAL_NOT_FOUND"})"},
       {Refusal::Api, 404, "CREDENTIAL_NOT_FOUND"}},
      {{404, ""}, {Refusal::Api, 404, "sem código"}},
      {{409, R"("json":{"code":7})"}, {Refusal::Api, 409, "sem código"}},
      {{400, R"("json":["code"])"}, {Refusal::Api, 400, "sem código"}},
      {{500, R"("body":"oops")"}, {Refusal::Api, 500, "sem código"}},
      {{422, R"("json":{"code":"EXECUTION_UNSUPPORTED","minAgentVersion":"2.0"})"},
       {Refusal::Api, 422, "EXECUTION_UNSUPPORTED"}},
      {{302, R"("json":{"code":""})"}, {Refusal::Api, 302, ""}},
  };
  for (const auto& [reply, expect] : rows) {
    reset();
    respond(rule(path, reply.first, reply.second));
    const std::string name = "delete " + std::to_string(reply.first) + " " + reply.second;
    check(cred::delete_credential(config(), token_, "acme", "cred-pw-1"), expect, name);
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{
                  info(kCredential, "DELETE " + path + " " + th::http::status_text(reply.first))})
        << name;
  }
}

TEST_F(ServiceTest, CredentialIdentifiersNeverReachTheNetwork) {
  th::SecretString secret("s");
  for (const std::string ws : {"a b", "a.b", "", "\xc3\xa9", "a/b"}) {
    const std::string msg = "Workspace inválido: \"" + ws + "\".";
    check(cred::list_credentials(config(), token_, ws), {Refusal::Message, 0, msg}, "list " + ws);
    check(cred::delete_credential(config(), token_, ws, "x"), {Refusal::Message, 0, msg}, "del");
    check(cred::generate_key(config(), token_, ws, "u"), {Refusal::Message, 0, msg}, "gen");
    check(cred::import_key(config(), token_, ws, "u", secret, secret), {Refusal::Message, 0, msg},
          "import");
    check(cred::save_password(config(), token_, ws, "u", "d", secret), {Refusal::Message, 0, msg},
          "save");
    check(api::connection::set_credential(config(), token_, ws, "desk-01", "x"),
          {Refusal::Message, 0, msg}, "set");
  }
  check(cred::delete_credential(config(), token_, "acme", "cred/1"),
        {Refusal::Message, 0, "Credencial inválida: \"cred/1\"."}, "delete id");
  check(cred::delete_credential(config(), token_, "acme", ""),
        {Refusal::Message, 0, "Credencial inválida: \"\"."}, "delete empty id");
  check(api::connection::set_credential(config(), token_, "acme", "desk 01", "x"),
        {Refusal::Message, 0, "Conexão inválida: \"desk 01\"."}, "set connection");
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ServiceTest, CreatingCallsSendTheirBodiesInOrder) {
  th::SecretString password("p\"4ss\\w\xc3\xb6rd");
  th::SecretString key(
      "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  th::SecretString empty;

  auto gen = cred::generate_key(config(), token_, "acme", "deploy2");
  ASSERT_TRUE(gen) << gen.error().chain();
  EXPECT_EQ(gen->username, "deploy2");
  EXPECT_EQ(gen->kind, cred::CredentialKind::Key);
  EXPECT_EQ(gen->origin, cred::CredentialOrigin::Generated);
  EXPECT_TRUE(gen->public_key);

  auto imported = cred::import_key(config(), token_, "acme", "root", key, empty);
  ASSERT_TRUE(imported) << imported.error().chain();
  EXPECT_EQ(imported->origin, cred::CredentialOrigin::Imported);
  EXPECT_EQ(imported->domain, "");

  auto saved = cred::save_password(config(), token_, "acme", "ana", "ACME", password);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->id, "cred-pw-1");  // replaces the stored one
  EXPECT_EQ(saved->kind, cred::CredentialKind::Password);

  ASSERT_TRUE(api::connection::set_credential(config(), token_, "acme", "desk-01", imported->id));

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kList + "/generate");
  EXPECT_EQ(reqs[0].body, R"({"username":"deploy2"})");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].path, kList);
  EXPECT_EQ(
      reqs[1].body,
      R"({"username":"root","domain":"","kind":"key","privateKey":"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n","passphrase":""})");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].path, kList);
  EXPECT_EQ(reqs[2].body,
            "{\"username\":\"ana\",\"domain\":\"ACME\",\"password\":\"p\\\"4ss\\\\w\xc3\xb6rd\"}");
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].path, "/api/v1/workspaces/acme/connections/desk-01/credential");
  EXPECT_EQ(reqs[3].body, R"({"credentialId":")" + imported->id + R"("})");
  for (const auto& r : reqs) {
    EXPECT_EQ(sorted(r.header_names()), kJsonHeaders) << r.path;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Authorization"), "Bearer test-token");
  }
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                info(kConnection, "POST " + kList + "/generate 201 Created"),
                info(kConnection, "PUT " + kList + " 200 OK"),
                info(kConnection, "PUT " + kList + " 200 OK"),
                info(kConnection,
                     "PUT /api/v1/workspaces/acme/connections/desk-01/credential 204 No Content"),
            }));
  const std::string log = log_text();
  EXPECT_EQ(log.find("4ss"), std::string::npos);
  EXPECT_EQ(log.find("OPENSSH"), std::string::npos);
  EXPECT_EQ(log.find("test-token"), std::string::npos);
}

TEST_F(ServiceTest, JsonCallsStatusMapping) {
  const std::string saved = R"("json":{"id":"c1","username":"u","kind":"password"})";
  struct Row {
    int status;
    std::string reply;
    Refusal expect;      // for generate, import and save
    Refusal set_expect;  // for set_credential
  };
  const Refusal ok{Refusal::Ok};
  const std::vector<Row> rows = {
      {200, saved, ok, ok},
      {201, saved, ok, ok},
      {204,
       saved,
       {Refusal::Message, 0, "invalid type: null, expected struct SavedCredential"},
       ok},
      {200, "", {Refusal::Message, 0, "invalid type: null, expected struct SavedCredential"}, ok},
      {200,
       R"("body":"{not json")",
       {Refusal::Message, 0, "invalid type: null, expected struct SavedCredential"},
       ok},
      {200,
       R"("json":"text")",
       {Refusal::Message, 0, "invalid type: string \"text\", expected struct SavedCredential"},
       ok},
      {401, R"("json":{"code":"EXECUTION_UNSUPPORTED"})", {Refusal::Expired}, {Refusal::Expired}},
      {403,
       R"("json":{"code":"FORBIDDEN"})",
       {Refusal::Api, 403, "FORBIDDEN"},
       {Refusal::Api, 403, "FORBIDDEN"}},
      {404, "", {Refusal::Api, 404, "sem código"}, {Refusal::Api, 404, "sem código"}},
      {503,
       R"("json":{"code":"CREDENTIALS_NOT_CONFIGURED"})",
       {Refusal::Api, 503, "CREDENTIALS_NOT_CONFIGURED"},
       {Refusal::Api, 503, "CREDENTIALS_NOT_CONFIGURED"}},
      {409,
       R"("json":{"code":5})",
       {Refusal::Api, 409, "sem código"},
       {Refusal::Api, 409, "sem código"}},
      {409,
       R"("json":[{"code":"X"}])",
       {Refusal::Api, 409, "sem código"},
       {Refusal::Api, 409, "sem código"}},
      {409,
       R"("body":"plain text")",
       {Refusal::Api, 409, "sem código"},
       {Refusal::Api, 409, "sem código"}},
      {409, R"("json":{"code":""})", {Refusal::Api, 409, ""}, {Refusal::Api, 409, ""}},
      {302,
       R"("headers":{"Location":"/x"})",
       {Refusal::Api, 302, "sem código"},
       {Refusal::Api, 302, "sem código"}},
      {400,
       R"("json":{"code":"EXECUTION_UNSUPPORTED","minAgentVersion":"1.4.2"})",
       {Refusal::Execution, 0, "", "1.4.2"},
       {Refusal::Execution, 0, "", "1.4.2"}},
      {422,
       R"("json":{"code":"EXECUTION_UNSUPPORTED","minAgentVersion":null})",
       {Refusal::Execution},
       {Refusal::Execution}},
      {422,
       R"("json":{"code":"EXECUTION_UNSUPPORTED","minAgentVersion":3})",
       {Refusal::Execution},
       {Refusal::Execution}},
      {422,
       R"("json":{"code":"EXECUTION_UNSUPPORTED"})",
       {Refusal::Execution},
       {Refusal::Execution}},
      {422,
       R"("json":{"code":"execution_unsupported"})",
       {Refusal::Api, 422, "execution_unsupported"},
       {Refusal::Api, 422, "execution_unsupported"}},
  };
  th::SecretString secret("x");
  for (const Row& row : rows) {
    const std::string name = std::to_string(row.status) + " " + row.reply;
    for (int call = 0; call < 4; ++call) {
      reset();
      std::string path = call == 0   ? kList + "/generate"
                         : call == 3 ? "/api/v1/workspaces/acme/connections/desk-01/credential"
                                     : kList;
      respond(rule(path, row.status, row.reply));
      std::string method = call == 0 ? "POST" : "PUT";
      switch (call) {
        case 0:
          check(cred::generate_key(config(), token_, "acme", "u"), row.expect, "gen " + name);
          break;
        case 1:
          check(cred::import_key(config(), token_, "acme", "u", secret, secret), row.expect,
                "import " + name);
          break;
        case 2:
          check(cred::save_password(config(), token_, "acme", "u", "", secret), row.expect,
                "save " + name);
          break;
        case 3:
          check(api::connection::set_credential(config(), token_, "acme", "desk-01", "c1"),
                row.set_expect, "set " + name);
          break;
      }
      EXPECT_EQ(log_lines(),
                std::vector<std::string>{info(
                    kConnection, method + " " + path + " " + th::http::status_text(row.status))})
          << name;
    }
  }
}

TEST_F(ServiceTest, SendJsonValueAndMethodText) {
  th::SecretString body(R"({"a":1})");
  const std::string base = config().api_url.href();
  respond(R"({"path":"/x","status":200,"json":{"k":[1,"v"]},"times":1})");
  auto v = api::connection::send_json(base, token_, "PUT", "/x", body);
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_EQ(th::json::to_string(*v), R"({"k":[1,"v"]})");

  struct NullRow {
    int status;
    std::string reply;
  };
  for (const NullRow& row :
       {NullRow{204, R"("body":"{\"k\":1}")"}, NullRow{200, ""},
        NullRow{200, R"("body":"not json")"}, NullRow{202, R"("body":"{\"k\":1} trailing")"},
        NullRow{200, R"("body":"{\"k\":1})" + std::string(th::http::kMaxBody, ' ') + "\""}}) {
    respond(rule("/x", row.status, row.reply + (row.reply.empty() ? "" : ",") + R"("times":1)"));
    auto r = api::connection::send_json(base, token_, "PUT", "/x", body);
    ASSERT_TRUE(r) << row.reply;
    EXPECT_TRUE(r->is_null()) << row.status << " " << row.reply;
  }

  // Any method text but "PUT" is sent as POST; the log shows the text as given.
  reset();
  respond(R"({"path":"/y","status":200})");
  ASSERT_TRUE(api::connection::send_json(base, token_, "put", "/y", body));
  ASSERT_TRUE(api::connection::send_json(base, token_, "PATCH", "/y", body));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{info(kConnection, "put /y 200 OK"),
                                                   info(kConnection, "PATCH /y 200 OK")}));
}
