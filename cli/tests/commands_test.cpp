// The commands that talk to the service, run in-process against the service peer with a test
// access token: listings, resolution, workspace choice, saved credentials and the opening of
// desktop accesses through a stand-in session window program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "cli/credential.hpp"
#include "cli/dispatch.hpp"
#include "cli/display.hpp"
#include "cli/listing.hpp"
#include "cli/resolve.hpp"
#include "cli/tests/run_program.hpp"
#include "core/errors.hpp"
#include "core/state.hpp"
#include "tests/support/node_peer.hpp"
#include "tests/support/peer_control.hpp"
#include "tests/support/wait.hpp"

namespace tarnhollow::cli {
namespace {

namespace fs = std::filesystem;
using tarnhollow::testing::NodePeer;

// One request as the service peer recorded it, with the body kept as raw text, so the tests
// compare the exact JSON, key order included.
struct Recorded {
  std::string method;
  std::string path;
  std::string body;
};

// What one in-process run left behind. The two streams are kept apart because several tests check
// which of them a text went to.
struct Outcome {
  Result<uint32_t> result;
  std::string out;
  std::string err;
  // Whole error chain in one line, outer context first and joined by ": ". It is empty on success,
  // so comparing it with an expected message also fails when the command unexpectedly succeeds.
  std::string text() const { return result ? std::string() : result.error().chain(); }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<NodePeer>("tests/peers/service.mjs",
                                       std::vector<std::string>{"--fixture", fixture()});
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/tarnhollow-commands.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("FAKE_SESSION_DIR", dir_.c_str(), 1);
    log::init(dir_ / "tarnhollow.log");
  }
  void TearDown() override {
    // The log file lives inside dir_, so logging ends before the folder is removed.
    log::shutdown();
    // A session window outlives the command that opened it, so the ones a test started are ended
    // here through their pid files. Only pid-1 to pid-9 are looked at; a test that opens more
    // windows needs a higher limit.
    for (int n = 1; n < 10; ++n) {
      std::ifstream pid(dir_ / ("pid-" + std::to_string(n)));
      pid_t p = 0;
      // A missing file leaves p at 0. The p > 0 check matters because kill with 0 or a negative
      // number signals a whole process group, which could include the test program.
      if (pid >> p && p > 0) ::kill(p, SIGTERM);
    }
    // The overload with an error code does not throw, so a failed removal cannot break the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string fixture() {
    return std::string(TARNHOLLOW_SOURCE_DIR) + "/tests/peers/fixtures/demo.json";
  }

  // Builds the value that parsing a command line would give, aimed at the peer. The issuer only
  // has to pass the address check, since run() supplies the token without a login. Leaving out
  // `workspace` means that no option was given.
  Cli cli(CliCommand command, std::optional<std::string> workspace = std::nullopt) {
    return Cli{std::move(workspace), peer_->base_url(), "http://127.0.0.1:1/realms/t",
               std::move(command)};
  }

  // Runs the command with standard input from `input` (a file) or from the pty when
  // `terminal` is set.
  Outcome run(const Cli& c, const std::string& input = "", int terminal = -1) {
    // Everything the command would take from the real process is replaced through CommandEnv:
    // streams, token, saved login and session program. The command can then run inside the test
    // and still talk real HTTP to the peer.
    std::ostringstream out, err;
    CommandEnv env;
    env.out = &out;
    env.err = &err;
    // The stream that writes this file sits in a block of its own, so it is flushed and closed
    // before the file is opened for reading. Empty input gives an empty file and so an immediate
    // end of input.
    auto in_path = dir_ / "stdin";
    { std::ofstream(in_path, std::ios::binary) << input; }
    int in = terminal >= 0 ? terminal : ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    env.stdin_fd = in;
    env.stdin_is_terminal = terminal >= 0;
    // The first descriptor is where keys are read and the second is where prompts are drawn. With
    // a pty both are its slave side.
    env.terminal = prompt::Terminal{in, terminal >= 0 ? terminal : 2};
    env.access_token = [](const Config&) -> Result<SecretString> {
      return SecretString("test-token");
    };
    // An empty optional inside a successful result means "nobody has logged in", which is
    // different from failing to read the login.
    env.saved_login = []() -> Result<std::optional<identity::Stored>> {
      return std::optional<identity::Stored>();
    };
    env.session_program = []() -> Result<fs::path> {
      return fs::path(TARNHOLLOW_SOURCE_DIR) / "cli/tests/fake-session.sh";
    };
    auto result = dispatch_command_with(c, env);
    // Only the file opened above is closed here. A terminal descriptor belongs to the Pty that
    // passed it in, which closes it in its destructor.
    if (terminal < 0) ::close(in);
    return Outcome{std::move(result), out.str(), err.str()};
  }

  // Talks to the control side of the peer, to read what it recorded or to set an answer in
  // advance. These calls do not appear among the recorded requests.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = {}) {
    return tarnhollow::testing::control_peer(peer_->base_url(), method, path, body);
  }
  // Returns only what arrived since the previous call, by remembering in seen_ how far the peer's
  // growing list was read. If seen_ is 1 and the list now holds 3 entries, the result has entries
  // 1 and 2. Calling it and dropping the result skips everything sent so far.
  std::vector<Recorded> requests() {
    auto v = json::parse(control("GET", "/__control/requests"));
    std::vector<Recorded> out;
    if (!v) return out;
    const auto& all = v->as_array();
    for (size_t i = seen_; i < all.size(); ++i)
      out.push_back({all[i].find("method")->as_string(), all[i].find("path")->as_string(),
                     all[i].find("body")->as_string()});
    seen_ = all.size();
    return out;
  }
  // Replaces the whole file; nothing is appended. Each line is the JSON report of one session
  // start, in order, so a retry within one command needs a second line.
  void replies(const std::string& lines) { std::ofstream(dir_ / "replies") << lines; }
  std::string file(const std::string& name) { return testing::read_all(dir_ / name); }

  std::unique_ptr<NodePeer> peer_;
  fs::path dir_;
  size_t seen_ = 0;  // requests already looked at
};

// Column widths must count characters, not bytes: "Financeiro São Paulo" is 20 characters but 21
// bytes. The longest name here has 23 characters, so with the gap of two the next column starts 25
// characters after the name does. Escape characters in names come out as U+FFFD, which counts as
// one.
TEST_F(Commands, AccessTableCountsCharactersAndMarksFavourites) {
  auto o = run(cli(LsCommand{}, "acme"));
  ASSERT_TRUE(o.result) << o.text();
  const std::string expected =
      "   NOME                     TIPO              STATUS        ID\n"
      "\u2605  Financeiro São Paulo     área de trabalho  Disponível    desk-fin\n"
      "   Planilhas                aplicação         Disponível    app-planilhas\n"
      "   Recursos Humanos         área de trabalho  Indisponível  desk-rh\n"
      "   Recursos \"Reserva\"\xEF\xBF\xBD"
      "Área  área de trabalho  Disponível    desk-rh-2\n"
      "   Servidor de build        terminal          Disponível    term-build\n"
      "   Impressão\xEF\xBF\xBD[2J            aplicação         Indisponível  odd.id\n";
  EXPECT_EQ(o.out, expected);

  // The heading is printed even with no rows. STATUS keeps a width of 12, the length of
  // "Indisponível", so there are eight spaces before ID.
  auto empty = run(cli(LsCommand{}, "beta"));
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(empty.out, "   NOME  TIPO  STATUS        ID\n");
}

TEST_F(Commands, JsonListingsMatchTheGoldenDocuments) {
  auto o = run(cli(LsCommand{true}, "acme"));
  ASSERT_TRUE(o.result) << o.text();
  EXPECT_EQ(o.out,
            testing::read_all(fs::path(TARNHOLLOW_SOURCE_DIR) / "cli/tests/golden/ls-acme.json"));
  // A second run must give the same bytes, so that scripts can compare listings.
  EXPECT_EQ(run(cli(LsCommand{true}, "acme")).out, o.out);
  EXPECT_EQ(run(cli(LsCommand{true}, "beta")).out, "[]\n");

  // A workspace without a name is given as null in JSON, where the table leaves the place blank.
  auto w = run(cli(WorkspaceGroup{WorkspaceLs{true}}, "acme"));
  EXPECT_EQ(w.out,
            "[{\"alias\":\"acme\",\"name\":\"Acme Ltda\",\"current\":true},"
            "{\"alias\":\"beta\",\"name\":null,\"current\":false}]\n");
  // The current mark compares aliases exactly. "ACME" matches neither entry, so both say false,
  // and the listing still succeeds.
  auto other_case = run(cli(WorkspaceGroup{WorkspaceLs{true}}, "ACME"));
  EXPECT_EQ(other_case.out.find("true"), std::string::npos);
}

TEST_F(Commands, WorkspaceUseSavesOnlyAnExactAlias) {
  // With nothing chosen no line has the star. The spaces after "beta" are the gap before its
  // missing name, so they belong in the expected text.
  auto none = run(cli(WorkspaceGroup{WorkspaceLs{}}));
  EXPECT_EQ(none.out, "  acme  Acme Ltda\n  beta  \n");
  // Two workspaces and none chosen: the commands that need one say how to choose.
  EXPECT_EQ(run(cli(LsCommand{})).text(),
            "Escolha o workspace com `tarnhollow workspace use <alias>` (veja `tarnhollow "
            "workspace ls`).");

  // Differs from a real alias only in its capital letter. It must be refused, and the check that
  // follows makes sure the refused alias was not saved.
  auto wrong = run(cli(WorkspaceGroup{WorkspaceUse{"Beta"}}));
  EXPECT_EQ(wrong.text(), "Workspace \"Beta\" não encontrado. Veja `tarnhollow workspace ls`.");
  EXPECT_EQ(state::load_workspace().value(), std::nullopt);

  auto use = run(cli(WorkspaceGroup{WorkspaceUse{"beta"}}));
  ASSERT_TRUE(use.result) << use.text();
  EXPECT_EQ(use.out, "Workspace atual: beta\n");
  EXPECT_EQ(run(cli(WorkspaceGroup{WorkspaceLs{}})).out, "  acme  Acme Ltda\n* beta  \n");
  // The option wins over the saved workspace, for this command only.
  EXPECT_NE(run(cli(LsCommand{}, "acme")).out.find("desk-fin"), std::string::npos);
  // "beta" has no accesses, so a heading alone shows that the saved choice is in use again and
  // that the earlier option did not replace it.
  EXPECT_EQ(run(cli(LsCommand{})).out, "   NOME  TIPO  STATUS        ID\n");
}

// Both addresses are checked ahead of the command itself, even for one that only edits the user's
// path and needs no service.
TEST_F(Commands, BadAddressesAreRefusedBeforeAnything) {
  Cli c = cli(AddToUserPathCommand{});
  c.issuer = "ftp://example.com/realms/x";
  auto o = run(c);
  ASSERT_FALSE(o.result);
  // Starting from a new Cli restores the good issuer, so the second refusal can only come from
  // api_url. Plain http is refused for this host, while the loopback http addresses used by the
  // other tests are accepted.
  c = cli(CredentialGroup{CredentialLs{}});
  c.api_url = "http://example.com";
  EXPECT_FALSE(run(c).result);
  EXPECT_TRUE(requests().empty());
}

TEST_F(Commands, AccessResolutionWithoutAConsole) {
  // Runs without a terminal, so whatever would be a question at the console has to come back as an
  // error text.
  auto connect = [&](std::string acesso, std::optional<std::string> command = std::nullopt) {
    ConnectCommand c;
    c.acesso = std::move(acesso);
    c.command = std::move(command);
    return run(cli(c, "acme"));
  };
  struct Case {
    std::string acesso;
    std::optional<std::string> command;
    std::string error;  // empty: the session opened
    std::string opened;
  };
  {
    std::ofstream r(dir_ / "replies");
    // More replies than the table has successful rows, so a new row that opens a session does not
    // run out of them.
    for (int i = 0; i < 20; ++i) r << "{\"logon\":\"ok\"}\n";
  }
  // The rows also fix the order of the checks. An empty or overlong -c is reported although "x"
  // matches no access, so the command is checked before the name. With -c a partial name such as
  // "paulo" is not enough, while "planilhas" still finds "Planilhas" in another case. The link
  // scheme is case-sensitive: in capitals the text is searched as a plain name. 16385 is one byte
  // over 16 KiB (16 × 1024 = 16384).
  const Case cases[] = {
      {"desk-fin", {}, "", "Financeiro São Paulo"},
      {"FINANCEIRO SÃO PAULO", {}, "", "Financeiro São Paulo"},
      {"paulo", {}, "", "Financeiro São Paulo"},
      {"tarnhollow://connect/acme/desk-rh-2",
       {},
       "",
       "Recursos \"Reserva\"\xEF\xBF\xBD\xC3\x81rea"},
      {"recursos",
       {},
       "Mais de um acesso corresponde a \"recursos\":\n"
       "  Recursos Humanos (área de trabalho, id desk-rh)\n"
       "  Recursos \"Reserva\"\xEF\xBF\xBD\xC3\x81rea (área de trabalho, id desk-rh-2)\n"
       "Use o nome completo ou o id.",
       ""},
      {"nada", {}, "Nenhum acesso corresponde a \"nada\".", ""},
      {"tarnhollow://connect/acme",
       {},
       "Link do acesso inválido. O formato é tarnhollow://connect/<workspace>/<id>.",
       ""},
      {"tarnhollow://connect/outro/x",
       {},
       "Você não tem acesso ao workspace \"outro\" do link. Veja `tarnhollow workspace ls`.",
       ""},
      {"tarnhollow://connect/acme/x", {}, "O acesso do link não existe no workspace \"acme\".", ""},
      {"TARNHOLLOW://connect/acme/x",
       {},
       "Nenhum acesso corresponde a \"TARNHOLLOW://connect/acme/x\".",
       ""},
      {"paulo", "ls",
       "Nenhum acesso tem o id ou o nome exato \"paulo\". Com -c, use o id, o nome exato ou o link "
       "do acesso (veja `tarnhollow ls --json`).",
       ""},
      {"planilhas", "ls",
       "\"Planilhas\" é um acesso de aplicação: a execução (-c) só existe em acesso de terminal. "
       "Use um acesso de terminal do mesmo device (veja `tarnhollow ls --json`).",
       ""},
      {"Planilhas",
       {},
       "\"Planilhas\" não tem credencial em uso: escolha uma guardada com `-l <usuário>` (veja "
       "`tarnhollow credential ls`), guarde uma com `tarnhollow credential set`, ou rode num "
       "terminal para digitá-la.",
       ""},
      {"x", "", "O comando de -c não pode ser vazio.", ""},
      {"x", std::string(16385, 'a'),
       "O comando passa de 16 KiB. Mande o script pelo stdin, ex.: `tarnhollow connect <acesso> "
       "-c 'bash -s' < script.sh`.",
       ""},
  };
  for (const auto& c : cases) {
    auto o = connect(c.acesso, c.command);
    if (c.error.empty()) {
      ASSERT_TRUE(o.result) << c.acesso << ": " << o.text();
      EXPECT_EQ(o.out, "Sessão aberta: " + c.opened + "\n") << c.acesso;
    } else {
      EXPECT_EQ(o.text(), c.error) << c.acesso;
      // A refused connect leaves standard output empty, so a script that reads it sees no partial
      // text.
      EXPECT_EQ(o.out, "") << c.acesso;
    }
  }
}

TEST_F(Commands, ConnectRefusedWhileTheServiceWantsANewerVersion) {
  // Sets the peer's answer for the version check, with a minimum above the version of this build.
  control("POST", "/__control/respond",
          "{\"method\":\"GET\",\"path\":\"/api/desktop/version\",\"status\":200,"
          "\"json\":{\"minVersion\":\"v9.1.0\",\"platforms\":{}}}");
  ConnectCommand c;
  c.acesso = "desk-fin";
  EXPECT_EQ(run(cli(c, "acme")).text(),
            "Esta versão do tarnhollow está desatualizada (mínima: v9.1.0). Atualize antes de "
            "conectar.");
  // Nothing else was asked of the service.
  auto r = requests();
  // Stops the test here if the count is wrong, because r[0] on an empty vector would be undefined
  // behaviour.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, "/api/desktop/version");
}

TEST_F(Commands, DesktopOpensWithTheSavedCredentialAndLeavesTheWindowRunning) {
  replies("{\"logon\":\"ok\"}\n");
  ConnectCommand c;
  c.acesso = "desk-fin";
  c.tty = true;  // no effect on a desktop
  auto o = run(cli(c, "acme"));
  ASSERT_TRUE(o.result) << o.text();
  EXPECT_EQ(*o.result, 0u);
  EXPECT_EQ(o.out, "Sessão aberta: Financeiro São Paulo\n");
  EXPECT_EQ(file("args-1"), "--api-url\n" + peer_->base_url() +
                                "/\n--issuer\nhttp://127.0.0.1:1/realms/t\n--workspace\nacme\n"
                                "--connection\ndesk-fin\n");
  // Only the id of the saved credential goes to the window program; neither a user name nor a
  // password is in the request.
  EXPECT_EQ(file("request-1"),
            "{\"kind\":\"rdp\",\"name\":\"Financeiro São Paulo\",\"credentialId\":\"cred-ana\"}\n");
  // The window is still there after the command returned.
  pid_t pid = std::stoi(file("pid-1"));
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);

  // -l picks a saved credential in place of the one the catalog binds.
  replies("{\"logon\":\"ok\"}\n{\"logon\":\"ok\"}\n");
  c.user = "JOÃO.SILVA";
  EXPECT_EQ(run(cli(c, "acme")).text(),
            "Nenhuma credencial guardada para \"JOÃO.SILVA\" neste workspace: guarde uma com "
            "`tarnhollow credential set`.");
  // The text is \joão.silva, with nothing before the backslash, which stands for an empty domain.
  // That fits cred-joao, whose domain is empty.
  c.user = "\\joão.silva";
  ASSERT_TRUE(run(cli(c, "acme")).result);
  EXPECT_EQ(
      file("request-2"),
      "{\"kind\":\"rdp\",\"name\":\"Financeiro São Paulo\",\"credentialId\":\"cred-joao\"}\n");
}

TEST_F(Commands, ReportsOfTheSessionWindowWithoutAConsole) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"{\"logon\":\"credential_rejected\"}", "O servidor recusou a credencial."},
      {"{\"logon\":\"credential_not_found\"}",
       "A credencial guardada não existe mais: guarde outra com `tarnhollow credential set`, ou "
       "rode num terminal para digitá-la."},
      {"{\"logon\":\"credential_required\"}", "A conexão caiu: conecte de novo."},
      {"{\"logon\":\"error\",\"message\":\"gateway fora\\u001b[31m\"}",
       "gateway fora\xEF\xBF\xBD[31m"},
      {"", "A sessão terminou sem conectar. Veja o log em " + state::log_file_text() + "."},
  };
  ConnectCommand c;
  c.acesso = "desk-fin";
  for (const auto& row : cases) {
    // Clears the traces of earlier starts, so that every row counts as the first start again and
    // its single reply line is the one used.
    for (int n = 1; n < 10; ++n) fs::remove(dir_ / ("args-" + std::to_string(n)));
    replies(row.reply + "\n");
    auto o = run(cli(c, "acme"));
    EXPECT_EQ(o.text(), row.error) << row.reply;
    EXPECT_EQ(o.out, "");
  }
}

// A pseudo-terminal whose keys are all typed up front, in raw mode so that the line
// discipline leaves them alone.
class Pty {
 public:
  Pty() {
    // 24 rows by 100 columns; the other two fields are sizes in pixels and stay unset.
    winsize ws{24, 100, 0, 0};
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    // The stand-in session window must not keep the terminal open.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Raw mode has to be in place before any key is typed. Otherwise the line discipline would
    // turn \r into \n, act on erase keys by itself and echo the passwords that the tests expect
    // not to find on the screen.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    // Reads the master side all the time, so that a prompt writing to the slave cannot block on a
    // full terminal buffer.
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        // Once the last descriptor of the slave side is closed, read fails, and this is how the
        // thread ends.
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        screen_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // The order matters: closing the slave ends the read in the thread, join waits for it, and only
  // then may the master go. Joining first would wait forever.
  ~Pty() {
    ::close(slave_);
    reader_.join();
    ::close(master_);
  }
  // The keys wait in the terminal's buffer until a prompt reads them, so a test can type answers
  // before the command starts. The odd cast silences the warning about the unused result.
  void type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }
  int slave() const { return slave_; }
  // Everything written to the terminal so far: a marker goes through the terminal after it,
  // and once the marker is read back nothing written before it is still in flight.
  std::string screen() {
    // The number makes every marker different, so a call cannot be satisfied by the marker of an
    // earlier one.
    const std::string marker = "\x1f<settled " + std::to_string(++markers_) + ">\x1f";
    EXPECT_EQ(::write(slave_, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
    std::string text;
    EXPECT_TRUE(tarnhollow::testing::wait_until([&] {
      std::lock_guard lock(mutex_);
      size_t at = screen_.find(marker);
      if (at == std::string::npos) return false;
      // The marker is taken out again, so later calls and searches see only what the prompts
      // wrote. The text is not cleared: each call returns everything since the start.
      screen_.erase(at, marker.size());
      text = screen_;
      return true;
    })) << "the terminal did not settle";
    return text;
  }

 private:
  int master_ = -1, slave_ = -1;
  // Started in the constructor's body, when the mutex and the text declared after it already
  // exist. Starting it in an initializer would let it use them too early.
  std::thread reader_;
  std::mutex mutex_;
  // Shared with the reader thread, so it is touched only while holding mutex_.
  std::string screen_;
  int markers_ = 0;
};

TEST_F(Commands, RefusedCredentialAsksAgainAtTheConsole) {
  replies("{\"logon\":\"credential_rejected\"}\n{\"logon\":\"ok\"}\n");
  Pty pty;
  // First attempt: CORP\ana, a password, do not keep it. Second: the name offered again is
  // kept, a new password, Enter keeps the default (yes).
  pty.type("CORP\\ana\rs3nha\rn");
  // The first \r accepts the offered name. Then "nova" loses three characters to the erase keys,
  // leaving "n", and "vã" makes it "nvã", the password expected in request-2. The last \r takes
  // the default of the question.
  pty.type("\rnova\x7F\x7F\x7Fv\xC3\xA3\r\r");
  ConnectCommand c;
  c.acesso = "Recursos Humanos";
  auto o = run(cli(c, "acme"), "", pty.slave());
  ASSERT_TRUE(o.result) << o.text();
  EXPECT_EQ(o.out, "Sessão aberta: Recursos Humanos\n");
  // The refusal of the first attempt goes to the error stream, so standard output holds only the
  // final success.
  EXPECT_EQ(o.err, "O servidor recusou a credencial.\n");
  // What was typed as CORP\ana is split at the backslash into domain and user name.
  EXPECT_EQ(file("request-1"),
            "{\"kind\":\"rdp\",\"name\":\"Recursos Humanos\",\"username\":\"ana\",\"domain\":"
            "\"CORP\",\"password\":\"s3nha\",\"store\":false}\n");
  EXPECT_EQ(file("request-2"),
            "{\"kind\":\"rdp\",\"name\":\"Recursos Humanos\",\"username\":\"ana\",\"domain\":"
            "\"CORP\",\"password\":\"nvã\",\"store\":true}\n");
  std::string screen = pty.screen();
  EXPECT_NE(screen.find("Guardar esta credencial? [Y/n] "), std::string::npos);
  EXPECT_NE(screen.find("Usuário (DOMÍNIO\\usuário): CORP\\ana"), std::string::npos);
  EXPECT_NE(screen.find("Senha de CORP\\ana: "), std::string::npos);
  EXPECT_NE(screen.find("Atualizar a credencial guardada? [Y/n] "), std::string::npos);
  // Each answered prompt line is rewritten with its answer, the password as "[hidden]".
  for (const char* answered :
       {"\r\x1b[KSenha de CORP\\ana: [hidden]\r\n", "\r\x1b[KGuardar esta credencial? no\r\n",
        "\r\x1b[KAtualizar a credencial guardada? yes\r\n"})
    EXPECT_NE(screen.find(answered), std::string::npos) << answered;
  EXPECT_EQ(screen.find("s3nha"), std::string::npos);  // never echoed
}

TEST_F(Commands, AmbiguousNameOffersTheListAtTheConsole) {
  replies("{\"logon\":\"ok\"}\n");
  Pty pty;
  // The first arrow down goes from no choice to "Recursos Humanos", the second to the "Reserva"
  // entry, and the final Enter takes it.
  pty.type("\r\x1b[B\x1b[B\r");  // Enter before any choice does nothing
  ConnectCommand c;
  c.acesso = "RECURSOS";
  auto o = run(cli(c, "acme"), "", pty.slave());
  ASSERT_TRUE(o.result) << o.text();
  EXPECT_EQ(o.out, "Sessão aberta: Recursos \"Reserva\"\xEF\xBF\xBD\xC3\x81rea\n");
  EXPECT_NE(
      pty.screen().find("Mais de um acesso corresponde a \"RECURSOS\": Recursos "
                        "\"Reserva\"\xEF\xBF\xBD\xC3\x81rea (área de trabalho, id desk-rh-2)"),
      std::string::npos);
}

TEST_F(Commands, CredentialCommandsSendTheirBodiesAndPrintTheirTexts) {
  // Moves the reading position past anything already recorded, so the count of one below covers
  // only the command under test.
  requests();
  auto set = [&](CredentialSet s, const std::string& input) {
    return run(cli(CredentialGroup{std::move(s)}, "acme"), input);
  };
  CredentialSet pw;
  pw.usuario = "ana";
  pw.domain = "CORP";
  pw.password_stdin = true;
  // The line end, here \r\n, is not part of the password: "ab" is what gets sent.
  auto o = set(pw, "ab\r\n");
  ASSERT_TRUE(o.result) << o.text();
  EXPECT_EQ(o.out, "Credencial guardada para ana.\n");
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].method, "PUT");
  EXPECT_EQ(r[0].path, "/api/v1/workspaces/acme/credentials");
  EXPECT_EQ(r[0].body, "{\"username\":\"ana\",\"domain\":\"CORP\",\"password\":\"ab\"}");

  pw.domain.reset();
  // Only the last line end is dropped, so a line break inside the password survives. With no
  // domain given, the body has an empty string and does not leave the key out.
  ASSERT_TRUE(set(pw, "a\nb\n").result);
  EXPECT_EQ(requests()[0].body, "{\"username\":\"ana\",\"domain\":\"\",\"password\":\"a\\nb\"}");
  // A lone line end becomes an empty password, which is refused without a request.
  EXPECT_EQ(set(pw, "\n").text(), "A senha está vazia.");

  // No terminal and no --password-stdin: refused before any request.
  pw.password_stdin = false;
  EXPECT_EQ(set(pw, "x").text(),
            "Sem terminal (TTY) para pedir a senha. Use --password-stdin (senha pelo stdin) ou "
            "--key-file <arquivo> para importar uma chave.");
  CredentialSet key;
  key.usuario = "deploy";
  // "-" reads the key from standard input. The passphrase cannot come from there as well, because
  // nothing separates the two.
  key.key_file = "-";
  key.passphrase_stdin = true;
  EXPECT_EQ(set(key, "x").text(),
            "O stdin já leva a chave (--key-file -): a passphrase só pode vir por prompt.");
  // Covers the three refusals since the last look: empty password, no terminal, and both secrets
  // on one input.
  EXPECT_TRUE(requests().empty());

  key.passphrase_stdin = false;
  // Unlike a password, the key text is sent as it was read, with its last line end. The empty
  // passphrase is sent too.
  o = set(key, "-----BEGIN KEY-----\nabc\n");
  ASSERT_TRUE(o.result) << o.text();
  EXPECT_EQ(requests()[0].body,
            "{\"username\":\"deploy\",\"domain\":\"\",\"kind\":\"key\",\"privateKey\":\"-----BEGIN "
            "KEY-----\\nabc\\n\",\"passphrase\":\"\"}");
  // rfind with position 0 tests for a prefix. The fingerprint after it is left open.
  EXPECT_EQ(o.out.rfind("Chave importada para deploy.\nImpressão digital: ", 0), 0u);

  key.key_file = (dir_ / "missing").string();
  EXPECT_EQ(set(key, "").text().rfind("Não consegui ler a chave em " + *key.key_file + ".: ", 0),
            0u);

  // A refused import without a passphrase, without a terminal: the hint comes first.
  control("POST", "/__control/respond",
          "{\"method\":\"PUT\",\"path\":\"/api/v1/workspaces/acme/credentials\",\"status\":422,"
          "\"json\":{\"code\":\"CREDENTIAL_INVALID\"}}");
  { std::ofstream(dir_ / "key") << "k"; }
  key.key_file = (dir_ / "key").string();
  // The ".:" comes from joining the chain: the hint ends in a full stop and the cause follows
  // after ": ".
  EXPECT_EQ(set(key, "").text(),
            "Dica: para chave cifrada, passe a passphrase com --passphrase-stdin.: Chave ou "
            "passphrase inválida.");
  // Drops the refused import from the list, so that r[0] below is the generate request.
  requests();

  auto gen = run(cli(CredentialGroup{CredentialGenerate{"joão"}}, "acme"));
  ASSERT_TRUE(gen.result) << gen.text();
  EXPECT_EQ(gen.out.rfind("ssh-ed25519 ", 0), 0u);
  // The first line break is also the last character, so the public key is a single line. The
  // instructions go to the error stream, which keeps the output fit for redirecting into a file.
  EXPECT_EQ(gen.out.find('\n'), gen.out.size() - 1);
  EXPECT_EQ(gen.err,
            "Chave gerada para joão. Instale a chave pública no authorized_keys do usuário no "
            "device.\n");
  r = requests();
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].path, "/api/v1/workspaces/acme/credentials/generate");
  EXPECT_EQ(r[0].body, "{\"username\":\"joão\"}");

  auto rm = run(cli(CredentialGroup{CredentialRm{"cred-ana"}}, "acme"));
  ASSERT_TRUE(rm.result) << rm.text();
  EXPECT_EQ(rm.out, "Credencial removida.\n");
  EXPECT_EQ(requests()[0].path, "/api/v1/workspaces/acme/credentials/cred-ana");
  // Removing the same id again must fail with a text of its own and print no success line.
  auto gone = run(cli(CredentialGroup{CredentialRm{"cred-ana"}}, "acme"));
  EXPECT_EQ(gone.text(), "Credencial não encontrada. Veja `tarnhollow credential ls`.");
  EXPECT_EQ(gone.out, "");
}

TEST_F(Commands, CredentialListingAsTableAndJson) {
  auto t = run(cli(CredentialGroup{CredentialLs{}}, "acme"));
  ASSERT_TRUE(t.result) << t.text();
  EXPECT_EQ(t.out,
            "USUÁRIO     DOMÍNIO   TIPO   ÚLTIMO USO            ID\n"
            "ana         ACME      senha  2026-02-01T09:15:00Z  cred-ana\n"
            "joão.silva            chave  nunca                 cred-joao\n");
  auto j = run(cli(CredentialGroup{CredentialLs{true}}, "acme"));
  EXPECT_EQ(j.out,
            "[{\"id\":\"cred-ana\",\"username\":\"ana\",\"domain\":\"ACME\",\"kind\":\"password\","
            "\"lastUsed\":\"2026-02-01T09:15:00Z\"},{\"id\":\"cred-joao\",\"username\":\"joão."
            "silva\",\"domain\":\"\",\"kind\":\"key\",\"lastUsed\":null}]\n");
  // This must be an error and not an empty table, which would wrongly suggest that a credential
  // could be saved here.
  EXPECT_EQ(run(cli(CredentialGroup{CredentialLs{}}, "beta")).text(),
            "Este workspace não tem credenciais guardadas: a plataforma está sem a chave de "
            "credencial configurada. Fale com quem administra o Tarn Hollow.");
}

TEST(Prompt, LineEditingAndKeys) {
  Pty pty;
  const prompt::Terminal t{pty.slave(), pty.slave()};
  // Initial text kept, one character removed in the middle, one added at the start.
  pty.type("\x1b[D\x1b[D\x7F\x1b[HX\r");
  EXPECT_EQ(prompt::line(t, "Usuário", "CORP\\ana").value(), "XCORP\\na");
  // An empty answer asks again; Ctrl-U clears what stands before the cursor.
  pty.type("\x15\rana\r");
  EXPECT_EQ(prompt::line(t, "Usuário", "abc").value(), "ana");
  // Enter on an empty password asks again, since empty is not allowed here, and the erase key on
  // an empty line does nothing.
  pty.type("\r\x7Fsegredo\r");
  EXPECT_EQ(prompt::hidden(t, "Senha", false).value().view(), "segredo");
  pty.type("\r");
  EXPECT_EQ(prompt::hidden(t, "Passphrase", true).value().view(), "");
  // "x" is no answer and is ignored; "N" decides at once, against the default of yes.
  pty.type("xN");
  EXPECT_FALSE(prompt::confirm(t, "Guardar?", true).value());
  pty.type("\r");
  EXPECT_TRUE(prompt::confirm(t, "Guardar?", true).value());
  pty.type("\x1b[A\r");  // up from nothing chosen lands on the last entry
  EXPECT_EQ(prompt::select(t, "Qual", {"um", "dois", "três"}).value(), 2u);
  const std::string screen = pty.screen();
  EXPECT_EQ(screen.find("segredo"), std::string::npos);
  EXPECT_NE(screen.find("\r\x1b[KSenha: [hidden]\r\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\r\x1b[KPassphrase: [hidden]\r\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\r\x1b[KGuardar? no\r\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\r\x1b[KGuardar? yes\r\n"), std::string::npos) << screen;

  // Without a terminal to draw on, every prompt fails the same way.
  int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const prompt::Terminal no_screen{pty.slave(), file};
  EXPECT_EQ(prompt::line(no_screen, "x", "").error().message(), "not a terminal");
  EXPECT_EQ(prompt::select(no_screen, "x", {"a"}).error().message(), "not a terminal");
  const prompt::Terminal no_keys{file, pty.slave()};
  EXPECT_EQ(prompt::confirm(no_keys, "x", true).error().message(), "not a terminal");
  ::close(file);
}

TEST(Resolution, FindAccessOrderOfRules) {
  auto access = [](std::string id, std::string name) {
    api::Access a;
    a.id = std::move(id);
    a.name = std::move(name);
    return a;
  };
  // Chosen so that the rules collide: "beta" is the id of one entry and, in another case, the name
  // of a different one, while the last two names are equal once lower-cased.
  std::vector<api::Access> entries{access("alfa", "Beta"), access("beta", "Gama"),
                                   access("x1", "ÁGUA Viva"), access("x2", "água viva")};
  // Gives "-" both for no match and for several, so the checks that must tell these apart look at
  // the kind directly.
  auto one = [&](std::string_view text) {
    auto m = find_access(entries, text);
    return m.kind == AccessMatch::Kind::One ? m.entries[0]->id : std::string("-");
  };
  EXPECT_EQ(one("beta"), "beta");     // the id wins over another entry's name
  EXPECT_EQ(one("água viva"), "x1");  // same name in other case: the first one
  EXPECT_EQ(one("gam"), "beta");
  EXPECT_EQ(find_access(entries, "VIV").kind, AccessMatch::Kind::Many);
  // Empty text is contained in every name, so it matches all entries and not none.
  EXPECT_EQ(find_access(entries, "").kind, AccessMatch::Kind::Many);
  EXPECT_EQ(find_access(entries, "zzz").kind, AccessMatch::Kind::NoMatch);
  // The strict rule used with -c refuses two equal names, where the lookup above takes the first.
  // A command must not run on a device picked by list order.
  EXPECT_EQ(resolve_access_strict(entries, "Água Viva").error().message(),
            "Mais de um acesso se chama \"Água Viva\". Com -c, use o id ou o link do acesso.");
  // Full lower-casing of whole texts: longer mappings, the final sigma, bytes that are not
  // UTF-8 kept as they are.
  const std::pair<std::string, std::string> lowered[] = {
      {"İSTANBUL ÇÃO", "i\xCC\x87stanbul ção"},
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"ΌΣΟΣ.", "όσος."},
      {"STRAẞE Ǆ", "straße ǆ"},
      {"A\xFF\xC3"
       "B",
       "a\xFF\xC3"
       "b"},
      {"", ""},
  };
  for (const auto& [upper, lower] : lowered) EXPECT_EQ(lower_text(upper), lower) << upper;
  EXPECT_EQ(find_access({access("s", "ΟΔΟΣ")}, "οδος").kind, AccessMatch::Kind::One);
}

TEST(Display, ControlCharactersNeverReachTheTerminal) {
  // Escape, bell, delete and the C1 control U+009B (bytes C2 9B) each become one U+FFFD, as does
  // the lone byte FF. The literals are split before "c" because it is a hex digit and would be
  // read as part of the escape.
  EXPECT_EQ(safe_text("a\x1b[2Jb\x07\x7f\xC2\x9B"
                      "c\xFF"),
            "a\xEF\xBF\xBD[2Jb\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "c\xEF\xBF\xBD");
  EXPECT_EQ(safe_text("São Paulo ★"), "São Paulo ★");
  // 10 characters in 11 bytes, as "ã" takes two. For the same reason "ação" is 4 characters and
  // gets two spaces to reach 6, though it already has 6 bytes.
  EXPECT_EQ(char_count("joão.silva"), 10u);
  EXPECT_EQ(pad("ação", 6), "ação  ");
}

}  // namespace
}  // namespace tarnhollow::cli
