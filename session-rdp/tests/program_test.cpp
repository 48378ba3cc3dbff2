// The session window program started by core's launcher, exactly as the command-line program
// and the catalog library start it, against the service peer and the identity provider peer.
// The real program shows its start and its start failures; the same program with a stand-in
// window (tools/stand_in_window) plays the window's part for the logon report and the reissue.
// The tests with a saved login run only inside the private keyring session of scripts/test,
// where the browser sign-in that makes the login can save it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/errors.hpp"
#include "core/identity/login.hpp"
#include "core/identity/stored.hpp"
#include "core/session_launch.hpp"
#include "core/vault.hpp"
#include "platform/process.hpp"
#include "platform/tests/keyring_support.hpp"
#include "tests/support/node_peer.hpp"
#include "tests/support/peer_control.hpp"

namespace th = tarnhollow;
namespace fs = std::filesystem;
using th::session_launch::write_reply;

namespace {

constexpr const char* PROGRAM = TARNHOLLOW_SESSION_PROGRAM;
constexpr const char* STAND_IN = TARNHOLLOW_SESSION_STANDIN;
const std::string PROGRAM_LOG = "tarnhollow_session_rdp";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ProgramRun {
  std::vector<std::string> lines;  // every report line, without its line feed
  int exit_code = -1;
};

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string without_line_feed(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Through the launcher: the first line as the launcher read it (written back in the program's
// own form), then every later line as it came.
ProgramRun launch(const char* program, const std::string& api_url, const std::string& issuer,
                  const th::Logon& logon, std::optional<th::identity::Stored> grant,
                  const std::string& connection = "desk-01") {
  ProgramRun run;
  auto config = th::config::new_(api_url, issuer);
  EXPECT_TRUE(config) << config.error().chain();
  if (!config) return run;
  auto identity = th::build_window_identity(th::api::AccessKind::Desktop, "Financeiro", nullptr);
  auto launched = th::session_launch::launch_session_with(program, *config, "acme", connection,
                                                          logon, identity, std::move(grant));
  EXPECT_TRUE(launched) << launched.error().chain();
  if (!launched) return run;
  if (!launched->first_reply.logon.empty()) run.lines.push_back(write_reply(launched->first_reply));
  while (true) {
    auto line = launched->output.read_line();
    if (!line || !*line) break;
    run.lines.push_back(without_line_feed(**line));
  }
  run.exit_code = wait_exit(launched->process.pid());
  return run;
}

// As the launcher starts it, with `input` as standard input whatever it holds.
ProgramRun run_raw(const std::string& input, std::vector<std::string> args) {
  ProgramRun run;
  th::platform::SpawnOptions options;
  options.program = PROGRAM;
  options.args = std::move(args);
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.null_stderr = true;
  options.new_session = true;
  auto child = th::platform::spawn(options);
  EXPECT_TRUE(child);
  if (!child) return run;
  int in = child->take_stdin();
  (void)!::write(in, input.data(), input.size());
  ::close(in);
  th::session_launch::OutputReader reader(child->take_stdout());
  while (true) {
    auto line = reader.read_line();
    if (!line || !*line) break;
    run.lines.push_back(without_line_feed(**line));
  }
  run.exit_code = wait_exit(child->pid());
  return run;
}

std::string error_line(const std::string& message, const char* logon = "error") {
  th::session_launch::Reply r;
  r.logon = logon;
  r.message = message;
  return write_reply(r);
}

th::Logon saved_logon(std::string id = "cred-pw-1") {
  return th::Logon{th::Logon::Stored{std::move(id)}};
}
th::Logon typed_logon(bool store) {
  return th::Logon{th::Logon::Typed{"maria", "DOM", th::SecretString("senha-digitada\"\n"), store}};
}

// A peer that accepts connections on 127.0.0.1 and never answers: a display or an identity
// provider that stopped where it stands.
class SilentPeer {
 public:
  // On the first port from `first` that is free (`first` 0: any port).
  explicit SilentPeer(uint16_t first = 0) {
    for (uint16_t port = first; port < first + 200 || first == 0; ++port) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      at.sin_port = htons(port);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 8) == 0) {
        socklen_t size = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
        port_ = ntohs(at.sin_port);
        return;
      }
      ::close(fd_);
      fd_ = -1;
      if (first == 0) break;
    }
  }
  ~SilentPeer() {
    for (int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Whether a connection came within `limit`; it is held open, unanswered.
  bool reached(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) != 1) return false;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// A fresh data folder (and with it a fresh log file) for each test.
class DataFolder {
 public:
  DataFolder() {
    char dir[] = "/tmp/th-session-program.XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~DataFolder() { fs::remove_all(root_); }
  std::string log() const { return read_file(root_ / "tarnhollow" / "tarnhollow.log"); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

}  // namespace

// Failures before any service call: the real program, no peers needed.
TEST(SessionProgramStart, FailuresBeforeAnyServiceCall) {
  DataFolder data;
  const std::vector<std::string> args = {
      "--api-url", "http://127.0.0.1:9/", "--issuer", "http://127.0.0.1:9/realms/t", "--workspace",
      "acme",      "--connection",        "desk-01"};
  // Not JSON, and an empty request: one error line each, exit 1.
  ProgramRun run = run_raw("isto não é json\n", args);
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0],
            error_line("credencial inválida recebida no stdin: expected value at line 1 column 1"));
  run = run_raw("", args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.lines, std::vector<std::string>{error_line(
                           "credencial inválida recebida no stdin: EOF while parsing a value at "
                           "line 1 column 0")});
  std::string log = data.log();
  EXPECT_NE(log.find("INFO " + PROGRAM_LOG + ": sessão: conexão desk-01"), std::string::npos)
      << log;
  EXPECT_NE(
      log.find("ERROR " + PROGRAM_LOG + ": credencial inválida recebida no stdin: expected value"),
      std::string::npos)
      << log;

  // Signed out: the launcher sends no grant; the start fails before any call.
  run = launch(PROGRAM, "http://127.0.0.1:9", "http://127.0.0.1:9/realms/t", saved_logon(),
               std::nullopt);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.lines,
            std::vector<std::string>{error_line(th::display(th::IdentityError::NotLoggedIn))});

  // An API address without https.
  run = run_raw(R"({"credentialId":"c"})",
                {"--api-url", "http://api.example.com", "--issuer", "https://i.example.com",
                 "--workspace", "acme", "--connection", "desk-01"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.lines, std::vector<std::string>{error_line(
                           "http://api.example.com: use https (http só em 127.0.0.1/localhost)")});

  // A command line without one of its options: exit 2, nothing read, no line, no log.
  fs::remove_all(data.root() / "tarnhollow");
  run = run_raw(R"({"credentialId":"c"})",
                {"--api-url", "https://a", "--issuer", "https://i", "--workspace", "acme"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(run.lines.empty());
  EXPECT_FALSE(fs::exists(data.root() / "tarnhollow" / "tarnhollow.log"));
  run = run_raw("", {"--help"});
  EXPECT_EQ(run.exit_code, 0);
}

namespace {

// The two peers and a saved login made once for all the tests below.
class SessionProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!th::test::keyring_available()) return;
    lock_ = new th::test::KeyringTestLock();
    try {
      idp_ = new th::testing::NodePeer("tests/peers/idp.mjs");
      issuer_ = new std::string(idp_->base_url() + "/realms/tarnhollow");
      service_ = new th::testing::NodePeer("tests/peers/service.mjs", {"--issuer", *issuer_});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();  // SetUp then fails every test of the suite
      return;
    }
    DataFolder data;
    ::setenv("BROWSER",
             (std::string(TARNHOLLOW_SOURCE_DIR) + "/tests/peers/test-browser.sh").c_str(), 1);
    ::unsetenv("TARNHOLLOW_TEST_BROWSER_LOG");
    auto config = th::config::new_("http://127.0.0.1:1", *issuer_);
    auto pending = th::identity::authorization_url(*config);
    ASSERT_TRUE(pending) << pending.error().chain();
    auto token = th::identity::interactive_login(std::move(*pending), *config);
    ASSERT_TRUE(token) << token.error().chain();
    auto stored = th::identity::load_stored();
    ASSERT_TRUE(stored && *stored);
    grant_ = new th::identity::Stored(std::move(**stored));
    (void)th::vault::clear();
  }
  static void TearDownTestSuite() {
    delete grant_;
    delete service_;
    delete issuer_;
    delete idp_;
    delete lock_;
  }

  void SetUp() override {
    if (!th::test::keyring_available())
      GTEST_SKIP() << "no test keyring (run through scripts/test)";
    ASSERT_NE(grant_, nullptr) << "the peers or the sign-in did not come up";
    data_ = std::make_unique<DataFolder>();
    service("POST", "/__control/reset");
    th::testing::control_peer(idp_->base_url(), "POST", "/_test/reset");
    // A realm whose refresh tokens may be used again: the program never keeps a rotated one.
    th::testing::control_peer(idp_->base_url(), "POST", "/_test/switches", R"({"rotate":false})");
    configure(
        R"({"proxyAddress":"wss://gateway.test:8443/rdp?session=abc","token":"token-de-conexao-secreto"})");
  }

  static std::string service(const std::string& method, const std::string& path,
                             const std::string& body = {}) {
    return th::testing::control_peer(service_->base_url(), method, path, body);
  }
  static void configure(const std::string& session) {
    service("POST", "/__control/session", session);
  }
  static void respond(const std::string& rule) { service("POST", "/__control/respond", rule); }

  ProgramRun start(const char* program, const th::Logon& logon, const char* window = "accepted") {
    ::setenv("TARNHOLLOW_TEST_WINDOW", window, 1);
    return launch(program, service_->base_url(), *issuer_, logon, *grant_);
  }

  // The recorded service requests as (method path, body).
  std::vector<std::pair<std::string, std::string>> requests() {
    std::vector<std::pair<std::string, std::string>> out;
    auto v = th::json::parse(service("GET", "/__control/requests"));
    EXPECT_TRUE(v);
    if (!v) return out;
    for (const auto& r : v->as_array()) {
      std::string auth;
      for (const auto& h : r.find("headers")->as_array())
        if (h.as_array()[0].as_string() == "Authorization") auth = h.as_array()[1].as_string();
      EXPECT_EQ(auth.rfind("Bearer ", 0), 0u);
      out.emplace_back(r.find("method")->as_string() + " " + r.find("path")->as_string(),
                       r.find("body")->as_string());
    }
    return out;
  }
  size_t renewals() {
    auto v = th::json::parse(th::testing::control_peer(idp_->base_url(), "GET", "/_test/events"));
    size_t n = 0;
    if (v)
      for (const auto& e : v->as_array())
        if (e.find("grant_type") && e.find("grant_type")->is_string() &&
            e.find("grant_type")->as_string() == "refresh_token")
          ++n;
    return n;
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // No secret of the run in the log: the saved login, the passwords, the connection token and
  // the access tokens (JWTs).
  void expect_no_secret_logged() {
    const std::string log = data_->log();
    EXPECT_FALSE(log.empty());
    for (std::string secret :
         {std::string(grant_->refresh_token.view()), std::string(grant_->dpop_key.view()),
          std::string("senha-digitada"), std::string("senha-de-cred-pw-1"),
          std::string("token-de-conexao-secreto"), std::string("session=abc"), std::string("eyJ")})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }

  static inline th::test::KeyringTestLock* lock_ = nullptr;
  static inline th::testing::NodePeer* idp_ = nullptr;
  static inline th::testing::NodePeer* service_ = nullptr;
  static inline std::string* issuer_ = nullptr;
  static inline th::identity::Stored* grant_ = nullptr;
  std::unique_ptr<DataFolder> data_;
};

const std::string TOKEN_PATH = "/api/v1/workspaces/acme/connections/desk-01/token";
const std::string AUTH_PATH = "/api/v1/workspaces/acme/connections/desk-01/auth";

}  // namespace

TEST_F(SessionProgram, BothLogonFormsAndTheCredentialUsed) {
  // The real program completes its start; without a display it has no window to show the
  // session in, and says so.
  const char* display = ::getenv("DISPLAY");
  const std::string saved_display = display ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ProgramRun run = start(PROGRAM, saved_logon());
  if (!saved_display.empty()) ::setenv("DISPLAY", saved_display.c_str(), 1);
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], error_line("sem janela: nenhum display gráfico nesta sessão (DISPLAY e "
                                     "WAYLAND_DISPLAY vazios)"));
  EXPECT_EQ(requests(), (std::vector<std::pair<std::string, std::string>>{
                            {"POST " + TOKEN_PATH, R"({"credentialId":"cred-pw-1"})"}}));
  EXPECT_EQ(renewals(), 1u);
  EXPECT_NE(data_->log().find("INFO " + PROGRAM_LOG +
                              ": token de conexão emitido; gateway wss://gateway.test:8443/rdp\n"),
            std::string::npos)
      << data_->log();

  // Saved form: the service's credential; printing and file transfer off when absent.
  run = start(STAND_IN, saved_logon(), "start");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, std::vector<std::string>{error_line(
                           "ACME\\ana via wss://gateway.test:8443/rdp?session=abc", "ok")});

  // Typed form: the typed credential, sent in the documented order.
  service("POST", "/__control/reset");
  configure(
      R"({"proxyAddress":"ws://127.0.0.1:9/g","printing":true,"fileTransfer":true,"alternateShell":"app.exe"})");
  run = start(STAND_IN, typed_logon(false), "start");
  EXPECT_EQ(run.lines,
            std::vector<std::string>{error_line(
                "DOM\\maria via ws://127.0.0.1:9/g printing files shell=app.exe", "ok")});
  EXPECT_EQ(
      requests(),
      (std::vector<std::pair<std::string, std::string>>{
          {"POST " + TOKEN_PATH,
           R"({"username":"maria","domain":"DOM","password":"senha-digitada\"\n","store":false})"}}));

  // Typed form for which the service hands out a credential: the service's one is used.
  configure(
      R"({"proxyAddress":"wss://gateway.test/rdp","typedCredential":{"username":"svc","password":"x"}})");
  run = start(STAND_IN, typed_logon(true), "start");
  EXPECT_EQ(run.lines,
            std::vector<std::string>{error_line("\\svc via wss://gateway.test/rdp", "ok")});
  expect_no_secret_logged();
}

TEST_F(SessionProgram, ServiceRefusalsEndTheStart) {
  struct Case {
    const char* name;
    std::string session;  // the connection-token settings, empty: as set up
    std::string script;   // a scripted reply, empty: none
    std::string credential_id;
    std::string line;
  };
  const std::string expired = th::display(th::IdentityError::Expired);
  const Case cases[] = {
      {"credential gone", "", "", "cred-nao-existe",
       error_line("a api recusou o pedido (404, CREDENTIAL_NOT_FOUND)", "credential_not_found")},
      {"other API code", "",
       R"({"path":")" + TOKEN_PATH + R"(","status":403,"json":{"code":"ACCESS_DENIED"}})",
       "cred-pw-1", error_line("a api recusou o pedido (403, ACCESS_DENIED)")},
      {"no code", "", R"({"path":")" + TOKEN_PATH + R"(","status":500,"body":""})", "cred-pw-1",
       error_line("a api recusou o pedido (500, sem código)")},
      {"saved form, no credential",
       R"({"proxyAddress":"wss://gateway.test/rdp","withholdCredential":true})", "", "cred-pw-1",
       error_line("a api não entregou a credencial guardada")},
      {"ws towards another host", R"({"proxyAddress":"ws://gateway.test:8080/rdp?t=1"})", "",
       "cred-pw-1",
       error_line("endereço do gateway recusado: use wss (ws://gateway.test:8080/rdp)")},
      {"not a connection token", "",
       R"({"path":")" + TOKEN_PATH +
           R"(","status":200,"json":{"token":"segredo","proxyAddress":7}})",
       "cred-pw-1", error_line("invalid type: integer, expected a string")},
      {"401 at the start is not renewed", "",
       R"({"path":")" + TOKEN_PATH + R"(","status":401,"json":{}})", "cred-pw-1",
       error_line(expired)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service("POST", "/__control/reset");
    th::testing::control_peer(idp_->base_url(), "POST", "/_test/reset");
    th::testing::control_peer(idp_->base_url(), "POST", "/_test/switches", R"({"rotate":false})");
    configure(c.session.empty() ? R"({"proxyAddress":"wss://gateway.test/rdp"})" : c.session);
    if (!c.script.empty()) respond(c.script);
    ProgramRun run = start(PROGRAM, saved_logon(c.credential_id));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(renewals(), 1u);
  }
  // The launcher's reading of the same lines.
  EXPECT_TRUE(std::holds_alternative<th::session_launch::LaunchOutcome::CredentialNotFound>(
      th::session_launch::reply_outcome(th::session_launch::read_reply(cases[0].line)).value));
  expect_no_secret_logged();
}

// A start that finds no usable sign-in is an error like any other: the launcher renews its own
// saved login to learn whether the sign-in has ended.
TEST_F(SessionProgram, NoUsableSignInIsAnError) {
  struct Case {
    const char* name;
    std::optional<th::identity::Stored> grant;
    std::string idp_reply;  // a canned token reply, empty: none
    bool refuse_renewal;
    std::string script;  // a scripted service reply, empty: none
    th::IdentityError error;
    size_t renewals, requests;
  };
  th::identity::Stored foreign = *grant_;
  foreign.issuer = "https://outro.example.com/realms/tarnhollow";
  const Case cases[] = {
      {"no grant", std::nullopt, "", false, "", th::IdentityError::NotLoggedIn, 0, 0},
      {"a grant of another issuer", foreign, "", false, "", th::IdentityError::NotLoggedIn, 0, 0},
      {"renewal refused", *grant_, "", true, "", th::IdentityError::Expired, 1, 0},
      {"proof refused at renewal", *grant_,
       R"({"endpoint":"token","status":400,"body":"{\"error\":\"invalid_dpop_proof\"}"})", false,
       "", th::IdentityError::Expired, 1, 0},
      {"401 at the start", *grant_, "", false,
       R"({"path":")" + TOKEN_PATH + R"(","status":401,"json":{}})", th::IdentityError::Expired, 1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service("POST", "/__control/reset");
    configure(R"({"proxyAddress":"wss://gateway.test/rdp"})");
    th::testing::control_peer(idp_->base_url(), "POST", "/_test/reset");
    th::testing::control_peer(
        idp_->base_url(), "POST", "/_test/switches",
        c.refuse_renewal ? R"({"rotate":false,"refuseRefresh":true})" : R"({"rotate":false})");
    if (!c.idp_reply.empty())
      th::testing::control_peer(idp_->base_url(), "POST", "/_test/replies", c.idp_reply);
    if (!c.script.empty()) respond(c.script);
    ProgramRun run = launch(PROGRAM, service_->base_url(), *issuer_, saved_logon(), c.grant);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.lines, std::vector<std::string>{error_line(th::display(c.error))});
    EXPECT_EQ(renewals(), c.renewals);
    EXPECT_EQ(requests().size(), c.requests);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_TRUE(std::holds_alternative<th::session_launch::LaunchOutcome::LaunchFailed>(
        th::session_launch::reply_outcome(th::session_launch::read_reply(run.lines[0])).value));
  }
}

TEST_F(SessionProgram, LogonReport) {
  // Accepted typed logon kept by the service: "OK" reported, the second line carries it.
  ProgramRun run = start(STAND_IN, typed_logon(true));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], R"({"logon":"ok"})");
  auto second = th::session_launch::read_reply(run.lines[1]);
  EXPECT_EQ(second.logon, "ok");
  ASSERT_TRUE(second.credential);
  EXPECT_EQ(second.credential->username, "maria");
  EXPECT_EQ(second.credential->domain, "DOM");
  EXPECT_EQ(run.lines[1], write_reply(second));
  auto recorded = requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1],
            std::make_pair("POST " + AUTH_PATH, std::string(R"({"resultCode":"OK"})")));

  // Accepted saved logon: the report is sent once and nothing follows the "ok".
  service("POST", "/__control/reset");
  configure(R"({"proxyAddress":"wss://gateway.test/rdp"})");
  run = start(STAND_IN, saved_logon());
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"logon":"ok"})"});
  EXPECT_EQ(requests().size(), 2u);

  // Refused: the refusal is reported before the line is written.
  service("POST", "/__control/reset");
  configure(R"({"proxyAddress":"wss://gateway.test/rdp"})");
  ::setenv("TARNHOLLOW_TEST_WINDOW", "rejected", 1);
  {
    auto config = th::config::new_(service_->base_url(), *issuer_);
    auto launched = th::session_launch::launch_session_with(STAND_IN, *config, "acme", "desk-01",
                                                            typed_logon(true), {}, *grant_);
    ASSERT_TRUE(launched);
    EXPECT_EQ(write_reply(launched->first_reply), R"({"logon":"credential_rejected"})");
    recorded = requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].second, R"({"resultCode":"CREDENTIAL_REJECTED"})");
    EXPECT_FALSE(launched->output.read_line().value());
    EXPECT_EQ(wait_exit(launched->process.pid()), 1);
  }

  // A 401 on the report: one renewal and one repeated report.
  service("POST", "/__control/reset");
  configure(R"({"proxyAddress":"wss://gateway.test/rdp"})");
  th::testing::control_peer(idp_->base_url(), "POST", "/_test/reset");
  th::testing::control_peer(idp_->base_url(), "POST", "/_test/switches", R"({"rotate":false})");
  respond(R"({"path":")" + AUTH_PATH + R"(","status":401,"json":{},"times":1})");
  std::string before = data_->log();
  run = start(STAND_IN, typed_logon(true));
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_TRUE(th::session_launch::read_reply(run.lines[1]).credential);
  EXPECT_EQ(renewals(), 2u);
  EXPECT_EQ(requests().size(), 3u);
  const std::string renewing = "INFO " + PROGRAM_LOG + ": access token vencido; renovando a sessão";
  EXPECT_EQ(count(data_->log().substr(before.size()), renewing), 1u);

  // A second 401: no further renewal, one warning, no second line.
  service("POST", "/__control/reset");
  configure(R"({"proxyAddress":"wss://gateway.test/rdp"})");
  th::testing::control_peer(idp_->base_url(), "POST", "/_test/reset");
  th::testing::control_peer(idp_->base_url(), "POST", "/_test/switches", R"({"rotate":false})");
  respond(R"({"path":")" + AUTH_PATH + R"(","status":401,"json":{},"times":2})");
  before = data_->log();
  run = start(STAND_IN, typed_logon(true));
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"logon":"ok"})"});
  EXPECT_EQ(renewals(), 2u);
  EXPECT_EQ(requests().size(), 3u);
  const std::string after = data_->log().substr(before.size());
  EXPECT_EQ(count(after, renewing), 1u);
  EXPECT_EQ(count(after, "WARN " + PROGRAM_LOG + ": relato do logon não enviado: " +
                             th::display(th::IdentityError::Expired)),
            1u)
      << after;
  expect_no_secret_logged();
}

TEST_F(SessionProgram, ReissueRenewsAnExpiredAccessTokenOnce) {
  const std::string renewing = "INFO " + PROGRAM_LOG + ": access token vencido; renovando a sessão";
  // The start's request passes; the reissue's first one finds the access token expired.
  respond(R"({"path":")" + TOKEN_PATH + R"(","status":401,"json":{},"skip":1,"times":1})");
  ProgramRun run = start(STAND_IN, saved_logon(), "reissue");
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                R"({"logon":"ok"})", error_line("wss://gateway.test:8443/rdp?session=abc", "ok")}));
  EXPECT_EQ(renewals(), 2u);
  auto recorded = requests();
  ASSERT_EQ(recorded.size(), 3u);
  for (const auto& r : recorded) EXPECT_EQ(r.second, R"({"credentialId":"cred-pw-1"})");
  EXPECT_EQ(count(data_->log(), renewing), 1u);

  // Expired again after the renewal: the failure, no second renewal.
  service("POST", "/__control/reset");
  configure(R"({"proxyAddress":"wss://gateway.test/rdp"})");
  th::testing::control_peer(idp_->base_url(), "POST", "/_test/reset");
  th::testing::control_peer(idp_->base_url(), "POST", "/_test/switches", R"({"rotate":false})");
  respond(R"({"path":")" + TOKEN_PATH + R"(","status":401,"json":{},"skip":1,"times":2})");
  run = start(STAND_IN, saved_logon(), "reissue");
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{R"({"logon":"ok"})",
                                      error_line(th::display(th::IdentityError::Expired))}));
  EXPECT_EQ(renewals(), 2u);
  EXPECT_EQ(requests().size(), 3u);

  // Typed logon kept by nobody: no saved credential to reconnect with, and no request.
  service("POST", "/__control/reset");
  configure(R"({"proxyAddress":"wss://gateway.test/rdp"})");
  run = start(STAND_IN, typed_logon(false), "reissue");
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{R"({"logon":"ok"})",
                                      error_line("sem credencial guardada para reconectar")}));
  EXPECT_EQ(requests().size(), 1u);
  expect_no_secret_logged();
}

TEST_F(SessionProgram, WindowOnTheTestDisplayRunsTheSessionThread) {
  // The real program opens its window on the test display, asks for the window's size and
  // starts the session thread, whose failure to reach the gateway ends it with exit code 1.
  const char* test_display = ::getenv("TARNHOLLOW_TEST_DISPLAY");
  if (test_display == nullptr) GTEST_SKIP() << "no test display";
  ::setenv("DISPLAY", test_display, 1);
  ProgramRun run = start(PROGRAM, saved_logon());
  ::unsetenv("DISPLAY");
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(
      run.lines[0].rfind(
          R"({"logon":"error","message":"não foi possível abrir a conexão com o gateway: )", 0),
      0u)
      << run.lines[0];
  const std::string log = data_->log();
  EXPECT_NE(log.find("INFO tarnhollow_session_rdp::window: conectando"), std::string::npos) << log;
}

// The start waits on the identity provider and the display without a loop that could hear a
// close: a display that never answers ends it within the display's bound, and a close signal
// ends it at once, each with the error line and a log line.
TEST_F(SessionProgram, SilentDisplayAndCloseSignalsEndTheStart) {
  SilentPeer display(6080);  // display N listens on port 6000 + N
  ASSERT_NE(display.port(), 0);
  const std::string display_name = "127.0.0.1:" + std::to_string(display.port() - 6000);
  SilentPeer issuer;
  ASSERT_NE(issuer.port(), 0);
  const std::string silent_issuer =
      "http://127.0.0.1:" + std::to_string(issuer.port()) + "/realms/t";
  const std::string closed = error_line("a sessão foi fechada antes de abrir a janela");
  struct Case {
    const char* name;
    bool silent_issuer;  // else the display is the silent one
    int signal;          // 0: none
    std::string line;
  };
  const Case cases[] = {
      {"silent display", false, 0,
       error_line("sem janela: o display X " + display_name + " não respondeu em 5 s")},
      {"SIGTERM while the display is read", false, SIGTERM, closed},
      {"SIGINT while the display is read", false, SIGINT, closed},
      {"SIGTERM during the token renewal", true, SIGTERM, closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_ = std::make_unique<DataFolder>();
    th::platform::SpawnOptions options;
    options.program = PROGRAM;
    options.args = {"--api-url",    service_->base_url(),
                    "--issuer",     c.silent_issuer ? silent_issuer : *issuer_,
                    "--workspace",  "acme",
                    "--connection", "desk-01"};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.null_stderr = true;
    options.new_session = true;
    options.env = {"DISPLAY=" + display_name, "ASAN_OPTIONS=detect_leaks=0"};
    auto child = th::platform::spawn(options);
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    // A program that never ends fails the case instead of holding the suite.
    std::atomic<bool> ended{false};
    std::jthread guard([&ended, pid](std::stop_token stop) {
      for (int i = 0; i < 600 && !stop.stop_requested() && !ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!ended) ::kill(pid, SIGKILL);
    });
    {
      // The login of that identity provider: the program renews only at the login's own.
      th::identity::Stored grant = *grant_;
      if (c.silent_issuer) grant.issuer = silent_issuer;
      const auto opening = th::session_launch::write_opening({}, &grant, saved_logon());
      const int in = child->take_stdin();
      (void)!::write(in, opening.view().data(), opening.view().size());
      (void)!::write(in, "\n", 1);
      ::close(in);
    }
    SilentPeer& waited = c.silent_issuer ? issuer : display;
    ASSERT_TRUE(waited.reached(std::chrono::seconds(30))) << "the program never got there";
    if (c.signal != 0) ::kill(pid, c.signal);
    th::session_launch::OutputReader reader(child->take_stdout());
    std::vector<std::string> lines;
    while (true) {
      auto line = reader.read_line();
      if (!line || !*line) break;
      lines.push_back(without_line_feed(**line));
    }
    const int code = wait_exit(pid);
    ended = true;
    EXPECT_EQ(code, 1);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    const std::string log = data_->log();
    if (c.signal != 0)
      EXPECT_NE(log.find("INFO " + PROGRAM_LOG +
                         ": sinal recebido durante o início: fechando a "
                         "sessão sinal=" +
                         std::to_string(c.signal)),
                std::string::npos)
          << log;
    else
      EXPECT_NE(log.find("WARN tarnhollow_session_rdp::keyboard: sem janela: o display X"),
                std::string::npos)
          << log;
  }
}
