// The start of the session window program without peers: the launch request and its wiped
// buffer, the gateway address rule, the report lines and the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "core/errors.hpp"
#include "session-rdp/startup/launch_request.hpp"
#include "session-rdp/startup/logon_context.hpp"
#include "session-rdp/startup/reply.hpp"
#include "session-rdp/startup/session_main.hpp"

namespace th = tarnhollow;
namespace sr = tarnhollow::session_rdp;

namespace {

// A pipe holding `bytes`, its write end closed: what a launcher leaves on standard input.
int input_of(const std::string& bytes) {
  // The pipe is filled from a thread because its capacity is finite: a request near the
  // 1048576-byte limit would block a plain write here before the caller had begun to read.
  int p[2];
  // An ASSERT returns without a value, so it cannot be used in a helper that returns the
  // descriptor.
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The lambda takes its own copy of the bytes, since the detached thread may still be writing
  // after this function has returned and the caller's string is gone.
  std::thread writer([fd = p[1], bytes] {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      // A pipe may take fewer bytes than asked for, so the loop goes on from `done`; an error ends
      // it, and the close below still gives the reader its end of input.
      if (n <= 0) break;
      done += size_t(n);
    }
    ::close(fd);
  });
  // Nothing joins the writer: it ends by itself once the bytes are taken or a write fails. The
  // read end belongs to the caller, who must close it.
  writer.detach();
  return p[0];
}

// The outcome of one read together with the state of the buffer it went through, so a test can
// check the wipe on success and on failure alike.
struct Read {
  th::Result<sr::Opening> opening;
  bool wiped;
};

// Runs the real reader over a pipe. A small `reserve` makes the request outgrow the buffer's first
// allocation.
Read read_request(const std::string& bytes, size_t reserve = sr::LAUNCH_REQUEST_RESERVE) {
  int fd = input_of(bytes);
  sr::WipedLineBuffer buffer(reserve);
  auto opening = sr::read_launch_request(fd, buffer);
  ::close(fd);
  // The storage is examined while the buffer is still alive and before anything else uses it, so
  // zeros here are the work of the read and not of the buffer's destructor.
  auto storage = buffer.storage();
  bool wiped = std::all_of(storage.begin(), storage.end(), [](char c) { return c == 0; });
  return {std::move(opening), wiped};
}

// Only the member, without the outer braces, so that a test can splice it into a larger request
// object.
constexpr const char* GRANT =
    R"("grant":{"issuer":"https://id.example/realms/t","refresh_token":"rt-secreto","dpop_key":"chave-secreta","session":null})";

}  // namespace

TEST(LaunchRequest, FormsAndLines) {
  // Saved form, every identity part, a line feed and more text that is no part of it.
  auto r =
      read_request(std::string("{") + GRANT +
                   R"(,"kind":"app","name":"Planilhas","icon":"AAEC","credentialId":"cred-1"})" +
                   "\n{\"depois\":1}\n");
  ASSERT_TRUE(r.opening) << r.opening.error().chain();
  EXPECT_TRUE(r.wiped);
  // The grant is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(r.opening->grant);
  EXPECT_EQ(r.opening->grant->refresh_token.view(), "rt-secreto");
  EXPECT_EQ(r.opening->identity.kind, th::api::AccessKind::App);
  EXPECT_EQ(r.opening->identity.name, "Planilhas");
  EXPECT_EQ(r.opening->identity.icon, "AAEC");
  // `std::get` throws when the variant holds the other form, so this line also proves that the
  // saved form was chosen.
  EXPECT_EQ(std::get<th::Logon::Stored>(r.opening->logon.value).credential_id, "cred-1");

  // Typed form without domain and store, no final line feed, white space around it.
  r = read_request(" \t{\"username\":\"ana\",\"password\":\"p\\\"w\"}\r\n");
  ASSERT_TRUE(r.opening) << r.opening.error().chain();
  EXPECT_TRUE(r.wiped);
  EXPECT_FALSE(r.opening->grant);
  EXPECT_FALSE(r.opening->identity.kind);
  // This reference points into `r`, so it must not be used after `r` is assigned again below.
  const auto& typed = std::get<th::Logon::Typed>(r.opening->logon.value);
  EXPECT_EQ(typed.username, "ana");
  // The request had neither a domain nor a store flag: a missing domain reads as empty and a
  // missing flag as false, not as errors.
  EXPECT_EQ(typed.domain, "");
  EXPECT_EQ(typed.password.view(), "p\"w");
  EXPECT_FALSE(typed.store);

  // Both forms: the saved one. A saved form with its key twice does not count.
  r = read_request(R"({"credentialId":"c","username":"u","password":"p","store":true})");
  ASSERT_TRUE(r.opening);
  EXPECT_TRUE(std::holds_alternative<th::Logon::Stored>(r.opening->logon.value));
  r = read_request(
      R"({"credentialId":"c","credentialId":"d","username":"u","domain":"D","password":"p","store":true})");
  ASSERT_TRUE(r.opening) << r.opening.error().chain();
  // The domain "D" shows that the whole request was read again as the typed form, after the
  // repeated key had ruled out the saved one.
  EXPECT_EQ(std::get<th::Logon::Typed>(r.opening->logon.value).domain, "D");

  // A request larger than the reserve grows the buffer and still ends wiped.
  std::string big = "{\"name\":\"" + std::string(5000, 'x') + "\",\"credentialId\":\"c\"}\n";
  // Over 5000 bytes against a reserve of 64.
  r = read_request(big, 64);
  ASSERT_TRUE(r.opening);
  EXPECT_EQ(r.opening->identity.name->size(), 5000u);
  EXPECT_TRUE(r.wiped);
}

TEST(LaunchRequest, FailuresQuoteNoInputAndLeaveTheBufferWiped) {
  // Prefix of the messages for text that fails as a request. Bytes that are not UTF-8 fail before
  // that stage, so the last row goes without it.
  const std::string ctx = "credencial inválida recebida no stdin: ";
  struct Case {
    std::string input;
    std::string message;
  };
  // Columns count from 1 and mark the last byte read. In the "segredo-1234" row the value's
  // closing quote is byte 22; in the repeated `name` row the second key ends at byte 18; the
  // number 77 ends at byte 65. A logon that fits neither form has no position, because the failure
  // belongs to the object as a whole.
  const Case cases[] = {
      {"", ctx + "EOF while parsing a value at line 1 column 0"},
      {"isto não é json", ctx + "expected value at line 1 column 1"},
      {"[1]", ctx + "invalid type: integer, expected struct Stored at line 1 column 2"},
      {R"({"kind":"segredo-1234","credentialId":"c"})",
       ctx + "unknown variant, expected one of `rdp`, `app`, `terminal` at line 1 column 22"},
      {R"({"name":"a","name":"b","credentialId":"c"})",
       ctx + "duplicate field `name` at line 1 column 18"},
      {R"({"grant":{"issuer":"i","refresh_token":"rt-secreto","dpop_key":77},"credentialId":"c"})",
       ctx + "invalid type: integer, expected a string at line 1 column 65"},
      {R"({"username":"u","password":"senha-secreta","store":"sim"})",
       ctx + "data did not match any variant of untagged enum Logon"},
      {R"({"username":"u"})", ctx + "data did not match any variant of untagged enum Logon"},
      {R"({"credentialId":"c"} x)", ctx + "trailing characters at line 1 column 22"},
      {"{\"credentialId\":\"\xff\"}\n", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = read_request(c.input);
    ASSERT_FALSE(r.opening) << c.input;
    EXPECT_EQ(r.opening.error().chain(), c.message) << c.input;
    EXPECT_TRUE(r.wiped) << c.input;
    // The exact comparison above already covers these words, but this search states the rule by
    // itself: it still catches a leak if an expected message is later changed to match new
    // wording. "77" and "sim" are values of the wrong type, which a parser might well quote.
    for (const char* secret : {"segredo", "rt-secreto", "senha-secreta", "77", "sim"})
      EXPECT_EQ(r.opening.error().chain().find(secret), std::string::npos) << c.input;
  }
}

// A launcher that never sends a line feed cannot make the program hold more than the limit.
TEST(LaunchRequest, LongestLineAndNoMore) {
  std::string longest = R"({"credentialId":"c"})";
  // Pads the 20-byte object with 1048555 spaces and a line feed, exactly 1048576 bytes, so the
  // line feed counts towards the limit.
  longest += std::string(sr::LAUNCH_REQUEST_LIMIT - longest.size() - 1, ' ') + "\n";
  auto r = read_request(longest);
  ASSERT_TRUE(r.opening) << r.opening.error().chain();
  EXPECT_TRUE(r.wiped);
  // The same number of bytes with no line feed among them. The message is about size and not about
  // bad JSON, so the limit is applied before the text is parsed.
  r = read_request(std::string(sr::LAUNCH_REQUEST_LIMIT, 'x'));
  ASSERT_FALSE(r.opening);
  EXPECT_EQ(r.opening.error().chain(),
            "credencial inválida recebida no stdin: pedido maior que 1048576 bytes");
  EXPECT_TRUE(r.wiped);
}

TEST(LaunchRequest, WriterAndReaderAgree) {
  th::session_launch::Opening opening;
  opening.identity = th::build_window_identity(th::api::AccessKind::Desktop, "Financeiro", nullptr);
  opening.grant = th::identity::Stored{"https://id.example/realms/t", th::SecretString("rt"),
                                       th::SecretString("key"), "S"};
  // The line feed and the quote must be escaped by the writer: a raw line feed would end the
  // request early for a reader that stops at the first one.
  opening.logon.value = th::Logon::Typed{"ana", "ACME", th::SecretString("a\nb\"c"), true};
  th::SecretString line = th::session_launch::write_opening(opening);
  auto back = th::session_launch::read_opening(line.view());
  ASSERT_TRUE(back) << back.error().chain();
  // Comparing the two written lines covers the nested grant, identity and logon at once, with no
  // need for equality between the structures.
  EXPECT_EQ(th::session_launch::write_opening(*back).view(), line.view());
}

TEST(GatewayAddress, Rule) {
  struct Case {
    const char* address;
    const char* failure;  // nullptr: accepted
  };
  const Case cases[] = {
      {"wss://gw.example.com/rdp?token=x", nullptr},
      {"wss://10.1.2.3:8443", nullptr},
      {"ws://localhost:8080/gateway/path", nullptr},
      {"ws://127.0.0.1/", nullptr},
      {"ws://[::1]:9000", nullptr},
      {"ws://gw.example.com/rdp",
       "endereço do gateway recusado: use wss (ws://gw.example.com/rdp)"},
      {"ws://10.0.0.1:80/x?token=segredo",
       "endereço do gateway recusado: use wss (ws://10.0.0.1:80/x)"},
      {"ws://127.0.0.2/", "endereço do gateway recusado: use wss (ws://127.0.0.2/)"},
      {"WS://localhost/", "endereço do gateway recusado: use wss (WS://localhost/)"},
      // The loopback host is compared as written: no normalisation widens plain ws.
      {"ws://LOCALHOST/", "endereço do gateway recusado: use wss (ws://localhost/)"},
      {"ws://Localhost:8080/", "endereço do gateway recusado: use wss (ws://localhost:8080/)"},
      {"ws://[::1]:9000/p", nullptr},
      // Written without "//" right after the scheme: no host is written where the rule looks.
      {"ws:[::1]//[::1]:9000/",
       "endereço do gateway recusado: use wss (ws://[::1]:80//[::1]:9000/)"},
      {"ws://127.1/", "endereço do gateway recusado: use wss (ws://127.0.0.1/)"},
      {"WSS://gw.example.com/", "endereço do gateway recusado: use wss (WSS://gw.example.com/)"},
      {"https://gw.example.com/",
       "endereço do gateway recusado: use wss (https://gw.example.com/)"},
      {"gateway", "URL error: relative URL without a base"},
  };
  for (const Case& c : cases) {
    auto s = sr::check_gateway_address(c.address);
    if (c.failure == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so `error()` is not called
      // on a success.
      EXPECT_TRUE(s) << c.address << ": " << s.error().chain();
    } else {
      ASSERT_FALSE(s) << c.address;
      EXPECT_EQ(s.error().chain(), c.failure);
    }
  }
  // Port and path stay for diagnosis; query and fragment are dropped.
  EXPECT_EQ(sr::loggable_gateway("wss://gw.example.com:8443/a/b?token=segredo#f"),
            "wss://gw.example.com:8443/a/b");
}

TEST(ConnectionToken, ReplyFields) {
  // Goes through a parsed value, while `read_text` further down starts from the reply's raw text,
  // where repeated keys can still be seen.
  auto read = [](const char* text) {
    auto v = th::json::parse(text);
    EXPECT_TRUE(v);
    return sr::ConnectionToken::read(*v);
  };
  auto t = read(R"({"token":"t","proxyAddress":"wss://g/","extra":[1]})");
  ASSERT_TRUE(t);
  // Missing flags read as false and a missing credential as none; the unknown `extra` does no
  // harm.
  EXPECT_FALSE(t->printing);
  EXPECT_FALSE(t->file_transfer);
  EXPECT_FALSE(t->credential);
  t = read(
      R"({"token":"t","proxyAddress":"wss://g/","alternateShell":null,"printing":true,"fileTransfer":true,"credential":{"username":"u","password":"p"}})");
  ASSERT_TRUE(t);
  // A null `alternateShell` in this reply counts as not given.
  EXPECT_TRUE(t->printing && t->file_transfer);
  ASSERT_TRUE(t->credential);
  EXPECT_EQ(t->credential->domain, "");
  t = read(R"({"token":"t","proxyAddress":"wss://g/","printing":null})");
  // For a flag, null is not the same as missing: it has to be a boolean when the key is there.
  ASSERT_FALSE(t);
  t = read(
      R"({"token":"t","proxyAddress":"wss://g/","credential":{"username":"u","password":42}})");
  ASSERT_FALSE(t);
  // Names the types and leaves out the rejected value, since this field is a password.
  EXPECT_EQ(t.error().chain(), "invalid type: integer, expected a string");
  t = read(R"({"token":"segredo","proxyAddress":7})");
  ASSERT_FALSE(t);
  // The fault lies in `proxyAddress`, and the message must not carry along the token next to it.
  EXPECT_EQ(t.error().chain().find("segredo"), std::string::npos);

  // From the reply's text: a known key twice is refused, an unknown one ignored.
  t = sr::ConnectionToken::read_text(
      R"({"token":"a","proxyAddress":"wss://g/","token":"segredo"})");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().chain(), "duplicate field `token`");
  t = sr::ConnectionToken::read_text(
      R"({"token":"t","proxyAddress":"wss://g/","printing":true,"printing":false})");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().chain(), "duplicate field `printing`");
  t = sr::ConnectionToken::read_text(R"({"token":"t","proxyAddress":"wss://g/","x":1,"x":2})");
  ASSERT_TRUE(t) << t.error().chain();
  EXPECT_EQ(t->proxy_address, "wss://g/");
  // Not JSON: read as the null every unreadable reply body is.
  EXPECT_EQ(sr::ConnectionToken::read_text("<html>").error().chain(),
            sr::ConnectionToken::read(th::json::Value()).error().chain());
}

TEST(ReplyLines, OneLineEachAndAClosedPipeIgnored) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([fd = p[1], t] {
      for (int i = 0; i < 50; ++i) {
        sr::Reply r;
        r.logon = "error";
        // Each thread repeats its own letter, thread 2 writing "c", so mixed output can be
        // recognised. A line stays below 4096 bytes, Linux's PIPE_BUF, the largest single pipe
        // write that is sure not to be interleaved with others.
        r.message = std::string(1000, char('a' + t)) + "\"\n" + std::to_string(i);
        sr::write_json_line(fd, r);
      }
    });
  }
  std::string all;
  // Must run alongside the writers: 200 lines of over 1000 bytes exceed a default Linux pipe of 64
  // KiB, so without a reader the writers would block and their join would never return.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) all.append(buf, size_t(n));
  });
  // The order matters. The write end is closed after the last writer is done, which gives the
  // reader its end of file; joining the reader before that close would hang. After its join, `all`
  // can be read here without a lock.
  for (auto& w : writers) w.join();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  size_t lines = 0, start = 0;
  // Splits at raw line feeds, so one left unescaped inside a message would give extra pieces and
  // break the count of 4 times 50.
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    auto reply = th::session_launch::read_reply(all.substr(start, nl - start));
    EXPECT_EQ(reply.logon, "error");
    // Each line whole: one writer's letters, then its escaped quote and line feed.
    EXPECT_EQ(reply.message.find_first_not_of(reply.message[0]), 1000u);
    EXPECT_EQ(reply.message.substr(1000, 2), "\"\n");
  }
  EXPECT_EQ(lines, 200u);

  sr::Reply ok;
  ok.logon = "ok";
  // The empty domain is still written out, while the message, never set, is left out of the line.
  ok.credential = th::api::CredentialRef{"c1", "ana", ""};
  EXPECT_EQ(th::session_launch::write_reply(ok),
            R"({"logon":"ok","credential":{"id":"c1","username":"ana","domain":""}})");

  // The launcher went away: the line is dropped and the program goes on.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  // Writing to a pipe with no reader raises SIGPIPE, which ends a process by default. There is no
  // expectation to check here: the test passes by getting past this call.
  sr::write_json_line(p[1], ok);
  ::close(p[1]);
}

TEST(CommandLine, HelpMissingAndComplete) {
  // Takes the arguments by value so that the program name can be put in front, where argv[0]
  // belongs.
  auto parse = [](std::vector<const char*> argv) {
    argv.insert(argv.begin(), "tarnhollow-session");
    return sr::parse_args(int(argv.size()), argv.data());
  };
  testing::internal::CaptureStdout();
  auto help = parse({"--help"});
  std::string text = testing::internal::GetCapturedStdout();
  // No `args` means the program should stop with `exit_code`; help is such a stop, but with code
  // 0.
  EXPECT_FALSE(help.args);
  EXPECT_EQ(help.exit_code, 0);
  for (const char* part : {"--api-url", "API_URL", "--issuer", "ISSUER", "--workspace", "WORKSPACE",
                           "--connection", "CONNECTION", "Id da conexão"})
    EXPECT_NE(text.find(part), std::string::npos) << part;

  testing::internal::CaptureStderr();
  auto missing = parse({"--api-url", "https://a", "--issuer", "https://i", "--workspace", "w"});
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  EXPECT_FALSE(missing.args);
  // A missing option is a usage error: text on standard error and code 2, unlike help.
  EXPECT_EQ(missing.exit_code, 2);

  // Captured only to keep the usage text out of the test output. The capture has to be fetched
  // before another one of the same stream can start.
  testing::internal::CaptureStderr();
  auto twice = parse({"--api-url", "https://a", "--api-url", "https://b", "--issuer", "i",
                      "--workspace", "w", "--connection", "c"});
  (void)testing::internal::GetCapturedStderr();
  // A repeated option is refused; neither the first nor the last value wins.
  EXPECT_EQ(twice.exit_code, 2);

  // Given in another order than above, since options are matched by name and not by position.
  auto full = parse({"--connection", "c-1", "--workspace", "acme", "--issuer", "https://i/r",
                     "--api-url", "https://a"});
  ASSERT_TRUE(full.args);
  EXPECT_EQ(full.args->api_url, "https://a");
  EXPECT_EQ(full.args->issuer, "https://i/r");
  EXPECT_EQ(full.args->workspace, "acme");
  EXPECT_EQ(full.args->connection, "c-1");
}

TEST(StartFailure, CredentialNotFoundOnlyForThatCodeItself) {
  EXPECT_TRUE(sr::is_credential_not_found(th::to_error(th::ApiError{404, "CREDENTIAL_NOT_FOUND"})));
  // The same status 404 with another code: the code decides, not the status.
  EXPECT_FALSE(
      sr::is_credential_not_found(th::to_error(th::ApiError{404, "CONNECTION_NOT_FOUND"})));
  // Added context makes it a different error for this test, even though the cause underneath is
  // the same.
  EXPECT_FALSE(sr::is_credential_not_found(
      th::to_error(th::ApiError{404, "CREDENTIAL_NOT_FOUND"}).context("outra coisa")));
  // The same words in a plain error do not count, as it did not come from an `ApiError`.
  EXPECT_FALSE(sr::is_credential_not_found(th::Error("CREDENTIAL_NOT_FOUND")));
}
