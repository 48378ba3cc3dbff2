// The built `tarnhollow` against the identity provider peer and the service peer: sign-in
// through the test browser, listings, workspace choice, saved credentials, access resolution
// at a terminal (driven through tmux) and the opening of a desktop access with a stand-in
// session window program. Runs only inside the private keyring session of scripts/test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "cli/tests/agent_peer.hpp"
#include "cli/tests/run_program.hpp"
#include "core/config.hpp"
#include "core/identity/stored.hpp"
#include "tests/support/node_peer.hpp"
#include "tests/support/peer_control.hpp"
#include "tests/support/wait.hpp"

namespace tarnhollow::cli {
namespace {

namespace fs = std::filesystem;
using tarnhollow::testing::NodePeer;
using testing::ProgramRun;
using testing::read_all;

std::string source(const std::string& relative) {
  return std::string(TARNHOLLOW_SOURCE_DIR) + "/" + relative;
}

// Single quotes for a shell word.
std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Acceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* keyring = std::getenv("TARNHOLLOW_TEST_KEYRING");
    if (keyring == nullptr || std::string(keyring) != "1")
      GTEST_SKIP() << "needs the private keyring session of scripts/test";
    // The saved login lives in the one keyring entry that every sign-in test shares.
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::string lock = std::string(run != nullptr ? run : "/tmp") + "/tarnhollow-keyring-test.lock";
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    char dir[] = "/tmp/tarnhollow-acceptance.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    // The program next to a stand-in session window, as an installation has them.
    fs::copy_file(TARNHOLLOW_CLI_PROGRAM, dir_ / "bin/tarnhollow");
    fs::permissions(dir_ / "bin/tarnhollow", fs::perms::owner_all);
    fs::create_symlink(source("cli/tests/fake-session.sh"), dir_ / "bin/tarnhollow-session");
    idp_ = std::make_unique<NodePeer>("tests/peers/idp.mjs");
    issuer_ = idp_->base_url() + "/realms/tarnhollow";
    service_ = std::make_unique<NodePeer>(
        "tests/peers/service.mjs",
        std::vector<std::string>{"--fixture", source("tests/peers/fixtures/demo.json"), "--issuer",
                                 issuer_});
    env_ = {
        {"HOME", (dir_ / "home").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"BROWSER", source("tests/peers/test-browser.sh")},
        {"TARNHOLLOW_TEST_BROWSER_LOG", (dir_ / "browser.log").string()},
        {"TARNHOLLOW_API_URL", service_->base_url()},
        {"TARNHOLLOW_ISSUER", issuer_},
        {"FAKE_SESSION_DIR", dir_.string()},
    };
  }
  void TearDown() override {
    if (lock_fd_ < 0) return;
    (void)tarnhollow("logout");
    if (!tmux_socket_.empty())
      (void)std::system(
          ("TERM=xterm tmux -S " + shell_word(tmux_socket_) + " kill-server 2>/dev/null").c_str());
    for (int n = 1; n < 10; ++n) {
      std::ifstream pid(dir_ / ("pid-" + std::to_string(n)));
      pid_t p = 0;
      if (pid >> p && p > 0) ::kill(p, SIGTERM);
    }
    service_.reset();
    idp_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::close(lock_fd_);
  }

  ProgramRun tarnhollow(const std::string& args_line, const std::string& input = "") {
    std::vector<std::string> args;
    std::istringstream words(args_line);
    for (std::string w; words >> w;) args.push_back(w);
    return run_args(args, input);
  }
  ProgramRun run_args(const std::vector<std::string>& args, const std::string& input = "") {
    auto in = dir_ / "stdin";
    { std::ofstream(in, std::ios::binary) << input; }
    return testing::run_program((dir_ / "bin/tarnhollow").string(), args, env_, in.string());
  }

  // Starts the program inside a detached tmux pane (a real terminal); standard output goes to
  // a file, the prompts stay on the pane.
  void start_in_tmux(const std::string& args, bool output_to_file = true) {
    tmux_socket_ = (dir_ / "tmux.sock").string();
    std::string line = "env";
    for (const auto& [k, v] : env_) line += " " + shell_word(k + "=" + v);
    line += " " + shell_word((dir_ / "bin/tarnhollow").string()) + " " + args;
    if (output_to_file) line += " > " + shell_word((dir_ / "tmux.out").string());
    // The exit status appears whole or not at all: a reader that sees the file mid-write would
    // take an empty status for a hang.
    line += "; echo $? > " + shell_word((dir_ / "tmux.rc.part").string()) + "; mv " +
            shell_word((dir_ / "tmux.rc.part").string()) + " " +
            shell_word((dir_ / "tmux.rc").string()) + "; echo " + kEndOfRun + "; sleep 600";
    std::string cmd = "TERM=xterm tmux -S " + shell_word(tmux_socket_) +
                      " -f /dev/null new-session -d -x 120 -y 30 " + shell_word(line);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Printed on the pane after the program ended: once it shows, all the program wrote is
  // on the screen.
  static constexpr const char* kEndOfRun = "--fim-do-teste--";
  std::string final_screen() {
    wait_for_screen(kEndOfRun);
    return screen();
  }
  std::string screen() {
    std::string cmd = "TERM=xterm tmux -S " + shell_word(tmux_socket_) + " capture-pane -p > " +
                      shell_word((dir_ / "screen").string());
    if (std::system(cmd.c_str()) != 0) return "";
    return read_all(dir_ / "screen");
  }
  bool wait_for_screen(const std::string& text) {
    if (tarnhollow::testing::wait_until([&] { return screen().find(text) != std::string::npos; }))
      return true;
    ADD_FAILURE() << "not on the screen: " << text << "\n" << screen();
    return false;
  }
  void keys(const std::string& tmux_keys) {
    std::string cmd =
        "TERM=xterm tmux -S " + shell_word(tmux_socket_) + " send-keys -t 0 " + tmux_keys;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  int wait_for_exit() {
    if (!tarnhollow::testing::wait_until([&] { return fs::exists(dir_ / "tmux.rc"); })) {
      ADD_FAILURE() << "the program did not end\n" << screen();
      return -1;
    }
    return std::stoi(read_all(dir_ / "tmux.rc"));
  }

  void login() {
    auto r = tarnhollow("login");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Login feito.\n");
    EXPECT_EQ(r.err.rfind("Abrindo o navegador para o login. Se ele não abrir, acesse:\n" +
                              issuer_ + "/protocol/openid-connect/auth?",
                          0),
              0u)
        << r.err;
  }

  // The device agent peer behind the terminal tokens that the service peer hands out.
  void start_agent(const std::vector<std::string>& args, const std::string& address = "") {
    agent_ = std::make_unique<terminal_test::AgentPeer>(args);
    ASSERT_TRUE(agent_->ready()) << "agent peer did not start";
    std::string proxy = address.empty()
                            ? "ws://127.0.0.1:" + std::to_string(agent_->port()) + "/terminal"
                            : address + ":" + std::to_string(agent_->port()) + "/terminal";
    control("POST", "/__control/terminal",
            R"({"proxyAddress":")" + proxy + R"(","agentPublicKey":")" + agent_->public_key() +
                R"(","sealedCredential":"sc-1"})");
  }
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = {}) {
    return tarnhollow::testing::control_peer(service_->base_url(), method, path, body);
  }

  std::unique_ptr<terminal_test::AgentPeer> agent_;
  int lock_fd_ = -1;
  fs::path dir_;
  std::string issuer_;
  std::unique_ptr<NodePeer> idp_;
  std::unique_ptr<NodePeer> service_;
  std::map<std::string, std::string> env_;
  std::string tmux_socket_;
};

TEST_F(Acceptance, SignInListingsWorkspaceChoiceAndSignOut) {
  // Before the sign-in: what needs no login still answers, the rest asks for the login.
  struct Early {
    std::vector<std::string> args;
    std::string err;
  };
  const Early early[] = {
      {{"ls"}, "Você não está logado. Rode `tarnhollow login`.\n"},
      {{"connect", "tarnhollow://connect/acme/desk-fin"},
       "Você não está logado. Rode `tarnhollow login`.\n"},
      {{"connect", "tarnhollow://connect/acme"},
       "Link do acesso inválido. O formato é tarnhollow://connect/<workspace>/<id>.\n"},
      {{"connect", "x", "-c", ""}, "O comando de -c não pode ser vazio.\n"},
      {{"--issuer", "ftp://x", "__add-to-user-path"}, ""},
  };
  for (const auto& e : early) {
    auto r = run_args(e.args);
    EXPECT_EQ(r.exit_code, 255) << e.args.back();
    EXPECT_EQ(r.out, "");
    if (!e.err.empty()) {
      EXPECT_EQ(r.err, e.err);
    }
  }

  login();
  auto ws = tarnhollow("workspace ls");
  ASSERT_EQ(ws.exit_code, 0) << ws.err;
  EXPECT_EQ(ws.out, "  acme  Acme Ltda\n  beta  \n");
  EXPECT_EQ(tarnhollow("workspace ls --json").out,
            "[{\"alias\":\"acme\",\"name\":\"Acme Ltda\",\"current\":false},"
            "{\"alias\":\"beta\",\"name\":null,\"current\":false}]\n");
  auto use = tarnhollow("workspace use acme");
  EXPECT_EQ(use.exit_code, 0) << use.err;
  EXPECT_EQ(use.out, "Workspace atual: acme\n");
  EXPECT_EQ(tarnhollow("workspace ls").out, "* acme  Acme Ltda\n  beta  \n");

  auto table = tarnhollow("ls");
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_NE(table.out.find("\u2605  Financeiro São Paulo     área de trabalho  Disponível    "
                           "desk-fin\n"),
            std::string::npos)
      << table.out;
  EXPECT_EQ(tarnhollow("ls --json").out, read_all(source("cli/tests/golden/ls-acme.json")));

  auto out1 = tarnhollow("logout");
  EXPECT_EQ(out1.exit_code, 0) << out1.err;
  EXPECT_EQ(out1.out, "Sessão encerrada.\n");
  auto out2 = tarnhollow("logout");
  EXPECT_EQ(out2.exit_code, 0) << out2.err;
  EXPECT_EQ(out2.out, "Você não estava logado.\n");
}

// A service that cannot be reached, or whose address is refused, is told in the person's
// language with nothing of the HTTP library's words; the address and the detail are logged.
// A sign-out that the identity provider refuses says what is done and what may remain.
TEST_F(Acceptance, FailuresAndARefusedSignOutAreToldInThePersonsLanguage) {
  login();
  const std::string api = env_["TARNHOLLOW_API_URL"];
  const std::string plain_as_tls = "https://127.0.0.1:" + std::to_string(service_->port());
  const struct {
    std::string api, language, text;
  } cases[] = {
      {"http://127.0.0.1:1", "pt",
       "Não foi possível alcançar o serviço. Verifique a conexão e tente de novo."},
      {"http://127.0.0.1:1", "en",
       "The service can't be reached. Check your connection and try again."},
      {plain_as_tls, "pt", "O endereço do serviço foi recusado. Verifique o endereço configurado."},
      {plain_as_tls, "en", "The service's address was refused. Check the configured address."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api + " " + c.language);
    env_["TARNHOLLOW_API_URL"] = c.api;
    env_["LANGUAGE"] = c.language;
    auto r = tarnhollow("ls");
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("127.0.0.1"), std::string::npos) << r.err;
  }
  const std::string log = read_all(dir_ / "data/tarnhollow/tarnhollow.log");
  size_t logged = 0;
  for (size_t p = log.find("pedido sem resposta"); p != std::string::npos;
       p = log.find("pedido sem resposta", p + 1))
    ++logged;
  EXPECT_GE(logged, std::size(cases)) << log;
  EXPECT_NE(log.find(plain_as_tls), std::string::npos);

  env_["TARNHOLLOW_API_URL"] = api;
  tarnhollow::testing::control_peer(idp_->base_url(), "POST", "/_test/switches",
                                    R"({"logout":"refuse"})");
  auto out = tarnhollow("logout");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "You are signed out on this computer. Your session at the identity provider may "
            "still be open.\n");
  EXPECT_EQ(tarnhollow("ls").err, "Você não está logado. Rode `tarnhollow login`.\n");
}

TEST_F(Acceptance, AccessResolutionAndTheListAtATerminal) {
  login();
  std::ofstream(dir_ / "replies") << "{\"logon\":\"ok\"}\n{\"logon\":\"ok\"}\n{\"logon\":\"ok\"}\n"
                                     "{\"logon\":\"ok\"}\n{\"logon\":\"ok\"}\n";
  struct Case {
    std::string acesso;
    std::string out;
    std::string err_start;  // resolved, but no credential in use and no terminal to ask
  };
  const Case cases[] = {
      {"desk-fin", "Sessão aberta: Financeiro São Paulo\n", ""},
      {"financeiro são paulo", "Sessão aberta: Financeiro São Paulo\n", ""},
      {"SERVA", "Sessão aberta: Recursos \"Reserva\"\xEF\xBF\xBD\xC3\x81rea\n", ""},
      {"humanos", "", "\"Recursos Humanos\" não tem credencial em uso"},
      {"tarnhollow://connect/acme/app-planilhas", "", "\"Planilhas\" não tem credencial em uso"},
  };
  // A descriptor of the caller's shell reaches the command-line program but not the window.
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  for (const auto& c : cases) {
    auto r = run_args({"--workspace", "acme", "connect", c.acesso});
    EXPECT_EQ(r.out, c.out) << c.acesso;
    EXPECT_EQ(r.exit_code, c.out.empty() ? 255 : 0) << c.acesso;
    if (!c.err_start.empty()) {
      EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    }
  }
  ::close(inherited);
  for (int n = 1; n <= 3; ++n) {
    // "lr-x------ 1 user group 64 <date> <fd> -> <target>": only 0 to 2, and the shell's own
    // script, are open in the window program.
    std::istringstream fds(read_all(dir_ / ("fds-" + std::to_string(n))));
    int seen = 0;
    for (std::string line; std::getline(fds, line);) {
      auto arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      auto space = line.rfind(' ', arrow - 1);
      int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
      ++seen;
      if (fd > 2) {
        EXPECT_NE(line.find("fake-session.sh"), std::string::npos) << line;
      }
    }
    EXPECT_GE(seen, 3) << n;
  }
  // Ambiguous without a terminal: the candidates and exit 255.
  auto many = run_args({"--workspace", "acme", "connect", "recursos"});
  EXPECT_EQ(many.exit_code, 255);
  EXPECT_EQ(many.out, "");
  EXPECT_EQ(many.err,
            "Mais de um acesso corresponde a \"recursos\":\n"
            "  Recursos Humanos (área de trabalho, id desk-rh)\n"
            "  Recursos \"Reserva\"\xEF\xBF\xBD\xC3\x81rea (área de trabalho, id desk-rh-2)\n"
            "Use o nome completo ou o id.\n");

  // At a terminal the list is offered; the second entry is chosen.
  start_in_tmux("--workspace acme connect recursos");
  ASSERT_TRUE(wait_for_screen("Mais de um acesso corresponde a \"recursos\":"));
  ASSERT_TRUE(wait_for_screen("  Recursos Humanos (área de trabalho, id desk-rh)"));
  keys("Down Down Enter");
  EXPECT_EQ(wait_for_exit(), 0);
  EXPECT_EQ(read_all(dir_ / "tmux.out"),
            "Sessão aberta: Recursos \"Reserva\"\xEF\xBF\xBD\xC3\x81rea\n");
  EXPECT_TRUE(
      wait_for_screen("Mais de um acesso corresponde a \"recursos\": Recursos "
                      "\"Reserva\"\xEF\xBF\xBD\xC3\x81rea (área de trabalho, id "
                      "desk-rh-2)"));
}

TEST_F(Acceptance, RefusedCredentialAsksAgainAndTheWindowStays) {
  login();
  std::ofstream(dir_ / "replies") << "{\"logon\":\"credential_rejected\"}\n{\"logon\":\"ok\"}\n";
  start_in_tmux("--workspace acme connect desk-fin");
  ASSERT_TRUE(wait_for_screen("O servidor recusou a credencial."));
  ASSERT_TRUE(wait_for_screen("Usuário (DOMÍNIO\\usuário): ACME\\ana"));
  keys("Enter");
  ASSERT_TRUE(wait_for_screen("Senha de ACME\\ana:"));
  keys("nova-senha Enter");
  ASSERT_TRUE(wait_for_screen("Atualizar a credencial guardada? [Y/n]"));
  keys("y");
  EXPECT_EQ(wait_for_exit(), 0);
  EXPECT_EQ(read_all(dir_ / "tmux.out"), "Sessão aberta: Financeiro São Paulo\n");
  EXPECT_EQ(final_screen().find("nova-senha"), std::string::npos);
  std::string second = read_all(dir_ / "request-2");
  EXPECT_NE(second.find("\"username\":\"ana\",\"domain\":\"ACME\",\"password\":\"nova-senha\","
                        "\"store\":true}"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("\"grant\":{\"issuer\":\"" + issuer_), std::string::npos);
  // The window of the accepted attempt is still running.
  pid_t pid = std::stoi(read_all(dir_ / "pid-2"));
  EXPECT_EQ(::kill(pid, 0), 0);
}

TEST_F(Acceptance, CredentialCommands) {
  login();
  auto set = run_args(
      {"--workspace", "acme", "credential", "set", "maria", "--domain", "CORP", "--password-stdin"},
      "segredo\n");
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "Credencial guardada para maria.\n");
  auto key = run_args({"--workspace", "acme", "credential", "set", "deploy", "--key-file", "-"},
                      "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
  EXPECT_EQ(key.exit_code, 0) << key.err;
  EXPECT_EQ(key.out.rfind("Chave importada para deploy.\nImpressão digital: SHA256:", 0), 0u);
  auto ls = tarnhollow("--workspace acme credential ls");
  EXPECT_NE(ls.out.find("maria       CORP      senha  nunca"), std::string::npos) << ls.out;
  auto gen = tarnhollow("--workspace acme credential generate ops");
  EXPECT_EQ(gen.exit_code, 0) << gen.err;
  EXPECT_EQ(gen.out.rfind("ssh-ed25519 ", 0), 0u);
  auto rm = tarnhollow("--workspace acme credential rm cred-joao");
  EXPECT_EQ(rm.out, "Credencial removida.\n");
  auto unknown = tarnhollow("--workspace acme credential rm cred-joao");
  EXPECT_EQ(unknown.exit_code, 255);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Credencial não encontrada. Veja `tarnhollow credential ls`.\n");
}

TEST_F(Acceptance, TerminalCommandRelaysStdinStreamsAndExitStatus) {
  login();
  start_agent({});
  std::string input(100 * 1024, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto r = run_args({"--workspace", "acme", "connect", "term-build", "-l", "ana", "-c",
                     "cat; echo e >&2; exit 3"},
                    input);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(r.out == input) << r.out.size();
  EXPECT_EQ(r.err, "e\n");

  struct Case {
    std::vector<std::string> agent;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"--fault", "double_confirm"}, 255, "execução: confirmação repetida\n"},
      {{"--fault", "close_after_hello"}, 255, "O canal fechou antes do fim da execução.\n"},
      {{"--fault", "counter_gap"}, 255, "terminal: contador fora de ordem (1, esperado 0)\n"},
      {{"--control", R"({"code":"IDLE"})"},
       255,
       "Sessão encerrada por inatividade (60 min sem tráfego).\n"},
      {{"--reject-credential", "sc-1"}, 255, "O alvo recusou a credencial.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent.back());
    start_agent(c.agent);
    auto f = run_args({"--workspace", "acme", "connect", "term-build", "-l", "ana", "-c", "true"});
    EXPECT_EQ(f.exit_code, c.code);
    EXPECT_EQ(f.err, c.err);
  }
  // Without a terminal and without -c.
  auto no_tty = run_args({"--workspace", "acme", "connect", "term-build", "-l", "ana"});
  EXPECT_EQ(no_tty.exit_code, 255);
  EXPECT_EQ(no_tty.err.rfind("O terminal interativo precisa de um terminal (TTY).", 0), 0u)
      << no_tty.err;
}

// A command that reads its input more slowly than the input comes: the program reads only as
// the connection takes it, so its memory stays as it is for a small input whatever the input's
// size, and every byte arrives.
TEST_F(Acceptance, TerminalCommandReadsLargeInputOnlyAsTheDeviceTakesIt) {
  login();
  start_agent({});
  // Memory freed by the program is returned at once here rather than held for checking.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=4";
  auto run_with = [&](size_t megabytes) {
    auto in = dir_ / "input";
    {
      std::ofstream out(in, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
      for (size_t i = 0; i < megabytes; ++i) out << block;
    }
    auto r = testing::run_program(
        (dir_ / "bin/tarnhollow").string(),
        {"--workspace", "acme", "connect", "term-build", "-l", "ana", "-c", "sleep 2; wc -c"}, env_,
        in.string());
    fs::remove(in);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(megabytes << 20) + "\n");
    return r.max_rss_kb;
  };
  const long small = run_with(1);
  const long large = run_with(192);
  EXPECT_LT(large, small + 48 * 1024) << "peak resident memory in KiB, 1 MiB input: " << small;
}

TEST_F(Acceptance, TerminalOverTlsTrustsOnlyTheRightName) {
  login();
  std::string script =
      "set -e; cd " + shell_word(dir_.string()) +
      "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=testca "
      "-days 1 -keyout ca.key -out ca.pem 2>/dev/null; openssl req -newkey ec -pkeyopt "
      "ec_paramgen_curve:P-256 -nodes -subj /CN=gw -keyout gw.key -out gw.csr 2>/dev/null; "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext; openssl x509 -req -in gw.csr -CA ca.pem "
      "-CAkey ca.key -CAcreateserial -days 1 -extfile ext -out gw.pem 2>/dev/null";
  ASSERT_EQ(std::system(script.c_str()), 0);
  env_["SSL_CERT_FILE"] = (dir_ / "ca.pem").string();
  const std::vector<std::string> tls = {"--tls-cert", (dir_ / "gw.pem").string(), "--tls-key",
                                        (dir_ / "gw.key").string()};
  start_agent(tls, "wss://127.0.0.1");
  auto ok = run_args(
      {"--workspace", "acme", "connect", "term-build", "-l", "ana", "-c", "echo tls; exit 4"});
  EXPECT_EQ(ok.exit_code, 4) << ok.err;
  EXPECT_EQ(ok.out, "tls\n");
  start_agent(tls, "wss://localhost");
  auto wrong =
      run_args({"--workspace", "acme", "connect", "term-build", "-l", "ana", "-c", "true"});
  EXPECT_EQ(wrong.exit_code, 255);
  EXPECT_EQ(wrong.err.rfind("handshake com o gateway: ", 0), 0u) << wrong.err;
}

TEST_F(Acceptance, InteractiveTerminalUnderTmux) {
  login();
  start_agent({});
  start_in_tmux("--workspace acme connect term-build -l ana", false);
  ASSERT_TRUE(wait_for_screen("conectado a 'Servidor de build'. Escape: Enter, ~, . para sair."));
  keys("'echo ab$((6*7))cd' Enter");
  ASSERT_TRUE(wait_for_screen("ab42cd"));
  ASSERT_EQ(
      std::system(
          ("tmux -S " + shell_word(tmux_socket_) + " resize-window -t 0 -x 100 -y 20").c_str()),
      0);
  auto resize = agent_->event("resize");
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->find("raw")->as_string(), R"({"cols":100,"rows":20})");
  keys("Enter '~' '.'");
  EXPECT_EQ(wait_for_exit(), 0);
  EXPECT_TRUE(wait_for_screen("[desconectado pelo escape local]"));
}

TEST_F(Acceptance, InteractiveLogonFailedReportsTheRefusal) {
  login();
  start_agent({"--reject-credential", "sc-1"});
  start_in_tmux("--workspace acme connect term-build -l ana", false);
  ASSERT_TRUE(wait_for_screen("O alvo recusou a credencial."));
  EXPECT_EQ(wait_for_exit(), 255);
  std::string recorded = control("GET", "/__control/requests");
  EXPECT_NE(recorded.find(R"(\"resultCode\":\"CREDENTIAL_REJECTED\")"), std::string::npos)
      << recorded;
}

}  // namespace
}  // namespace tarnhollow::cli

namespace tarnhollow::cli {
namespace {

std::vector<json::Value> refresh_events(const std::string& idp_base) {
  auto all = json::parse(tarnhollow::testing::control_peer(idp_base, "GET", "/_test/events", ""));
  std::vector<json::Value> out;
  if (!all || !all->is_array()) return out;
  for (const auto& e : all->as_array()) {
    const json::Value* grant = e.find("grant_type");
    if (grant != nullptr && grant->is_string() && grant->as_string() == "refresh_token")
      out.push_back(e);
  }
  return out;
}

// The command line and the catalog library share the saved login. Against a provider that ends
// the whole grant when a used-up refresh token comes again, a program renewing with the login
// it read before the other saved its renewal would sign both out: the second one waits and
// renews with the refresh token the first one saved.
TEST_F(Acceptance, CommandLineAndLibraryRenewingTogetherKeepOneValidLogin) {
  login();
  ASSERT_EQ(tarnhollow("workspace use acme").exit_code, 0);
  const size_t before = refresh_events(idp_->base_url()).size();
  tarnhollow::testing::control_peer(idp_->base_url(), "POST", "/_test/switches",
                                    R"({"rotate":true,"tokenDelayMs":1500})");
  // This process renews as the catalog library does, with the same data folder.
  ::setenv("XDG_DATA_HOME", env_["XDG_DATA_HOME"].c_str(), 1);
  auto config = config::new_(service_->base_url(), issuer_);
  ASSERT_TRUE(config);

  std::optional<ProgramRun> listing;
  std::jthread command_line([&] { listing.emplace(tarnhollow("ls")); });
  // The library renews while the command line's renewal is at the provider.
  ASSERT_TRUE(tarnhollow::testing::wait_until(
      [&] { return refresh_events(idp_->base_url()).size() > before; }));
  auto token = identity::access_token(*config);
  command_line.join();
  ASSERT_TRUE(token) << token.error().chain();
  EXPECT_EQ(listing->exit_code, 0) << listing->err;

  // Both renewals were accepted, the second with the refresh token the first one saved.
  auto renewals = refresh_events(idp_->base_url());
  ASSERT_EQ(renewals.size(), before + 2);
  std::vector<std::string> bodies;
  for (size_t i = before; i < renewals.size(); ++i) {
    EXPECT_EQ(renewals[i].find("status")->as_u64(), 200u);
    bodies.push_back(renewals[i].find("body")->as_string());
  }
  EXPECT_NE(bodies[0], bodies[1]);

  // The one saved login still works for both, with no new sign-in.
  tarnhollow::testing::control_peer(idp_->base_url(), "POST", "/_test/switches",
                                    R"({"tokenDelayMs":0})");
  auto again = tarnhollow("ls");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(identity::access_token(*config));
}

}  // namespace
}  // namespace tarnhollow::cli
