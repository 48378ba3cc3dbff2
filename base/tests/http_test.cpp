/*
 * Runs the HTTP client against a real local peer, a Node script that is told over control paths
 * how to answer and that reports the requests it received. A test typically sets a rule for a
 * path, sends a request, and checks the result and, where the wire matters, the recorded text.
 * Results fall into two levels the tests keep apart: no reply at all is a failure with a kind,
 * while a reply whose body could not be read is a success that carries a body error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/log.hpp"
#include "tests/support/node_peer.hpp"

namespace th = tarnhollow;
namespace http = tarnhollow::http;
using namespace std::chrono_literals;

namespace {

class Http : public ::testing::Test {
 protected:
  // One peer process serves the whole suite, since starting one for each test would be slow; the
  // reset before each test keeps them independent.
  static void SetUpTestSuite() { peer_ = new th::testing::NodePeer("tests/peers/service.mjs"); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { control("POST", "/__control/reset", ""); }

  // Control requests go through the same client that is under test, so a client that cannot send
  // at all already fails in the set-up. A missing reply is thrown, because this helper returns a
  // string and cannot use the ASSERT macros.
  static std::string control(const std::string& method, const std::string& path,
                             const std::string& body) {
    http::Request r;
    r.method = method;
    r.url = peer_->base_url() + path;
    if (method != "GET") {
      r.body = th::SecretString(body);
      r.content_type = "application/json";
    }
    auto res = http::Agent(10s).send(r);
    if (!res) throw std::runtime_error(res.error().message());
    return std::string(res->body.view());
  }
  static void respond(const std::string& rule) { control("POST", "/__control/respond", rule); }
  static std::string recorded() { return control("GET", "/__control/requests", ""); }
  // Nothing is returned both for a reply and for an error of another type, so a comparison with an
  // expected kind fails in either case.
  static std::optional<http::Failure::Kind> kind_of(const th::Result<http::Response>& r) {
    if (r || !r.error().is<http::Failure>()) return std::nullopt;
    return r.error().kind<http::Failure>()->kind;
  }
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  static th::testing::NodePeer* peer_;
};
th::testing::NodePeer* Http::peer_ = nullptr;

}  // namespace

TEST_F(Http, SendsTheHeadersAndReturnsEveryStatusAsData) {
  // An unusual status with a body shows that an error status is handed over like any other and not
  // turned into a failure.
  respond(R"({"path":"/x","status":418,"headers":{"X-Thing":"a; b"},"body":"chá"})");
  http::Request r;
  r.url = peer_->base_url() + "/x";
  r.headers.push_back({"Authorization", th::SecretString("Bearer t0k")});
  auto res = http::Agent(10s).send(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 418);
  // The peer sent the name as "X-Thing": lookup ignores case.
  EXPECT_EQ(res->header("x-thing").value_or(""), "a; b");
  EXPECT_EQ(res->body.view(), "chá");
  EXPECT_FALSE(res->body_error);

  std::string rec = recorded();
  EXPECT_NE(rec.find(R"("method":"GET","path":"/x")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"(["Accept","*/*"])"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"(["Accept-Encoding","gzip"])"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"(["Authorization","Bearer t0k"])"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"(["User-Agent","tarnhollow libcurl/)"), std::string::npos) << rec;
  // A request without a body must not announce one, neither by type nor by length.
  EXPECT_EQ(rec.find("Content-Type"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("Content-Length"), std::string::npos) << rec;
}

TEST_F(Http, RedirectIsNotFollowed) {
  respond(R"({"path":"/from","status":302,"headers":{"Location":"/to"}})");
  http::Request r;
  r.url = peer_->base_url() + "/from";
  auto res = http::Agent(10s).send(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  std::string rec = recorded();
  // The peer would have recorded a second request if the client had gone after the Location
  // header.
  EXPECT_EQ(count(rec, R"("path":"/to")"), 0u) << rec;
}

TEST_F(Http, BodiesWithLengthAndTypeOnlyWhenGiven) {
  http::Request empty_post;
  empty_post.method = "POST";
  empty_post.url = peer_->base_url() + "/fav";
  // An empty body is not the same as none: this request must send a length of 0, while the DELETE
  // below, with no body set, must send no length.
  empty_post.body = th::SecretString("");
  http::Request put;
  put.method = "PUT";
  put.url = peer_->base_url() + "/put";
  put.body = th::SecretString(R"({"a":"é"})");
  put.content_type = "application/json; charset=utf-8";
  http::Request del;
  del.method = "DELETE";
  del.url = peer_->base_url() + "/del";
  for (const auto* r : {&empty_post, &put, &del}) ASSERT_TRUE(http::Agent(10s).send(*r));
  std::string rec = recorded();
  EXPECT_NE(rec.find(R"("method":"POST","path":"/fav","headers":[["Host","127.0.0.1:)"),
            std::string::npos)
      << rec;
  EXPECT_NE(rec.find(R"(["Content-Length","0"]],"body":"")"), std::string::npos) << rec;
  // The length counts bytes, not characters: the nine characters of the JSON text take 10 bytes,
  // since "é" takes two in UTF-8.
  EXPECT_NE(
      rec.find(
          R"(["Content-Type","application/json; charset=utf-8"],["Content-Length","10"]],"body":"{\"a\":\"é\"}")"),
      std::string::npos)
      << rec;
  EXPECT_NE(rec.find(R"("method":"DELETE","path":"/del")"), std::string::npos) << rec;
  // Only the PUT gave a type. The count also relies on control requests staying out of the record,
  // since those send a type too.
  EXPECT_EQ(count(rec, "Content-Type"), 1u) << rec;
  // One from the POST and one from the PUT.
  EXPECT_EQ(count(rec, "Content-Length"), 2u) << rec;
  EXPECT_EQ(count(rec, "Expect"), 0u) << rec;
}

TEST_F(Http, GzipBodiesAreInflated) {
  respond(R"({"path":"/z","status":200,"body":"compressed text compressed text","gzip":true})");
  http::Request r;
  r.url = peer_->base_url() + "/z";
  auto res = http::Agent(10s).send(r);
  ASSERT_TRUE(res);
  // The caller gets the plain text and never has to look at the encoding.
  EXPECT_EQ(res->body.view(), "compressed text compressed text");
}

TEST_F(Http, BodyOverTheLimitIsAReadingFailureNotAMissingReply) {
  respond(R"({"path":"/big","status":200,"body":")" + std::string(2000, 'a') + R"("})");
  http::Request r;
  r.url = peer_->base_url() + "/big";
  // The body is twice the limit, yet status and headers have arrived by then, so the call succeeds
  // and the problem is kept in the body error.
  auto res = http::Agent(10s).max_body(1000).send(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(res->body_error);
  EXPECT_EQ(res->body_error->message(), "corpo da resposta maior que o limite de 1000 bytes");
  // Asking for the text fails as well, so a cut body cannot be taken for a whole one.
  EXPECT_FALSE(res->text());

  // The real limit: 10 MiB pass, one byte more does not.
  for (size_t size : {http::kMaxBody, http::kMaxBody + 1}) {
    // The rule serves one request only, so the second round gets its own, longer body and not the
    // first one again.
    respond(R"({"path":"/exact","times":1,"status":200,"body":")" + std::string(size, 'b') +
            R"("})");
    r.url = peer_->base_url() + "/exact";
    auto exact = http::Agent(30s).send(r);
    ASSERT_TRUE(exact);
    // The limit itself is still allowed: a body error is expected only in the round with one byte
    // more.
    EXPECT_EQ(exact->body_error.has_value(), size > http::kMaxBody);
    if (size == http::kMaxBody) {
      EXPECT_EQ(exact->body.size(), size);
    }
  }
}

TEST_F(Http, UnwantedBodyIsNotRead) {
  // The head comes at once, the body 5 seconds later, which is longer than the client's whole
  // limit of 3 seconds. Waiting for the body would therefore show as a body error.
  respond(R"({"path":"/slow2","status":401,"body":"x","bodyDelayMs":5000})");
  {
    http::Request r;
    r.url = peer_->base_url() + "/slow2";
    // Called with the status once it is known; false makes the client finish without the body.
    r.want_body = [](uint16_t s) { return s != 401; };
    auto start = std::chrono::steady_clock::now();
    auto res = http::Agent(3s).send(r);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 401);
    EXPECT_FALSE(res->body_error);
    EXPECT_TRUE(res->body.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST_F(Http, TimeOutAndRefusedConnectionAreFailures) {
  respond(R"({"path":"/late","status":200,"delayMs":3000})");
  http::Request r;
  r.url = peer_->base_url() + "/late";
  auto res = http::Agent(300ms).send(r);
  ASSERT_FALSE(res);
  // The peer holds back the whole reply for 3 seconds, so the limit of 300 ms ends the request
  // before any status is known.
  EXPECT_EQ(kind_of(res), http::Failure::Kind::TimedOut) << res.error().message();

  // A slow body after the head: the reply arrived, its body did not.
  respond(R"({"path":"/slowbody","status":200,"body":"x","bodyDelayMs":3000})");
  r.url = peer_->base_url() + "/slowbody";
  auto slow = http::Agent(500ms).send(r);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 200);
  EXPECT_TRUE(slow->body_error);

  // Port 1 on the loopback address, where normally nothing listens, so the connection is refused
  // at once and the limit of 5 seconds plays no part.
  r.url = "http://127.0.0.1:1/";
  auto refused = http::Agent(5s).send(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused), http::Failure::Kind::Unreachable);

  r.url = "nota url";
  // Refused covers requests that cannot succeed as they stand, here a text that is no URL and,
  // below, a scheme the client does not speak.
  EXPECT_EQ(kind_of(http::Agent(5s).send(r)), http::Failure::Kind::Refused);
  r.url = "ftp://127.0.0.1/";
  EXPECT_EQ(kind_of(http::Agent(5s).send(r)), http::Failure::Kind::Refused);
}

// A request without a reply tells the person only its kind; the address and the library's
// description go to the log, one line per failed request.
TEST_F(Http, FailuresTellTheirKindAndLogTheirDetailOnce) {
  const auto log_path = std::filesystem::temp_directory_path() /
                        ("th-http-log-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(log_path);
  th::log::init(log_path);
  respond(R"({"path":"/late","status":200,"delayMs":3000})");
  // The peer on this port speaks plain HTTP, so the TLS handshake fails although the connection
  // itself is made.
  const std::string plain_as_tls = "https://127.0.0.1:" + std::to_string(peer_->port()) + "/x";
  const struct {
    std::string url;
    std::chrono::milliseconds timeout;
    http::Failure::Kind kind;
    // Each piece must be distinct enough to occur once in the whole log, as it is counted over all
    // lines together.
    std::string logged;  // a piece of the log line's detail
  } cases[] = {
      {"http://127.0.0.1:1/down", 5s, http::Failure::Kind::Unreachable, "127.0.0.1:1/down"},
      {peer_->base_url() + "/late", 300ms, http::Failure::Kind::TimedOut, "/late"},
      {plain_as_tls, 5s, http::Failure::Kind::Refused, plain_as_tls},
      {"nota url", 5s, http::Failure::Kind::Refused, "relative URL without a base"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.url = c.url;
    auto res = http::Agent(c.timeout).send(r);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(kind_of(res), c.kind) << c.url;
    // The whole chain, not just the outer message, equals the text for the kind. An address or
    // library detail added as context would show up here.
    EXPECT_EQ(res.error().chain(), http::failure_message(c.kind)) << c.url;
  }
  // The log is closed before the file is read, and no further log lines are expected after this.
  th::log::shutdown();
  std::ifstream f(log_path);
  std::stringstream text;
  text << f.rdbuf();
  std::filesystem::remove(log_path);
  // One line per case. The control request that sets the rule succeeds and so adds none.
  EXPECT_EQ(count(text.str(), "WARN tarnhollow_base::http: pedido sem resposta"), std::size(cases));
  for (const auto& c : cases) EXPECT_EQ(count(text.str(), c.logged), 1u) << text.str();
}

TEST_F(Http, PhaseLimitsStopALateReplyAndASlowBody) {
  // The overall limit is far away: without the phase limits both replies would arrive whole.
  http::Request r;
  respond(R"({"path":"/late","status":200,"delayMs":5000})");
  r.url = peer_->base_url() + "/late";
  // Only the reply limit can strike: the peer waits 5 seconds, and the other two limits are 60
  // seconds each.
  auto late = http::Agent(60s).reply_timeout(300ms).body_timeout(60s).send(r);
  ASSERT_FALSE(late);
  EXPECT_EQ(kind_of(late), http::Failure::Kind::TimedOut) << late.error().message();

  respond(R"({"path":"/slowbody","status":200,"body":"x","bodyDelayMs":5000})");
  r.url = peer_->base_url() + "/slowbody";
  // The reverse setting: the head arrives at once, and the body limit of 500 ms ends the wait for
  // the rest.
  auto slow = http::Agent(60s).reply_timeout(60s).body_timeout(500ms).send(r);
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->status, 200);
  ASSERT_TRUE(slow->body_error);
  ASSERT_TRUE(slow->body_error->is<http::Failure>());
  // The body error has the same kind as a missing reply that came too late, so callers can treat
  // both as a time-out.
  EXPECT_EQ(slow->body_error->kind<http::Failure>()->kind, http::Failure::Kind::TimedOut);

  // Within both limits the reply is read whole.
  respond(R"({"path":"/ok","status":200,"body":"fine"})");
  r.url = peer_->base_url() + "/ok";
  auto ok = http::Agent(60s).reply_timeout(5s).body_timeout(5s).send(r);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.view(), "fine");
}

TEST_F(Http, ThreadConnectionsCarryTheThreadsRequestsOverOneConnection) {
  // The client ends of the connections the recorded requests came over.
  auto ports = [] {
    std::vector<std::string> out;
    const std::string rec = recorded();
    const std::string key = "\"remotePort\":";
    // Cuts out the text from the end of the key to the next comma or brace. With the key at 10,
    // its 13 characters and the comma at 28, the length is 28 - 10 - 13 = 5 digits.
    for (size_t p = rec.find(key); p != std::string::npos; p = rec.find(key, p + 1))
      out.push_back(rec.substr(p + key.size(), rec.find_first_of(",}", p) - p - key.size()));
    return out;
  };
  const struct {
    const char* what;
    bool kept;
    const char* first_reply;
    bool same_connection;
  } cases[] = {
      {"a handle per request", false, R"({"path":"/a","status":200,"body":"1","times":1})", false},
      {"kept by the thread", true, R"({"path":"/a","status":200,"body":"1","times":1})", true},
      {"closed by the peer after the first reply", true,
       R"({"path":"/a","status":200,"body":"1","times":1,"headers":{"Connection":"close"}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the record, so that each case finds exactly its own two requests in it.
    control("POST", "/__control/reset", "");
    // The first rule is used up by one request, so the second request falls to the rule after it
    // and gets "2". The bodies prove which reply each request received.
    respond(c.first_reply);
    respond(R"({"path":"/a","status":200,"body":"2"})");
    // Connections are kept for as long as this object lives. It ends with each round, so no case
    // inherits a connection from the one before.
    std::optional<http::ThreadConnections> keep;
    if (c.kept) keep.emplace();
    http::Request r;
    r.url = peer_->base_url() + "/a";
    for (const char* body : {"1", "2"}) {
      auto res = http::Agent(10s).send(r);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body.view(), body);
    }
    auto seen = ports();
    ASSERT_EQ(seen.size(), 2u);
    // Two requests from the same client port came over one connection; a new connection gets
    // another port.
    EXPECT_EQ(seen[0] == seen[1], c.same_connection) << seen[0] << " " << seen[1];
  }

  // On a kept connection the phase limits hold, and a request stopped by one leaves the
  // thread's handle fit for the next.
  http::ThreadConnections keep;
  http::Request r;
  respond(R"({"path":"/warm","status":200,"body":"w"})");
  r.url = peer_->base_url() + "/warm";
  // Opens the connection first, so that the late request below starts on one that is already in
  // use.
  ASSERT_TRUE(http::Agent(10s).send(r));
  respond(R"({"path":"/late","status":200,"delayMs":5000})");
  r.url = peer_->base_url() + "/late";
  auto late = http::Agent(60s).reply_timeout(300ms).body_timeout(60s).send(r);
  ASSERT_FALSE(late);
  EXPECT_EQ(kind_of(late), http::Failure::Kind::TimedOut) << late.error().message();
  // The rule for this path has no limit on its uses, so it still answers after the time-out.
  r.url = peer_->base_url() + "/warm";
  auto after = http::Agent(10s).send(r);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->body.view(), "w");
}

TEST_F(Http, EnvironmentProxyIsNeverUsedTowardsLoopback) {
  // The peer stands in for a proxy: a remote URL goes through it, a loopback one never does
  // (here the proxy would be a dead end, so the request would fail).
  const std::string proxy = peer_->base_url();
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // A client talking to an HTTP proxy puts the whole URL in the request line, so the peer sees the
  // full address as the path and the rule must name it that way.
  respond(R"({"path":"http://service.example/api","status":200,"body":"via proxy"})");
  http::Request remote;
  remote.url = "http://service.example/api";
  auto via = http::Agent(10s).send(remote);

  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  http::Request local;
  local.url = peer_->base_url() + "/direct";
  auto direct = http::Agent(10s).send(local);
  // The name must be exempt from the proxy just as the numeric address is.
  local.url = "http://localhost:" + std::to_string(peer_->port()) + "/direct";
  auto direct_name = http::Agent(10s).send(local);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");

  // The results are checked only after the variables are gone: a failed ASSERT leaves the test at
  // once and would otherwise pass the dead proxy on to later tests.
  ASSERT_TRUE(via) << via.error().message();
  EXPECT_EQ(via->body.view(), "via proxy");
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->status, 401);  // the peer itself: no token given
  ASSERT_TRUE(direct_name) << direct_name.error().message();
}

TEST_F(Http, TlsIsVerified) {
  // The plain peer: an https URL towards it fails in the handshake.
  http::Request r;
  r.url = "https://127.0.0.1:" + std::to_string(peer_->port()) + "/";
  EXPECT_FALSE(http::Agent(5s).send(r));

  // A self-signed certificate that names the host is still refused.
  th::testing::NodePeer tls("tests/peers/service.mjs", {"--tls"});
  // Trying the address and the name shows that the refusal does not come from a host name mismatch
  // but from the issuer, which nothing vouches for.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    r.url = "https://" + host + ":" + std::to_string(tls.port()) + "/api/v1/me/context";
    auto res = http::Agent(5s).send(r);
    // A status here would mean that the request was sent over the unverified connection.
    ASSERT_FALSE(res) << host << ": status " << res->status;
    EXPECT_EQ(kind_of(res), http::Failure::Kind::Refused) << res.error().message();
  }
}

TEST(HttpStatus, TextsAndUnknownNumbers) {
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(http::status_text(413), "413 Payload Too Large");
  EXPECT_EQ(http::status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(http::status_text(418), "418 I'm a teapot");
  // A number without a known text still gives a readable result, in the success range as well as
  // among the server errors.
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}
