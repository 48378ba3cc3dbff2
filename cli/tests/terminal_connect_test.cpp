// `connect` of a terminal access, run against the service peer (terminal tokens, logon
// reports) and the device agent peer. Each run happens in a child process whose standard
// streams are files or a pseudo-terminal, as the program's would be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "cli/terminal/session.hpp"
#include "cli/terminal_connect.hpp"
#include "cli/tests/agent_peer.hpp"
#include "cli/tests/run_program.hpp"
#include "core/tests/service_fixture.hpp"
#include "tests/support/wait.hpp"

namespace tarnhollow::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal_test::AgentPeer;

// A code from 0 to 255 is the child's exit status, -1 means a signal ended it and -2 that it
// outlived its time bound.
struct ChildRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Waits for a child with a bound, killing it when the bound passes.
int wait_child(pid_t pid, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  // With WNOHANG, waitpid gives 0 for as long as the child is still running, so the loop polls
  // every 20 ms and reaps the child as soon as it ends.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The value -2 lies outside the exit status range and differs from the -1 for a signal, so a
      // timeout cannot pass for a result the command gave.
      return -2;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's end: the command's result as the program entry would give it.
[[noreturn]] void finish_child(const Result<uint32_t>& result) {
  // Both ways out use _exit, so the forked copy of the test program runs no exit handlers and
  // flushes no buffers inherited from the parent. An error prints its chain and gives 255. A
  // result is cut to its low eight bits by the system: 256 ends as 0, and -1 carried in a uint32_t
  // ends as 255.
  if (!result) {
    std::string line = result.error().chain() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(255);
  }
  ::_exit(static_cast<int>(*result));
}

// Holds one terminal access and one agent peer. start_agent tells the service where that peer
// listens, run_files forks a child that connects to it, and the test then compares the child's
// output with the requests the service recorded and the events the peer saw.
class TerminalConnect : public tarnhollow::testing::ServiceTest {
 protected:
  void SetUp() override {
    // SIGPIPE is ignored here because children inherit that setting through fork. Writing to a
    // pipe without a reader then fails with EPIPE, which the command can report, where the default
    // action would kill the child.
    ServiceTest::SetUp();
    ::signal(SIGPIPE, SIG_IGN);
    access_.id = "term_7";
    access_.name = "Servidor de build";
    access_.type = api::AccessKind::Terminal;
    access_.credential = api::CredentialRef{"cred-pw-1", "ana", "ACME"};
  }

  // Starts the agent peer and points terminal tokens at it.
  void start_agent(std::vector<std::string> args, const std::string& scheme = "ws",
                   const std::string& host = "127.0.0.1", const std::string& sealed = "sc-1") {
    // The new peer is built before the assignment destroys the old one, so the two exist together
    // for a moment and the port has to be read again for each start.
    agent_ = std::make_unique<AgentPeer>(args);
    // A fatal assertion returns from the function it stands in, which is why this helper returns
    // void.
    ASSERT_TRUE(agent_->ready()) << "agent peer did not start (npm install in tests/peers?)";
    // The JSON is joined by hand with no escaping, so the arguments must not contain quotes or
    // backslashes. The word null as `sealed` is written bare, giving "sealedCredential":null,
    // while sc-1 is written as a quoted string.
    std::string body = R"({"proxyAddress":")" + scheme + "://" + host + ":" +
                       std::to_string(agent_->port()) + R"(/terminal","agentPublicKey":")" +
                       agent_->public_key() + R"(","sealedCredential":)" +
                       (sealed == "null" ? "null" : "\"" + sealed + "\"") + "}";
    control("POST", "/__control/terminal", body);
  }

  // Whether standard input is a terminal is stated by the caller and not detected here, so a test
  // can claim a terminal while the stream is really a file.
  TerminalAccessContext context(bool stdin_is_terminal) {
    TerminalAccessContext c{config(),
                            token_,
                            [] { return Result<SecretString>(SecretString("test-token")); },
                            stdin_is_terminal,
                            {}};
    return c;
  }

  // Runs connect_access with standard input from `input` and output to files.
  ChildRun run_files(const ExecOptions& options, const std::string& input,
                     bool stdin_is_terminal = false, bool closed_stdout = false) {
    TempDirHolder dir;
    fs::path in = dir.path() / "in", out = dir.path() / "out", err = dir.path() / "err";
    // The stream is a temporary that closes at the end of this statement, so the input is
    // completely on disk before the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    pid_t pid = ::fork();
    if (pid == 0) {
      int i = ::open(in.c_str(), O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // Standard output becomes the write end of a pipe whose read end is already closed, so the
      // first write to it fails with EPIPE.
      if (closed_stdout) {
        int p[2];
        if (::pipe(p) == 0) {
          ::close(p[0]);
          ::dup2(p[1], 1);
        }
      }
      // finish_child never returns, which keeps the child from running on into the parent's half
      // of this function and the rest of the tests.
      finish_child(connect_access(context(stdin_is_terminal), "acme", access_, options));
    }
    ChildRun run;
    // The files are read only after the child has been reaped, since until then it may still be
    // writing them.
    run.code = wait_child(pid, 60s);
    run.out = cli::testing::read_all(out);
    run.err = cli::testing::read_all(err);
    return run;
  }

  // Matches by the end of the path, so "/token" finds the same request as
  // "/connections/term_7/token" without naming the workspace. The order of the recorded requests
  // is kept.
  std::vector<tarnhollow::testing::Recorded> requests_to(const std::string& suffix) {
    std::vector<tarnhollow::testing::Recorded> out;
    for (auto& r : requests())
      if (r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(r);
    return out;
  }

  // Bodies of member functions see the whole class, so run_files can use this name although it is
  // declared further down.
  struct TempDirHolder : cli::testing::TempDir {};

  api::Access access_;
  // Kept in the fixture so that the peer outlives the child and its events can still be read after
  // a run.
  std::unique_ptr<AgentPeer> agent_;
};

TEST_F(TerminalConnect, CommandEchoesStdinKeepsStreamsApartAndPassesTheExitStatus) {
  start_agent({});
  std::string input(100 * 1024, '\0');
  // The letters repeat every 26 bytes, which does not divide a power-of-two block size, so lost or
  // swapped blocks change the text. A block starting at byte 32768, for example, begins with 'i'
  // and not with 'a'.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto run = run_files({"cat; echo e >&2; exit 3", false}, input);
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_EQ(run.out.size(), input.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 100 KiB each.
  EXPECT_TRUE(run.out == input);
  EXPECT_EQ(run.err, "e\n");

  auto tokens = requests_to("/connections/term_7/token");
  ASSERT_EQ(tokens.size(), 1u);
  const std::string& body = tokens[0].body;
  // rfind with position 0 is a test for a prefix. The public key that follows is new in each run,
  // so the body is checked only before and after it.
  EXPECT_EQ(body.rfind(R"({"credentialId":"cred-pw-1","browserPublicKey":")", 0), 0u) << body;
  EXPECT_NE(body.find(R"(","command":"cat; echo e >&2; exit 3"})"), std::string::npos) << body;
  auto reports = requests_to("/connections/term_7/auth");
  // Exactly one logon report is expected, and it says OK although the command itself ended with
  // status 3: the report is about the credential and not the command.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"resultCode":"OK"})");

  auto eof = agent_->event("stdin_eof");
  ASSERT_TRUE(eof);
  // Counting starts at 0 with Exec, so the Data frames take 1 to 4 and StdinEof takes 5. A change
  // in how input is cut into frames changes this number.
  EXPECT_EQ(eof->find("counter")->as_u64(), 5u);  // Exec, four Data frames, then StdinEof
}

TEST_F(TerminalConnect, EmptyStdinSendsOneEofAndAClosedOutputEndsTheCommand) {
  start_agent({});
  auto run = run_files({"cat; exit 2", false}, "");
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_EQ(run.out, "");
  auto eof = agent_->event("stdin_eof");
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof->find("counter")->as_u64(), 1u);  // right after Exec: no Data frame
  // The first call took the event off the queue, so another one arriving within half a second
  // would be a second end of input.
  EXPECT_FALSE(agent_->event("stdin_eof", 500ms));

  // The last argument closes the reading side of standard output. The remote command ends with 0,
  // yet the run must give 255 because its output could not be delivered.
  run = run_files({"echo out; exit 0", false}, "", false, true);
  EXPECT_EQ(run.code, 255);
  EXPECT_EQ(run.err, "escrever na saída padrão: Broken pipe\n");
}

TEST_F(TerminalConnect, TtyFlagTravelsInTheRequest) {
  // TERM is set in the test process because the child gets its environment through fork, and it is
  // removed after the run so that later tests do not see it.
  start_agent({});
  ::setenv("TERM", "vt100", 1);
  auto run = run_files({"echo hi; exit 1", true}, "");
  ::unsetenv("TERM");
  EXPECT_EQ(run.code, 1) << run.err;
  // Only a part is compared, because a remote terminal may turn the newline into a carriage return
  // and a newline.
  EXPECT_NE(run.out.find("hi"), std::string::npos) << run.out;
  auto exec = agent_->event("exec");
  ASSERT_TRUE(exec);
  // The whole raw text is compared, so the order of the fields is fixed too. The child's streams
  // are files, which have no window size, and the request carries 80 by 24.
  EXPECT_EQ(exec->find("raw")->as_string(),
            R"({"cols":80,"rows":24,"term":"vt100","sealedCredential":"sc-1",)"
            R"("command":"echo hi; exit 1","tty":true})");
}

TEST_F(TerminalConnect, SessionEndsGiveTheirTextsAndExitCodes) {
  struct Case {
    std::vector<std::string> agent_args;
    std::string command;
    int code;
    // An empty text is found in any string, so the cases that leave it empty check the exit code
    // alone.
    std::string err;  // found in standard error
  };
  // An exit number decides the result even when a code comes with it, as the case with
  // LOGON_FAILED and exit 0 shows. A code without an exit number gives 255. Codes are compared
  // with their case: IDLE has its own sentence, while idle falls to the general one, and an empty
  // object gives that sentence with nothing in it.
  const Case cases[] = {
      {{"--fault", "double_confirm"}, "true", 255, "execução: confirmação repetida"},
      {{"--fault", "no_confirm", "--control", R"({"exit":0})", "--control-after-confirm"},
       "true",
       255,
       "O agente do device não confirmou o modo execução: atualize o agente do device."},
      {{"--fault", "counter_gap"}, "true", 255, "terminal: contador fora de ordem (1, esperado 0)"},
      {{"--fault", "altered_type"}, "true", 255, "abrir frame: aead::Error"},
      {{"--fault", "oversized_length"}, "true", 255, "terminal: frame acima do teto"},
      {{"--fault", "text_message"}, "true", 255, "terminal: frame de texto inesperado"},
      {{"--fault", "hello_err"}, "true", 255, "HELLO_ERR: DENIED"},
      {{"--fault", "close_before_hello"},
       "true",
       255,
       "terminal: gateway fechou antes do HELLO_OK (Some(CloseFrame { code: 4000, reason: "
       "\"bye\" }))"},
      {{"--fault", "close_after_hello"}, "true", 255, "O canal fechou antes do fim da execução."},
      {{"--fault", "split_frames"}, "echo split; exit 4", 4, ""},
      {{"--fault", "merged_frames"}, "echo merged; exit 5", 5, ""},
      {{"--fault", "ping"}, "exit 6", 6, ""},
      {{"--fault", "never_close"}, "exit 7", 7, ""},
      {{"--control", R"({"code":"IDLE"})"},
       "true",
       255,
       "Sessão encerrada por inatividade (60 min sem tráfego)."},
      {{"--control", R"({"code":"idle"})"}, "true", 255, "Sessão encerrada: idle."},
      {{"--control", R"({"code":"COMMAND_MISMATCH"})"},
       "true",
       255,
       "O agente recusou o comando: ele não bate com o que a api autorizou."},
      {{"--control", R"({})"}, "true", 255, "Sessão encerrada: ."},
      {{"--control", R"({"exit":256})", "--control-after-confirm"}, "true", 0, ""},
      {{"--control", R"({"exit":-1})", "--control-after-confirm"}, "true", 255, ""},
      {{"--control", R"({"exit":0,"code":"LOGON_FAILED"})", "--control-after-confirm"},
       "true",
       0,
       ""},
      {{"--reject-credential", "sc-1"}, "true", 255, "O alvo recusou a credencial."},
  };
  for (const auto& c : cases) {
    // The last argument names the case in a failure message, so no case may have an empty argument
    // list.
    SCOPED_TRACE(c.agent_args.back());
    reset();
    // Each case gets a peer of its own, because the fault or control message is fixed by the
    // arguments it starts with.
    start_agent(c.agent_args);
    auto run = run_files({c.command, false}, "");
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

TEST_F(TerminalConnect, RefusedCredentialIsReportedWithARenewedToken) {
  // The rejected value equals the default `sealed` argument of start_agent, and that match is what
  // makes the peer refuse the logon.
  start_agent({"--reject-credential", "sc-1"});
  auto run = run_files({"true", false}, "");
  EXPECT_EQ(run.code, 255);
  EXPECT_EQ(run.err, "O alvo recusou a credencial.\n");
  auto reports = requests_to("/connections/term_7/auth");
  // The refusal must be the only report: an OK sent before the logon was settled would make two.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"resultCode":"CREDENTIAL_REJECTED"})");

  // The report itself failing leaves one warning and the same message.
  reset();
  start_agent({"--reject-credential", "sc-1"});
  respond(
      R"({"method":"POST","path":"/api/v1/workspaces/acme/connections/term_7/auth","status":500})");
  run = run_files({"true", false}, "");
  EXPECT_EQ(run.code, 255);
  // Standard error is compared whole, so the failed report must not show there. The warning is
  // looked for in the log instead.
  EXPECT_EQ(run.err, "O alvo recusou a credencial.\n");
  EXPECT_NE(log_text().find("não foi possível relatar a recusa da credencial: a api recusou o "
                            "pedido (500, sem código)"),
            std::string::npos)
      << log_text();
}

TEST_F(TerminalConnect, RefusalsBeforeAnySession) {
  start_agent({});
  // No terminal and no command.
  auto run = run_files({std::nullopt, false}, "");
  EXPECT_EQ(run.code, 255);
  EXPECT_NE(run.err.find("O terminal interativo precisa de um terminal (TTY)."), std::string::npos);
  // No credential in use and no terminal.
  access_.credential.reset();
  // A command is given this time, so the missing credential is what stops the run, not the missing
  // terminal.
  run = run_files({"true", false}, "");
  EXPECT_EQ(run.code, 255);
  EXPECT_EQ(run.err,
            "\"Servidor de build\" não tem credencial em uso: escolha uma guardada com "
            "`-l <usuário>` (veja `tarnhollow credential ls`), guarde uma com `tarnhollow "
            "credential set`, ou rode num terminal para digitá-la.\n");
  // No reset stands between the two runs above, so this covers both: each was refused before a
  // token was requested.
  EXPECT_TRUE(requests_to("/token").empty());

  // A token without the sealed credential: no WebSocket is opened.
  access_.credential = api::CredentialRef{"cred-pw-1", "ana", "ACME"};
  reset();
  start_agent({}, "ws", "127.0.0.1", "null");
  run = run_files({"true", false}, "");
  EXPECT_EQ(run.err, "a api não entregou a credencial lacrada para o agente.\n");
  // An event that must not come can only be checked by waiting a while, here half a second.
  EXPECT_FALSE(agent_->event("connection", 500ms));

  // Plain ws only towards loopback names.
  reset();
  // Names under .invalid are reserved and never resolve, so the message about ws shows that the
  // scheme was refused, not that a lookup failed.
  start_agent({}, "ws", "example.invalid");
  run = run_files({"true", false}, "");
  EXPECT_EQ(run.code, 255);
  EXPECT_NE(run.err.find("ws sem TLS"), std::string::npos) << run.err;

  // Interactive with output to a file: the banner, then the console mode failure.
  reset();
  start_agent({});
  // The context claims a terminal while standard input is an empty file. That gets past the check
  // for a terminal and lets the run reach the point where the console mode is set.
  run = run_files({std::nullopt, false}, "", true);
  EXPECT_EQ(run.code, 255);
  // The banner ends in a carriage return and a newline, even when the output is a file.
  EXPECT_EQ(run.out, "conectado a 'Servidor de build'. Escape: Enter, ~, . para sair.\r\n");
  EXPECT_EQ(run.err, "GetConsoleMode falhou\n");
}

TEST_F(TerminalConnect, OversizedExecutionRequestPointsToStandardInput) {
  start_agent({});
  // Accepted by the command line (16 KiB), but every control byte grows sixfold once escaped.
  std::string command(16384, '\x01');
  auto run = run_files({command, false}, "");
  EXPECT_EQ(run.code, 255);
  EXPECT_NE(run.err.find("Mande o script pelo stdin"), std::string::npos) << run.err;
  // The request is refused on this side, so the peer must never see an Exec frame.
  EXPECT_FALSE(agent_->event("exec", 500ms));
}

// A test CA, a certificate for 127.0.0.1 signed by it, and the agent serving wss with it.
TEST_F(TerminalConnect, WssVerifiesTheGatewayAgainstTheTrustedCa) {
  TempDirHolder dir;
  auto p = [&](const char* n) { return (dir.path() / n).string(); };
  std::string script =
      "set -e; cd '" + dir.path().string() +
      "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=testca "
      "-days 1 -keyout ca.key -out ca.pem 2>/dev/null; openssl req -newkey ec -pkeyopt "
      "ec_paramgen_curve:P-256 -nodes -subj /CN=gw -keyout gw.key -out gw.csr 2>/dev/null; "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext; openssl x509 -req -in gw.csr -CA ca.pem "
      "-CAkey ca.key -CAcreateserial -days 1 -extfile ext -out gw.pem 2>/dev/null";
  // OpenSSL takes its default trusted certificates from the file named by SSL_CERT_FILE, and the
  // child inherits the variable through fork. Without this assertion a missing openssl program
  // would show up later as a puzzling handshake failure.
  ASSERT_EQ(std::system(script.c_str()), 0);
  ::setenv("SSL_CERT_FILE", p("ca.pem").c_str(), 1);

  start_agent({"--tls-cert", p("gw.pem"), "--tls-key", p("gw.key")}, "wss");
  auto run = run_files({"echo tls; exit 9", false}, "");
  EXPECT_EQ(run.code, 9) << run.err;
  EXPECT_EQ(run.out, "tls\n");

  // The same gateway under a name its certificate does not carry.
  reset();
  // The CA is still trusted here and localhost leads to the same peer, so the name is the only
  // thing that can fail the handshake.
  start_agent({"--tls-cert", p("gw.pem"), "--tls-key", p("gw.key")}, "wss", "localhost");
  run = run_files({"true", false}, "");
  EXPECT_EQ(run.code, 255);
  // Only the start is compared, since the rest of the message gives the particular cause.
  EXPECT_EQ(run.err.rfind("handshake com o gateway: ", 0), 0u) << run.err;
  ::unsetenv("SSL_CERT_FILE");

  // Without the test CA the certificate is not trusted.
  reset();
  // The address matches the certificate again, which leaves the unknown CA as the only reason to
  // fail.
  start_agent({"--tls-cert", p("gw.pem"), "--tls-key", p("gw.key")}, "wss");
  run = run_files({"true", false}, "");
  EXPECT_EQ(run.code, 255);
  EXPECT_EQ(run.err.rfind("handshake com o gateway: ", 0), 0u) << run.err;
}

// The interactive terminal on a pseudo-terminal that the test drives as a person would.
class InteractiveTerminal : public TerminalConnect {
 protected:
  // A plain handle with no destructor: each test reaps `pid` and closes `master` itself. `seen`
  // gathers all output since the start and is never cut, so a text that appeared before a wait
  // began satisfies it at once.
  struct Pty {
    int master = -1;
    pid_t pid = -1;
    std::string seen;

    // Reads until `text` has appeared, within the bound.
    bool wait_for(const std::string& text, std::chrono::seconds bound = 60s) {
      return wait_for_any({text}, bound);
    }
    // Reads until one of `texts` has appeared, within the bound.
    bool wait_for_any(std::initializer_list<std::string> texts, std::chrono::seconds bound = 60s) {
      auto deadline = std::chrono::steady_clock::now() + bound;
      // The whole of `seen` is searched each time, so a text split between two reads is still
      // found.
      auto found = [&] {
        for (const auto& t : texts)
          if (seen.find(t) != std::string::npos) return true;
        return false;
      };
      while (!found()) {
        // The time left is worked out anew on each turn, so a steady trickle of output cannot
        // stretch the bound.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{master, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides
        // whether to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        // On Linux, reading the master fails once no process holds the other side, so a child that
        // has ended stops the wait early.
        if (n <= 0) return false;
        seen.append(buf, static_cast<size_t>(n));
      }
      return true;
    }
    // Bytes written to the master reach the child as keyboard input, which is why Enter is sent as
    // a carriage return.
    void type(const std::string& keys) { (void)!::write(master, keys.data(), keys.size()); }
  };

  Pty start(bool with_credential = true) {
    // The credential must be removed before the fork, because the child works on a copy of the
    // fixture made at that moment.
    if (!with_credential) access_.credential.reset();
    Pty pty;
    winsize size{24, 80, 0, 0};
    // The child gets the other side of the pseudo-terminal as its controlling terminal and as all
    // three standard streams, with 24 rows and 80 columns.
    pty.pid = ::forkpty(&pty.master, nullptr, nullptr, &size);
    if (pty.pid == 0) {
      ::setenv("TERM", "xterm-256color", 1);
      // The empty options carry no command, which selects the interactive session.
      finish_child(connect_access(context(true), "acme", access_, {}));
    }
    return pty;
  }
};

TEST_F(InteractiveTerminal, BannerEchoResizeAndLocalEscape) {
  start_agent({});
  auto pty = start();
  ASSERT_TRUE(pty.wait_for("conectado a 'Servidor de build'. Escape: Enter, ~, . para sair.\r"))
      << pty.seen;
  // The echo of the typed line holds "ab$((6*7))cd", so "ab42cd" can only come from the remote
  // shell having run it.
  pty.type("echo ab$((6*7))cd\r");
  EXPECT_TRUE(pty.wait_for("ab42cd")) << pty.seen;

  // Setting the size on the master makes the kernel send SIGWINCH to the foreground process group,
  // which is how the child learns of it.
  winsize bigger{40, 120, 0, 0};
  ::ioctl(pty.master, TIOCSWINSZ, &bigger);
  auto resize = agent_->event("resize");
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->find("raw")->as_string(), R"({"cols":120,"rows":40})");

  // The carriage return comes first because the escape is recognised only at the start of a line.
  pty.type("\r~.");
  EXPECT_TRUE(pty.wait_for("[desconectado pelo escape local]")) << pty.seen;
  EXPECT_EQ(wait_child(pty.pid, 60s), 0);
  ::close(pty.master);

  EXPECT_EQ(requests_to("/auth").size(), 1u);
}

// The loop sleeps until a frame, a key, a resize or its next ping (30 s on): a key typed while
// the device is silent goes out at once, before that ping.
TEST_F(InteractiveTerminal, KeyGoesOutAsTypedWhileTheDeviceIsSilent) {
  start_agent({});
  auto pty = start();
  ASSERT_TRUE(pty.wait_for("conectado a 'Servidor de build'.")) << pty.seen;
  // The shell's first prompt, then nothing more comes.
  ASSERT_TRUE(pty.wait_for_any({"$ ", "# "})) << pty.seen;
  pty.type("x");
  // Takes whichever of the two comes first: a key held back until the loop's next wakeup would let
  // the ping win.
  auto first = agent_->event_of({"data", "ping"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("event")->as_string(), "data");
  EXPECT_EQ(first->find("bytes")->as_u64(), 1u);
  EXPECT_TRUE(pty.wait_for("x")) << pty.seen;
  pty.type("\r~.");
  EXPECT_TRUE(pty.wait_for("[desconectado pelo escape local]")) << pty.seen;
  EXPECT_EQ(wait_child(pty.pid, 60s), 0);
  ::close(pty.master);
}

TEST_F(InteractiveTerminal, LogonFailedReportsTheRefusal) {
  start_agent({"--reject-credential", "sc-1"});
  auto pty = start();
  // "exit=None" shows that the code came without an exit number.
  EXPECT_TRUE(pty.wait_for("[sessão encerrada: LOGON_FAILED exit=None]")) << pty.seen;
  EXPECT_TRUE(pty.wait_for("O alvo recusou a credencial.")) << pty.seen;
  EXPECT_EQ(wait_child(pty.pid, 60s), 255);
  ::close(pty.master);
  auto reports = requests_to("/connections/term_7/auth");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"resultCode":"CREDENTIAL_REJECTED"})");
}

TEST_F(InteractiveTerminal, EndingSignalsRestoreTheTerminalModes) {
  start_agent({});
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto pty = start();
    ASSERT_TRUE(pty.wait_for("conectado a 'Servidor de build'.")) << pty.seen;
    pty.type("echo up$((1+1))\r");  // the shell answers only once the terminal is raw
    ASSERT_TRUE(pty.wait_for("up2")) << pty.seen;
    termios during{};
    // On Linux the master reports the modes of the terminal side, so the test can watch them from
    // outside the child.
    ASSERT_EQ(::tcgetattr(pty.master, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);

    ASSERT_EQ(::kill(pty.pid, sig), 0);
    int status = 0;
    // wait_child would reduce a death by signal to -1, and the raw status is needed here to see
    // which signal it was.
    ASSERT_TRUE(tarnhollow::testing::wait_until(
        [&] { return ::waitpid(pty.pid, &status, WNOHANG) == pty.pid; }));
    // The child must die of the signal itself: restoring the modes and then exiting normally would
    // hide the cause from its parent.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    termios after{};
    // The open master keeps the pseudo-terminal alive after the child's death, so the modes it
    // left behind can still be read.
    ASSERT_EQ(::tcgetattr(pty.master, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    ::close(pty.master);
  }
}

TEST_F(InteractiveTerminal, EndingSignalsAtThePasswordPromptRestoreTheTerminalModes) {
  start_agent({});
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Without a stored credential the child asks for a user name and password before any session
    // starts, so the signal arrives at the prompt.
    auto pty = start(false);
    ASSERT_TRUE(pty.wait_for("Usuário: ")) << pty.seen;
    pty.type("maria\r");
    ASSERT_TRUE(pty.wait_for("Senha: ")) << pty.seen;
    termios during{};
    // Seeing the prompt does not prove that echo is already off, so the modes are polled until it
    // is.
    ASSERT_TRUE(tarnhollow::testing::wait_until(
        [&] { return ::tcgetattr(pty.master, &during) == 0 && (during.c_lflag & ECHO) == 0; }));

    ASSERT_EQ(::kill(pty.pid, sig), 0);
    int status = 0;
    ASSERT_TRUE(tarnhollow::testing::wait_until(
        [&] { return ::waitpid(pty.pid, &status, WNOHANG) == pty.pid; }));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.master, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    ::close(pty.master);
  }
}

TEST_F(InteractiveTerminal, TypedCredentialIsAskedAndSent) {
  // The peer sends an exit number of its own accord, so the session ends without the test typing
  // anything in it.
  start_agent({"--control", R"({"exit":0})"});
  auto pty = start(false);
  ASSERT_TRUE(pty.wait_for("Usuário: ")) << pty.seen;
  // The backslash here and the quote in the password below are characters that JSON must escape.
  pty.type("DOM\\maria\r");
  ASSERT_TRUE(pty.wait_for("Senha: ")) << pty.seen;
  pty.type("s3cr\"t\r");
  ASSERT_TRUE(pty.wait_for("Guardar esta credencial? [Y/n] ")) << pty.seen;
  // One key answers the question, with no Enter after it.
  pty.type("n");
  // The two spaces surround an empty code, since the control message carried only an exit number.
  EXPECT_TRUE(pty.wait_for("[sessão encerrada:  exit=Some(0)]")) << pty.seen;
  EXPECT_EQ(wait_child(pty.pid, 60s), 0);
  ::close(pty.master);
  EXPECT_EQ(pty.seen.find("s3cr"), std::string::npos);  // the password is never echoed
  auto tokens = requests_to("/token");
  ASSERT_EQ(tokens.size(), 1u);
  // The typed name stays whole in the username, and the domain is sent empty. The raw string shows
  // the escaped form, so DOM\\maria stands for one backslash.
  EXPECT_EQ(tokens[0].body.rfind(
                R"({"username":"DOM\\maria","domain":"","password":"s3cr\"t","store":false,)"
                R"("browserPublicKey":")",
                0),
            0u)
      << tokens[0].body;
  EXPECT_EQ(tokens[0].body.find("command"), std::string::npos);
}

TEST_F(InteractiveTerminal, NoSavedCredentialStoreAsksNoQuestion) {
  start_agent({"--control", R"({"exit":0})"});
  // The service answers the credential list with this code, and the child must then leave out the
  // offer to save.
  respond(R"({"method":"GET","path":"/api/v1/workspaces/acme/credentials","status":503,)"
          R"("json":{"code":"CREDENTIALS_NOT_CONFIGURED"}})");
  auto pty = start(false);
  ASSERT_TRUE(pty.wait_for("Usuário: ")) << pty.seen;
  pty.type("maria\r");
  ASSERT_TRUE(pty.wait_for("Senha: ")) << pty.seen;
  pty.type("pw\r");
  EXPECT_TRUE(pty.wait_for("[sessão encerrada:  exit=Some(0)]")) << pty.seen;
  EXPECT_EQ(wait_child(pty.pid, 60s), 0);
  ::close(pty.master);
  EXPECT_EQ(pty.seen.find("Guardar"), std::string::npos) << pty.seen;
  auto tokens = requests_to("/token");
  ASSERT_EQ(tokens.size(), 1u);
  // With no question asked, the password is still sent and `store` must be false.
  EXPECT_NE(tokens[0].body.find(R"("password":"pw","store":false,)"), std::string::npos)
      << tokens[0].body;
}

TEST(EscapeFilter, TildeDotAtALineStartDisconnects) {
  struct Case {
    std::vector<std::string> keys;
    std::string sent;
    bool disconnect;
  };
  // Each inner string is one call of the filter. The first case shows that a fresh state counts as
  // a line start, and the second that an x before the tilde ends that. A tilde held back is sent
  // with the next key when that is not a dot, so "~" then "a" gives "~a", and two tildes are both
  // sent.
  const Case cases[] = {
      {{"~", "."}, "", true},
      {{"x", "~", "."}, "x~.", false},
      {{"\r", "~", "."}, "\r", true},
      {{"\r", "~", "a"}, "\r~a", false},
      {{"\r", "~", "~"}, "\r~~", false},
      {{"\n~."}, "", true},
      {{"\x03"}, "\x03", false},
      {{"\x1b[A"}, "\x1b[A", false},
  };
  for (const auto& c : cases) {
    // One state serves all the keys of a case, because an escape typed by hand arrives over
    // several calls.
    terminal::EscapeState state;
    std::string sent;
    bool disconnect = false;
    for (const auto& k : c.keys) {
      auto r =
          terminal::escape_filter(state, {reinterpret_cast<const uint8_t*>(k.data()), k.size()});
      // Bytes returned along with a disconnect are not added. A carriage return in a call of its
      // own is therefore counted as sent, while the newline in "\n~." is not.
      if (r.disconnect) {
        disconnect = true;
        break;
      }
      sent.append(r.bytes.begin(), r.bytes.end());
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(disconnect, c.disconnect);
  }
}

}  // namespace
}  // namespace tarnhollow::cli

namespace tarnhollow::terminal {
namespace {

// Builds a token of three parts joined by dots, whose middle part is a base64url JSON object with
// a `jti`.
std::string test_grant() {
  return "eyJhbGciOiJub25lIn0." + base64::encode_url(R"({"jti":"t-1"})") + ".x";
}

bool all_zero(const SecretBytes& b) {
  for (uint8_t c : b.span())
    if (c != 0) return false;
  return true;
}

// Each case fails at a different step of terminal_connect, and whichever it is, the secret of the
// caller's key must be zero afterwards.
TEST(TerminalConnectSteps, FailuresNameTheirStepAndWipeTheKey) {
  terminal_test::AgentPeer agent({});
  ASSERT_TRUE(agent.ready());
  const std::string port = std::to_string(agent.port());
  struct Case {
    std::string address;
    std::string origin;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {"ws://", std::string(kTerminalOrigin), "proxyAddress inválido: "},
      {"ws://127.0.0.1:" + port, "tarnhollow\ndesktop", "Origin inválida: "},
      {"data:text", std::string(kTerminalOrigin), "proxyAddress sem host"},
      {"http://127.0.0.1:" + port, std::string(kTerminalOrigin), "proxyAddress: esquema"},
      {"ws://10.0.0.1:" + port, std::string(kTerminalOrigin), "proxyAddress: ws sem TLS"},
      {"ws://127.0.0.1:1", std::string(kTerminalOrigin), "conectar no gateway: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Every case needs a fresh key, since the one before it has been wiped.
    auto key = new_ephemeral_key();
    ASSERT_TRUE(key);
    auto connection = terminal_connect(*key, c.address, c.origin, SecretString("tok"), test_grant(),
                                       agent.public_key());
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message().rfind(c.error, 0), 0u) << connection.error().message();
    EXPECT_TRUE(all_zero(key->secret));
  }
  // Several cases carry the peer's real port, so this shows that they were refused before a
  // connection was opened.
  EXPECT_FALSE(agent.event("connection", std::chrono::milliseconds(300)));
}

TEST(TerminalConnectSteps, QuietConnectionGivesNoFrameAndClosesCleanly) {
  terminal_test::AgentPeer agent({});
  ASSERT_TRUE(agent.ready());
  auto key = new_ephemeral_key();
  ASSERT_TRUE(key);
  auto connection =
      terminal_connect(*key, "ws://localhost:" + std::to_string(agent.port()) + "/t?x=1",
                       kTerminalOrigin, SecretString("tok"), test_grant(), agent.public_key());
  ASSERT_TRUE(connection) << connection.error().message();
  // The secret is wiped after success as well, so a key serves a single connection.
  EXPECT_TRUE(all_zero(key->secret));
  auto seen = agent.event("connection");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->find("origin")->as_string(), "tarnhollow-desktop://app");
  // The path and query of the address must reach the gateway unchanged.
  EXPECT_EQ(seen->find("url")->as_string(), "/t?x=1");
  // Called without arguments and with nothing to read, it comes back with NoFrame, which is a
  // normal result and not an error.
  auto event = connection->terminal_frame_open();
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(event->kind, TerminalEvent::Kind::NoFrame);

  // A readable descriptor given to the wait ends it long before its time, and is handed back
  // as it was: the byte that woke it is still there, and the next wait works alike.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(pipe_fds[1], "k", 1), 1);
  for (int round = 0; round < 2; ++round) {
    const int wake[] = {pipe_fds[0]};
    // The wait runs on another thread so that the test can put its own limit of 60 seconds on a
    // call allowed to last an hour.
    auto waiting = std::async(std::launch::async, [&] {
      return connection->terminal_frame_open(wake, std::chrono::hours(1));
    });
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the wait did not wake";
    auto woken = waiting.get();
    ASSERT_TRUE(woken) << woken.error().message();
    EXPECT_EQ(woken->kind, TerminalEvent::Kind::NoFrame);
  }
  char byte = 0;
  // The byte is still in the pipe after both rounds, so the wait only watched the descriptor and
  // did not read from it.
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'k');
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  connection->close_terminal();
  // The peer must notice the end of the connection, so closing has to reach the other side and not
  // just free local state.
  auto closed = agent.event("closed");
  ASSERT_TRUE(closed);
}

}  // namespace
}  // namespace tarnhollow::terminal
