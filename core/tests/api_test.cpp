/*
 * Drives the api functions against the fixture's HTTP peer and checks three sides of each call:
 * the value or error returned, the requests the peer received and the lines logged. The table
 * tests turn a Row into a scripted reply with rule(), install it with respond(), make the call and
 * pass the result to check(). They call reset() before each row because requests and log lines are
 * compared exactly, so leftovers of an earlier row would break the comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "core/api.hpp"
#include "core/errors.hpp"
#include "core/tests/service_fixture.hpp"

namespace th = tarnhollow;
namespace api = tarnhollow::api;
using th::testing::ServiceTest;

namespace {

constexpr const char* kApi = "tarnhollow_core::api";

// Header order is not part of what the tests require, so both sides of a header comparison go
// through this.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
// The exact header set of an authorised GET. It is compared for equality, so a header the client
// adds fails the tests just as a missing one does.
const std::vector<std::string> kGetHeaders =
    sorted({"Host", "User-Agent", "Accept", "Accept-Encoding", "Authorization"});

// What a row of a status table expects: a value, a kind, or an exact plain message.
struct Expect {
  // Ok and None are the same to check(): a successful Result. The icon test then looks inside the
  // value to tell them apart. Message compares the whole error chain, Prefix only the start of the
  // outermost message.
  enum What { Ok, Expired, Denied, None, Message, Prefix } what;
  // Read for Message and Prefix only; the default lets the other rows be written as {Expect::Ok}.
  std::string text{};
};

// Compares one result with its expectation, using `row` to name the failing case. The ASSERT
// macros return from this function alone, which is why it must return void, and the calling test
// goes on with its next statement.
template <class T>
void check(const th::Result<T>& r, const Expect& e, const std::string& row) {
  switch (e.what) {
    case Expect::Ok:
    case Expect::None:
      EXPECT_TRUE(r) << row << ": " << (r ? "" : r.error().chain());
      return;
    case Expect::Expired:
      ASSERT_FALSE(r) << row;
      // The type of r depends on T, so the `template` keyword is needed for the compiler to parse
      // kind<...> as a template call.
      ASSERT_TRUE(r.error().template kind<th::IdentityError>()) << row << ": " << r.error().chain();
      EXPECT_EQ(*r.error().template kind<th::IdentityError>(), th::IdentityError::Expired) << row;
      EXPECT_EQ(r.error().message(), th::display(th::IdentityError::Expired)) << row;
      return;
    case Expect::Denied:
      ASSERT_FALSE(r) << row;
      EXPECT_TRUE(r.error().template is<th::Denied>()) << row << ": " << r.error().chain();
      EXPECT_EQ(r.error().message(), "sem acesso") << row;
      return;
    case Expect::Message:
      ASSERT_FALSE(r) << row;
      // A plain message must not carry a typed kind as well. The catalog's 403, for example, is
      // worded for the workspace and has to arrive without Denied.
      EXPECT_FALSE(r.error().template is<th::IdentityError>() ||
                   r.error().template is<th::Denied>())
          << row;
      // The chain, not only the message, so a context added around the expected text fails the
      // row.
      EXPECT_EQ(r.error().chain(), e.text) << row;
      return;
    case Expect::Prefix:
      ASSERT_FALSE(r) << row;
      EXPECT_EQ(r.error().message().substr(0, e.text.size()), e.text)
          << row << ": " << r.error().message();
      return;
  }
}

struct Row {
  int status;
  // A JSON fragment without a leading comma, since rule() adds the comma; empty when path and
  // status are enough.
  std::string reply;  // extra members of the scripted reply
  Expect expect;
};

// Builds the peer's rule as JSON text: path "/p" with {404, ""} gives {"path":"/p","status":404},
// and a reply of "body":"x" is appended as a further member before the closing brace. The path is
// inserted unescaped, so it must hold no quotes or backslashes.
std::string rule(const std::string& path, const Row& row) {
  std::string r = R"({"path":")" + path + R"(","status":)" + std::to_string(row.status);
  if (!row.reply.empty()) r += "," + row.reply;
  return r + "}";
}

}  // namespace

// Runs on the fixture's own reply, with no respond() call, and pins down the whole request:
// method, path, headers and an empty body.
TEST_F(ServiceTest, ContextKeepsProvisionedWorkspacesWithOneAuthorisedGet) {
  auto ctx = api::fetch_context(config(), token_);
  ASSERT_TRUE(ctx) << ctx.error().chain();
  EXPECT_EQ(ctx->user.name, "Ana Souza");
  EXPECT_EQ(ctx->user.email, "ana@example.com");
  ASSERT_EQ(ctx->organizations.size(), 2u);
  EXPECT_EQ(ctx->organizations[0].alias, "acme");
  EXPECT_EQ(ctx->organizations[0].name, "Acme Ltda");
  EXPECT_EQ(ctx->organizations[1].alias, "beta-labs_2");
  // The name is optional: an organization without one is kept and reports it as absent.
  EXPECT_FALSE(ctx->organizations[1].name);

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/me/context");
  EXPECT_EQ(sorted(reqs[0].header_names()), kGetHeaders);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(log_lines(), std::vector<std::string>{info(kApi, "GET /api/v1/me/context 200 OK")});
  // The request carried the token, so this searches the whole log text to show that it was not
  // written there.
  EXPECT_EQ(log_text().find("test-token"), std::string::npos);
}

// The 2xx rows are all parsed as JSON, so a 204 fails on its empty body and not on its status. A
// 401 becomes Expired, 403 and 404 both become Denied, and the remaining statuses give a message
// with the status text and the path, whatever code their body holds.
TEST_F(ServiceTest, ContextStatusMapping) {
  // The only organization is not provisioned, so a successful parse must leave an empty list. That
  // shows the filter at work as well as the status being accepted.
  const std::string ctx =
      R"("json":{"organizations":[{"alias":"a","workspaceProvisioned":false}]})";
  const std::vector<Row> rows = {
      {200, ctx, {Expect::Ok}},
      {201, ctx + R"(,"gzip":true)", {Expect::Ok}},
      {299, ctx, {Expect::Ok}},
      {204, "", {Expect::Prefix, "json: EOF while parsing a value at line 1 column "}},
      {200,
       R"("json":{"user":{}})",
       {Expect::Prefix, "json: missing field `organizations` at line 1 column "}},
      {200,
       R"("body":"{\"organizations\":[]} x")",
       {Expect::Prefix, "json: trailing characters at line 1 column "}},
      {401, R"("json":{"code":"X"})", {Expect::Expired}},
      {403, "", {Expect::Denied}},
      {404, "", {Expect::Denied}},
      {302,
       R"("headers":{"Location":"/api/v1/other"})",
       {Expect::Message, "a api respondeu 302 Found em /api/v1/me/context"}},
      {400, "", {Expect::Message, "a api respondeu 400 Bad Request em /api/v1/me/context"}},
      {500,
       "",
       {Expect::Message, "a api respondeu 500 Internal Server Error em /api/v1/me/context"}},
      {503,
       R"("json":{"code":"CREDENTIALS_NOT_CONFIGURED"})",
       {Expect::Message, "a api respondeu 503 Service Unavailable em /api/v1/me/context"}},
      {599,
       "",
       {Expect::Message, "a api respondeu 599 <unknown status code> em /api/v1/me/context"}},
  };
  for (const Row& row : rows) {
    reset();
    respond(rule("/api/v1/me/context", row));
    auto r = api::fetch_context(config(), token_);
    const std::string name = "status " + std::to_string(row.status) + " " + row.reply;
    check(r, row.expect, name);
    // Only these rows hold a value that can be looked into.
    if (row.expect.what == Expect::Ok) {
      EXPECT_TRUE(r->organizations.empty()) << name;
    }
    // The request line is logged for every row, failed ones included, with the same status text
    // the HTTP layer gives.
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{
                  info(kApi, "GET /api/v1/me/context " + th::http::status_text(row.status))})
        << name;
    // One request per call shows that the 302 with a Location is not followed and that the 5xx
    // replies are not retried.
    EXPECT_EQ(requests().size(), 1u) << name;
  }
}

// Valid JSON followed by spaces would still parse, so size is the only reason for this to fail.
// The 20 characters of JSON and the 10485761 spaces make 10485781 bytes against a limit of
// 10485760. The request line still reports 200 OK, because the failure lies in the body and not in
// the status.
TEST_F(ServiceTest, BodyOverTenMebibytesIsAReadingFailure) {
  const std::string big(th::http::kMaxBody + 1, ' ');
  respond(R"({"path":"/api/v1/me/context","status":200,"body":"{\"organizations\":[]})" + big +
          R"("})");
  auto r = api::fetch_context(config(), token_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corpo da resposta maior que o limite de 10485760 bytes");
  EXPECT_EQ(log_lines(), std::vector<std::string>{info(kApi, "GET /api/v1/me/context 200 OK")});
}

// Trailing slashes of the base are dropped before the API path is joined, while a path inside the
// base stays: "/base//" and "/api/v1/me/context" give "/base/api/v1/me/context".
TEST_F(ServiceTest, BaseUrlIsJoinedWithOneSlashAndKeepsItsPath) {
  auto slashes = th::config::new_(peer_->base_url() + "///", "https://id.example");
  ASSERT_TRUE(slashes);
  ASSERT_TRUE(api::fetch_context(*slashes, token_));
  auto with_path = th::config::new_(peer_->base_url() + "/base//", "https://id.example");
  ASSERT_TRUE(with_path);
  respond(R"({"path":"/base/api/v1/me/context","status":200,"json":{"organizations":[]}})");
  ASSERT_TRUE(api::fetch_context(*with_path, token_));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/me/context");
  EXPECT_EQ(reqs[1].path, "/base/api/v1/me/context");
  EXPECT_EQ(api::join_url("https://h///", "/api"), "https://h/api");
}

// No reply: the HTTP client's failure, which tells only its kind; the request event of a
// reply is not written, the client's own line with the address is, once per request.
TEST_F(ServiceTest, NoReplyIsTheClientsFailureLoggedOnceByTheClient) {
  // Relies on nothing answering on loopback port 1, so the failure needs no outside network.
  auto dead = th::config::new_("http://127.0.0.1:1", "https://id.example");
  ASSERT_TRUE(dead);
  auto r = api::fetch_context(*dead, token_);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<th::http::Failure>());
  EXPECT_EQ(r.error().kind<th::http::Failure>()->kind, th::http::Failure::Kind::Unreachable);
  // The address must stay out of the error's message; the log lines checked below are where it
  // appears.
  EXPECT_EQ(r.error().message().find("127.0.0.1:1"), std::string::npos) << r.error().message();
  EXPECT_FALSE(api::set_favorite(*dead, token_, "acme", "desk-01"));
  EXPECT_FALSE(api::fetch_icon(*dead, token_, "acme", "desk-01"));
  const auto lines = log_lines();
  // Three calls, three lines: a retry that logged again, or a request line from the api layer,
  // would change the count.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("WARN tarnhollow_base::http: pedido sem resposta url="), std::string::npos)
        << line;
    EXPECT_NE(line.find("127.0.0.1:1/api/v1/"), std::string::npos) << line;
  }
}

// Unlike the context call, 403 and 404 here give a sentence that names the workspace instead of
// Denied, while 401 is still Expired. The first part checks that items keep the order of the
// reply.
TEST_F(ServiceTest, CatalogInReplyOrderAndItsStatusMapping) {
  auto items = api::fetch_catalog(config(), token_, "acme");
  ASSERT_TRUE(items) << items.error().chain();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].id, "desk-01");
  EXPECT_EQ((*items)[0].type, api::AccessKind::Desktop);
  ASSERT_TRUE((*items)[0].credential);
  EXPECT_EQ((*items)[0].credential->domain, "ACME");
  EXPECT_EQ((*items)[1].id, "app-excel");
  EXPECT_EQ((*items)[2].id, "term_7");
  // Positions are signed, so a negative one must come through unchanged.
  EXPECT_EQ((*items)[2].category->position, -3);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/workspaces/acme/catalog");
  EXPECT_EQ(sorted(reqs[0].header_names()), kGetHeaders);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{info(kApi, "GET /api/v1/workspaces/acme/catalog 200 OK")});

  const std::string path = "/api/v1/workspaces/acme/catalog";
  const std::vector<Row> rows = {
      {200, R"("json":{"items":[]})", {Expect::Ok}},
      {204, "", {Expect::Prefix, "json: EOF while parsing a value"}},
      {200,
       R"("json":{"items":[{"id":"x","name":"n","type":"vnc","online":true,"favorite":false,"iconUrl":null}]})",
       {Expect::Prefix, "json: unknown variant `vnc`, expected one of `rdp`, `app`, `terminal`"}},
      {401, "", {Expect::Expired}},
      {403, "", {Expect::Message, "Workspace \"acme\" não encontrado ou sem acesso."}},
      {404, "", {Expect::Message, "Workspace \"acme\" não encontrado ou sem acesso."}},
      {307, "", {Expect::Message, "a api respondeu 307 Temporary Redirect em " + path}},
      {500, "", {Expect::Message, "a api respondeu 500 Internal Server Error em " + path}},
  };
  // The reply is scripted for the same path each time, so only the status and body vary between
  // rows.
  for (const Row& row : rows) {
    reset();
    respond(rule(path, row));
    check(api::fetch_catalog(config(), token_, "acme"), row.expect,
          "status " + std::to_string(row.status));
    EXPECT_EQ(log_lines(), std::vector<std::string>{info(
                               kApi, "GET " + path + " " + th::http::status_text(row.status))});
  }

  // An unknown workspace at the peer itself.
  reset();
  // No respond() follows the reset, so the peer's own answer is used. The alias mixes upper case,
  // a digit, a hyphen and an underscore: it passes validation, reaches the peer and is quoted back
  // as typed.
  check(api::fetch_catalog(config(), token_, "Outro-9_z"),
        {Expect::Message, "Workspace \"Outro-9_z\" não encontrado ou sem acesso."},
        "unknown workspace");
}

// Identifiers go into the URL path, so a bad one must stop the call before a request is made. The
// cases refuse an empty text, spaces, dots, slashes, percent signs and non-ASCII letters. The pair
// "a b" and "x/y" is bad on both sides and shows that the workspace is checked first.
TEST_F(ServiceTest, InvalidIdentifiersNeverReachTheNetwork) {
  struct Bad {
    std::string workspace, id, message;
  };
  const std::vector<Bad> cases = {
      {"a b", "desk-01", "Workspace inválido: \"a b\"."},
      {"acme.", "desk-01", "Workspace inválido: \"acme.\"."},
      {"", "desk-01", "Workspace inválido: \"\"."},
      {"ac/me", "desk-01", "Workspace inválido: \"ac/me\"."},
      {"a%20b", "desk-01", "Workspace inválido: \"a%20b\"."},
      {"\xc3\xa1rea", "desk-01", "Workspace inválido: \"\xc3\xa1rea\"."},
      {"a b", "x/y", "Workspace inválido: \"a b\"."},
      {"acme", "desk/01", "Conexão inválida: \"desk/01\"."},
      {"acme", "", "Conexão inválida: \"\"."},
      {"acme", "..", "Conexão inválida: \"..\"."},
  };
  for (const Bad& b : cases) {
    // The catalog call takes no access id, so it can fail only in the rows whose message starts
    // with "Workspace"; rfind with position 0 tests just that start.
    if (b.message.rfind("Workspace", 0) == 0) {
      check(api::fetch_catalog(config(), token_, b.workspace), {Expect::Message, b.message},
            "catalog " + b.workspace);
    }
    check(api::set_favorite(config(), token_, b.workspace, b.id), {Expect::Message, b.message},
          "set " + b.workspace + " " + b.id);
    check(api::clear_favorite(config(), token_, b.workspace, b.id), {Expect::Message, b.message},
          "clear");
    check(api::fetch_icon(config(), token_, b.workspace, b.id), {Expect::Message, b.message},
          "icon");
  }
  // Nothing was reset between cases, so one check here covers every call above: a single request
  // or log line from any of them would show.
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(log_lines().empty());

  // A valid identifier comes back unchanged and without the label, which the failure messages
  // start with.
  EXPECT_EQ(*api::validate_id("Conexão inválida", "Ab-9_z"), "Ab-9_z");
  EXPECT_EQ(*api::connection_path("acme", "Ab-9_z", "/icon"),
            "/api/v1/workspaces/acme/connections/Ab-9_z/icon");
}

// Setting is a POST and clearing a DELETE on the same kind of path. The POST states a
// Content-Length of 0, while the DELETE sends no such header. The log lines of both hold path and
// status without the method that the GET lines start with.
TEST_F(ServiceTest, FavouritesSendPostWithEmptyBodyOrDeleteAndNeverReadTheBody) {
  ASSERT_TRUE(api::set_favorite(config(), token_, "acme", "desk-01"));
  ASSERT_TRUE(api::clear_favorite(config(), token_, "acme", "app-excel"));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/workspaces/acme/connections/desk-01/favorite");
  EXPECT_EQ(sorted(reqs[0].header_names()),
            sorted({"Host", "User-Agent", "Accept", "Accept-Encoding", "Authorization",
                    "Content-Length"}));
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].path, "/api/v1/workspaces/acme/connections/app-excel/favorite");
  EXPECT_EQ(sorted(reqs[1].header_names()), kGetHeaders);
  // The extra parentheses are needed: the comma between the two info() calls sits inside braces,
  // which do not shield it from the macro's argument splitting.
  EXPECT_EQ(
      log_lines(),
      (std::vector<std::string>{
          info(kApi, "/api/v1/workspaces/acme/connections/desk-01/favorite 204 No Content"),
          info(kApi, "/api/v1/workspaces/acme/connections/app-excel/favorite 204 No Content")}));

  const std::string path = "/api/v1/workspaces/acme/connections/desk-01/favorite";
  // The status alone decides. A 200 whose body is not JSON succeeds, and so does the 202 whose
  // body is set to be delayed by 20000 ms; code that parsed or waited for the body would fail or
  // stall here.
  const std::vector<Row> rows = {
      {200, R"("body":"not json at all")", {Expect::Ok}},
      {204, "", {Expect::Ok}},
      {202, R"("body":"x","bodyDelayMs":20000)", {Expect::Ok}},
      {401, "", {Expect::Expired}},
      {403, "", {Expect::Message, "Conexão não encontrada ou sem acesso."}},
      {404, "", {Expect::Message, "Conexão não encontrada ou sem acesso."}},
      {302, "", {Expect::Message, "a api respondeu 302 Found em " + path}},
      {500, "", {Expect::Message, "a api respondeu 500 Internal Server Error em " + path}},
  };
  // Both calls must map statuses alike, so the eight rows run once for each, sixteen calls in all.
  for (bool set : {true, false}) {
    for (const Row& row : rows) {
      reset();
      respond(rule(path, row));
      auto r = set ? api::set_favorite(config(), token_, "acme", "desk-01")
                   : api::clear_favorite(config(), token_, "acme", "desk-01");
      check(r, row.expect, (set ? "set " : "clear ") + std::to_string(row.status));
      EXPECT_EQ(log_lines(), std::vector<std::string>{
                                 info(kApi, path + " " + th::http::status_text(row.status))});
    }
  }
}

// An icon call has three outcomes: an icon, a success without one, or an error. The first three
// calls use the peer's own replies, and the table then covers the media type rules and the
// statuses.
TEST_F(ServiceTest, IconsWithTheirMediaTypeOrNone) {
  auto svg = api::fetch_icon(config(), token_, "acme", "desk-01");
  ASSERT_TRUE(svg) << svg.error().chain();
  // Two layers are checked in turn: the line above asks whether the call succeeded, this one
  // whether it brought an icon.
  ASSERT_TRUE(*svg);
  EXPECT_EQ((*svg)->media_type, "image/svg+xml");
  EXPECT_EQ(std::string((*svg)->bytes.begin(), (*svg)->bytes.end()).substr(0, 4), "<svg");
  auto png = api::fetch_icon(config(), token_, "acme", "app-excel");
  ASSERT_TRUE(png && *png);
  EXPECT_EQ((*png)->media_type, "image/png");
  // A PNG starts with an eight-byte signature whose second byte is 'P'; the size is asserted first
  // so that the index is valid.
  ASSERT_GE((*png)->bytes.size(), 8u);
  EXPECT_EQ((*png)->bytes[1], 'P');
  auto none = api::fetch_icon(config(), token_, "acme", "term_7");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/workspaces/acme/connections/desk-01/icon");
  EXPECT_EQ(sorted(reqs[0].header_names()), kGetHeaders);
  // The call that found no icon is a success for the caller, yet its 404 is logged like other
  // replies.
  EXPECT_EQ(log_lines()[2],
            info(kApi, "GET /api/v1/workspaces/acme/connections/term_7/icon 404 Not Found"));

  const std::string path = "/api/v1/workspaces/acme/connections/desk-01/icon";
  struct IconRow {
    Row row;
    // Compared in the Ok rows only; the others leave it empty.
    std::string media_type;
  };
  // The media type is what stands before the first semicolon, untrimmed: "image/svg+xml ;x=1"
  // keeps its trailing space. A missing header or one with a non-ASCII letter falls back to
  // application/octet-stream, but an empty header stays empty. Only 200 brings an icon, so 201 and
  // 204 are errors here, and 403 and 404 mean that there is none.
  const std::vector<IconRow> rows = {
      {{200,
        R"("body":"<svg/>","headers":{"Content-Type":"image/svg+xml; charset=utf-8"})",
        {Expect::Ok}},
       "image/svg+xml"},
      {{200, R"("body":"<svg/>","headers":{"Content-Type":"image/svg+xml ;x=1"})", {Expect::Ok}},
       "image/svg+xml "},
      {{200, R"("body":"<svg/>")", {Expect::Ok}}, "application/octet-stream"},
      {{200, R"("body":"<svg/>","headers":{"Content-Type":"image/p\u00e9g"})", {Expect::Ok}},
       "application/octet-stream"},
      {{200, R"("body":"<svg/>","headers":{"Content-Type":""})", {Expect::Ok}}, ""},
      {{200,
        R"("body":"<svg/>","gzip":true,"headers":{"Content-Type":"image/svg+xml"})",
        {Expect::Ok}},
       "image/svg+xml"},
      {{403, "", {Expect::None}}, ""},
      {{404, R"("json":{"code":"X"})", {Expect::None}}, ""},
      {{204, "", {Expect::Message, "a api respondeu 204 No Content em " + path}}, ""},
      {{201, R"("body":"<svg/>")", {Expect::Message, "a api respondeu 201 Created em " + path}},
       ""},
      {{301, "", {Expect::Message, "a api respondeu 301 Moved Permanently em " + path}}, ""},
      {{401, "", {Expect::Expired}}, ""},
      {{500, "", {Expect::Message, "a api respondeu 500 Internal Server Error em " + path}}, ""},
  };
  for (const IconRow& ir : rows) {
    reset();
    respond(rule(path, ir.row));
    auto r = api::fetch_icon(config(), token_, "acme", "desk-01");
    const std::string name = "icon " + std::to_string(ir.row.status) + " " + ir.row.reply;
    check(r, ir.row.expect, name);
    // check() treats Ok and None alike, so the inner optional is examined here. The bytes must
    // equal the scripted body in the gzip row too, which means they are compared after
    // decompression.
    if (ir.row.expect.what == Expect::Ok) {
      ASSERT_TRUE(*r) << name;
      EXPECT_EQ((*r)->media_type, ir.media_type) << name;
      EXPECT_EQ(std::string((*r)->bytes.begin(), (*r)->bytes.end()), "<svg/>") << name;
    }
    if (ir.row.expect.what == Expect::None) {
      EXPECT_FALSE(*r) << name;
    }
    EXPECT_EQ(log_lines(), std::vector<std::string>{info(
                               kApi, "GET " + path + " " + th::http::status_text(ir.row.status))});
  }
}
