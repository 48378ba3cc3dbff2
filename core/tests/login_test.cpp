// The browser sign-in's loopback side: the authorization URL, the pages and the judging of
// the callback, driven by hand over raw connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "base/form_urlencoded.hpp"
#include "core/identity/login.hpp"
#include "core/tests/support.hpp"
#include "tests/support/loopback_socket.hpp"

namespace th = tarnhollow;
namespace identity = tarnhollow::identity;

namespace {

// Sends `bytes` to the listener and returns the whole reply.
std::string send_raw(uint16_t port, std::string_view bytes) {
  int fd = tarnhollow::testing::connect_loopback(port);
  // A marker instead of an empty string, because an empty reply is a result that tests expect when
  // the listener drops a connection.
  if (fd < 0) return "<no connection>";
  // MSG_NOSIGNAL turns a write to an already closed peer into an error return instead of a SIGPIPE
  // that would kill the test process.
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Closing only the write side gives the listener an end of input even when no line feed was
  // sent, while the reply can still be read.
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  // The loop runs until the peer closes (0) or the read fails (negative), so it depends on the
  // listener closing the connection after its reply.
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Without a CRLF, find gives npos and substr returns the whole text, so "" and "<no connection>"
// come through unchanged.
std::string status_line(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

th::Config fake_config() {
  // Nothing listens there: a code that gets that far is not exchanged.
  return th::Config{*th::url::Url::parse("http://127.0.0.1:1/"),
                    *th::url::Url::parse("http://127.0.0.1:1/realms/x")};
}

// Runs one real sign-in on a second thread while the test body plays the browser through get() or
// send_raw(). A test must send something that ends the sign-in, since the future from std::async
// waits for its thread when destroyed.
class LoginCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the thread starts. The path does not exist, so no real browser opens and the
    // sign-in logs a warning that a test counts.
    setenv("BROWSER", "/nonexistent/browser", 1);
    auto p = identity::authorization_url(fake_config());
    ASSERT_TRUE(p) << p.error().chain();
    // The port and state are copied out first, because the std::move below empties *p.
    port_ = p->listener.port();
    state_ = std::string(p->state.view());
    // launch::async forces a thread. A deferred task would only run inside get(), and nobody would
    // answer the requests before that. The lambda is mutable so that it can move its captured
    // value on.
    result_ = std::async(std::launch::async, [pending = std::move(*p)]() mutable {
      return identity::interactive_login(std::move(pending), fake_config());
    });
  }

  std::string get(std::string_view target) {
    return send_raw(port_, "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // A future yields its value once, so a test calls this a single time, after the request that
  // ends the sign-in.
  th::Result<th::SecretString> outcome() {
    EXPECT_EQ(result_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return result_.get();
  }

  // Declared before result_, so it is destroyed after it: the sign-in thread has finished before
  // the log capture goes away.
  th_test::LogCapture log_;
  uint16_t port_ = 0;
  std::string state_;
  std::future<th::Result<th::SecretString>> result_;
};

}  // namespace

TEST(Login, AuthorizationUrlCarriesThePairsInOrder) {
  auto cfg = th::Config{*th::url::Url::parse("https://api.example/"),
                        *th::url::Url::parse("https://id.example/realms/r/")};
  auto p = identity::authorization_url(cfg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state.size(), 22u);
  // 43 characters is also the shortest verifier that PKCE permits.
  EXPECT_EQ(p->verifier.size(), 43u);
  EXPECT_EQ(p->redirect_uri,
            "http://127.0.0.1:" + std::to_string(p->listener.port()) + "/callback");
  // The realm's trailing slash does not double in the path. Values are form-encoded: ":" becomes
  // %3A and a space "+", while "*" stays. Port, challenge and state differ per run, so they come
  // from the result itself.
  const std::string want =
      "https://id.example/realms/r/protocol/openid-connect/auth?response_type=code&client_id="
      "tarnhollow-desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
      std::to_string(p->listener.port()) +
      "%2Fcallback&scope=openid+organization%3A*+offline_access&code_challenge=" +
      identity::pkce_challenge(p->verifier.view()) +
      "&code_challenge_method=S256&state=" + std::string(p->state.view());
  EXPECT_EQ(p->authorization_url.href(), want);
  // Two sign-ins get their own listener and secrets.
  auto q = identity::authorization_url(cfg);
  ASSERT_TRUE(q);
  // The first listener is still open here, so the second cannot be given the same port.
  EXPECT_NE(p->listener.port(), q->listener.port());
  EXPECT_NE(p->state.view(), q->state.view());
}

TEST(Login, PkceChallengeIsBase64urlOfSha256) {
  // Computed with the openssl command line.
  EXPECT_EQ(identity::pkce_challenge("dBjftJeZ4CVP-mJ0kjWtqkg7T1ZRj_RM3PnKbkRxXl0"),
            "PeBEADbQILkIyPtQ8QYzHfneNWb9HmMgmRgcATvyAdA");
}

TEST(Login, PagesAndRequestTargets) {
  // Content-Length counts bytes, as html.size() does; the "í" takes two in UTF-8.
  std::string done = identity::page_reply(identity::Page::Done);
  const std::string html =
      "<!doctype html><meta charset=\"utf-8\"><title>Tarn Hollow</title><p>Login concluído. Pode "
      "fechar esta janela e voltar ao Tarn Hollow.</p>";
  EXPECT_EQ(done, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html);
  EXPECT_NE(identity::page_reply(identity::Page::Refused).find("400 Bad Request\r\n"),
            std::string::npos);
  EXPECT_NE(identity::page_reply(identity::Page::NotFound).find("<p>Página não encontrada.</p>"),
            std::string::npos);

  // The target is the second word of the line, and "/" stands in when there is none.
  EXPECT_EQ(identity::request_target("GET /callback?x=1 HTTP/1.1\r\n"), "/callback?x=1");
  EXPECT_EQ(identity::request_target("GET\r\n"), "/");
  EXPECT_EQ(identity::request_target(""), "/");
  EXPECT_EQ(identity::request_target("  GET\t/a  b"), "/a");
  // Any Unicode white space separates words.
  EXPECT_EQ(identity::request_target("GET\u00a0/callback?code=c\u2003HTTP/1.1"),
            "/callback?code=c");
  EXPECT_EQ(identity::request_target("GET\u3000\u0085"), "/");
  // U+2030 is no white space, though its UTF-8 form shares its first two bytes (E2 80) with the
  // U+2003 above, so separators must be matched as whole characters.
  EXPECT_EQ(identity::request_target("GET /\u00e9\u2030x"), "/\u00e9\u2030x");
}

TEST_F(LoginCallback, OtherPathsGet404AndAWrongStateIsRefused) {
  // The path must equal /callback exactly, letter case and final slash included. These requests
  // leave the sign-in waiting for the next one.
  for (const char* target : {"/favicon.ico", "/callback/", "/Callback", "/a/../callbackx"}) {
    EXPECT_EQ(status_line(get(target)), "HTTP/1.1 404 Not Found") << target;
  }
  // Only a method: the target is "/".
  EXPECT_EQ(status_line(send_raw(port_, "GET\r\n")), "HTTP/1.1 404 Not Found");
  // Not UTF-8, and a connection that closes at once: dropped without a reply.
  EXPECT_EQ(send_raw(port_, "GET /\xff HTTP/1.1\r\n"), "");
  // A connection that ends before a line feed: its request line is empty, so "/".
  EXPECT_EQ(send_raw(port_, ""), identity::page_reply(identity::Page::NotFound));
  // The dot segments resolve to /callback. The state ends with the right value but has a prefix,
  // so only a full comparison refuses it, and that refusal ends the sign-in.
  std::string reply = get("/a/../callback?code=c&state=wrong" + state_);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(reply.find("O login não foi concluído. Volte ao terminal para ver o motivo."),
            std::string::npos);
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "o retorno do login não confere (state inválido)");
  EXPECT_EQ(log_.count("WARN tarnhollow_core::identity: navegador não abriu: programa não "
                       "encontrado: /nonexistent/browser"),
            1u);
  EXPECT_EQ(log_.count("INFO tarnhollow_core::identity: login iniciado; aguardando o redirect em "
                       "http://127.0.0.1:" +
                       std::to_string(port_) + "/callback"),
            1u);
}

// Connections are read side by side: a silent one (whose own deadline is ten seconds) does not
// hold the callback back, and it is closed without a reply when the sign-in ends.
TEST_F(LoginCallback, ASilentConnectionDoesNotHoldTheCallbackBack) {
  int idle = tarnhollow::testing::connect_loopback(port_);
  ASSERT_GE(idle, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(status_line(get("/callback?state=" + state_)), "HTTP/1.1 400 Bad Request");
  // Nine seconds is below the silent connection's ten, so reading one connection after the other
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  ASSERT_FALSE(outcome());
  // With this limit a connection left open makes recv return -1 instead of blocking; 0 means that
  // the peer closed it.
  timeval bound{30, 0};
  setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char c;
  EXPECT_EQ(recv(idle, &c, 1, 0), 0);
  close(idle);
}

TEST_F(LoginCallback, AnErrorWinsOverACode) {
  // The decoded line feed and escape byte appear in the message as visible \n and \x1b, not as raw
  // control characters.
  EXPECT_EQ(status_line(get("/callback?state=" + state_ + "&code=c&error=access_denied%0A%1b")),
            "HTTP/1.1 400 Bad Request");
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "o login foi recusado: access_denied\\n\\x1b");
}

TEST_F(LoginCallback, MissingCodeIsRefused) {
  EXPECT_EQ(status_line(get("/callback?state=" + state_)), "HTTP/1.1 400 Bad Request");
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "o retorno do login veio sem código");
}

TEST_F(LoginCallback, LastStateCountsAndAnEmptyCodeIsACode) {
  // Accepted, so exchanged: the realm cannot be reached, and the browser is told the sign-in
  // did not happen.
  EXPECT_EQ(status_line(get("/callback?state=x&code=&state=" + state_)),
            "HTTP/1.1 400 Bad Request");
  auto r = outcome();
  ASSERT_FALSE(r);
  // message() holds only the outermost text; the cause is found through chain().
  EXPECT_EQ(r.error().message(), "o login não foi concluído");
  EXPECT_NE(r.error().chain().find("o Keycloak não respondeu"), std::string::npos);
}

TEST_F(LoginCallback, MissingStateIsRefused) {
  // The code is present, yet the message is about the state: the state is judged first.
  EXPECT_EQ(status_line(get("/callback?code=abc")), "HTTP/1.1 400 Bad Request");
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "o retorno do login não confere (state inválido)");
}

TEST_F(LoginCallback, TheQueryEndsAtTheFragment) {
  // If the fragment were read as query, state=y would be the last state and the message would be
  // the one for a bad state.
  EXPECT_EQ(status_line(get("/callback?code=c&state=" + state_ + "#x&state=y")),
            "HTTP/1.1 400 Bad Request");
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "o login não foi concluído");
}

TEST_F(LoginCallback, AQuestionMarkInTheFragmentStartsNoQuery) {
  // The path still matches, hence 400 and not 404, but the query is empty and so has no state.
  EXPECT_EQ(status_line(get("/callback#?code=c&state=" + state_)), "HTTP/1.1 400 Bad Request");
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "o retorno do login não confere (state inválido)");
}
