/*
 * Launches a shell script in place of the session program and checks both directions of the
 * exchange. The launcher passes plain settings as arguments and sends the window identity, grant
 * and logon as one JSON line on standard input. The script saves what it got, then prints the
 * reply that the test prepared. The first reply line becomes an outcome through reply_outcome,
 * while later lines are read from the output that the launch hands back. The line reader is also
 * tested alone on a memory file, and the terminal launcher with a fake emulator found through
 * PATH.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/session_launch.hpp"
#include "core/state.hpp"
#include "core/terminal_launcher.hpp"

namespace th = tarnhollow;
namespace sl = tarnhollow::session_launch;
namespace fs = std::filesystem;

namespace {

// A stand-in for the session window program: it records its arguments and its first input
// line, then prints the scripted reply lines.
class FakeSession : public ::testing::Test {
 protected:
  // Builds a folder named after the process and the test, so that tests running side by side do
  // not share records.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("th-launch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    program_ = dir_ / "tarnhollow-session";
    std::ofstream f(program_);
    // The script finds its folder from $0, so its records land beside it. printf repeats '[%s]'
    // for each argument, which makes the argument boundaries visible. "${NAME-unset}" tells a
    // variable that is not set from an empty one. The input line is read and saved before the
    // reply is printed, so a test that has the reply can read the records without waiting.
    f << "#!/bin/sh\nD=$(dirname \"$0\")\nprintf '[%s]' \"$@\" > \"$D/args\"\n"
         "printf '%s|%s' \"${DESKTOP_STARTUP_ID-unset}\" \"${TH_LAUNCH_KEEP-unset}\" > \"$D/env\"\n"
         "IFS= read -r line; printf '%s' \"$line\" > \"$D/stdin\"\n"
         "[ -f \"$D/reply\" ] && cat \"$D/reply\"\nexit 0\n";
    // Closed before any launch: text still in the buffer would be missing from the script, and
    // Linux can refuse to run a file that is open for writing.
    f.close();
    fs::permissions(program_, fs::perms::owner_all);
    // The trailing slash of the API address matters: CommandLineAndOpeningAreExact expects the
    // argument without it.
    auto cfg = th::config::new_("http://127.0.0.1:9/api/", "http://localhost:9/realms/r");
    ASSERT_TRUE(cfg);
    config_ = *cfg;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Must be called before the launch, and replaces any earlier reply. The temporary stream is
  // closed at the end of the statement, so the text is complete when the script looks for it.
  void reply(const std::string& text) { std::ofstream(dir_ / "reply") << text; }
  std::string read(const char* name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  th::Result<sl::LaunchedSession> launch(const th::Logon& logon, const th::WindowIdentity& id,
                                         const std::optional<th::identity::Stored>& grant) {
    // The first reply comes after the stand-in has written its records.
    return sl::launch_session_with(program_, config_, "acme", "conn-1", logon, id, grant);
  }

  fs::path dir_, program_;
  th::Config config_;
};

// The domain is left at its default, which the opening line then carries as an empty string.
th::Logon typed(std::string password, bool store) {
  th::Logon::Typed t;
  t.username = "ana";
  t.password = th::SecretString(password);
  t.store = store;
  return th::Logon{t};
}

}  // namespace

TEST_F(FakeSession, CommandLineAndOpeningAreExact) {
  th::identity::Stored grant;
  grant.issuer = "http://localhost:9/realms/r";
  grant.refresh_token = th::SecretString("rt");
  grant.dpop_key = th::SecretString("key");
  // In base64 the bits of 1, 2, 3 regroup as 0, 16, 8, 3, which gives the "AQID" expected below.
  std::vector<uint8_t> icon = {1, 2, 3};
  auto id = th::build_window_identity(th::api::AccessKind::Desktop, "Área \"1\"", &icon);
  reply("{\"logon\":\"ok\"}\n");
  // The password holds a quote, a backslash and a line feed. The last must travel as the two
  // characters \n, because a raw line feed would end the opening line early and the script would
  // record only half of it.
  auto r = launch(typed("a\"b\\c\nd", false), id, grant);
  ASSERT_TRUE(r) << r.error().chain();
  // The logon and the grant must not show up here, since other processes can see a command line.
  // They belong in the opening on standard input.
  EXPECT_EQ(read("args"),
            "[--api-url][http://127.0.0.1:9/api][--issuer][http://localhost:9/realms/r]"
            "[--workspace][acme][--connection][conn-1]");
  // The order of the keys is part of the comparison. A grant without a session is written with
  // "session":null and not left out, unlike the absent values in the next test.
  EXPECT_EQ(
      read("stdin"),
      "{\"kind\":\"rdp\",\"name\":\"Área \\\"1\\\"\",\"icon\":\"AQID\",\"grant\":{\"issuer\":"
      "\"http://localhost:9/realms/r\",\"refresh_token\":\"rt\",\"dpop_key\":\"key\","
      "\"session\":null},\"username\":\"ana\",\"domain\":\"\",\"password\":\"a\\\"b\\\\c\\nd\","
      "\"store\":false}");
}

TEST_F(FakeSession, AbsentValuesAreLeftOut) {
  // With an empty reply the script prints nothing and ends. The launch itself still succeeds; it
  // is reply_outcome that turns the missing line into a failure.
  reply("");
  auto r = launch(th::Logon{th::Logon::Stored{"cred-9"}}, th::WindowIdentity{}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(read("stdin"), "{\"credentialId\":\"cred-9\"}");
  // The icon limit is 131072 bytes, inclusive. One byte more drops the icon but keeps the name, so
  // a large icon does not cost the window its title.
  std::vector<uint8_t> big(131073, 7), limit(131072, 7);
  EXPECT_FALSE(th::build_window_identity(th::api::AccessKind::App, "x", &big).icon);
  EXPECT_TRUE(th::build_window_identity(th::api::AccessKind::App, "x", &limit).icon);
  EXPECT_TRUE(th::build_window_identity(th::api::AccessKind::App, "x", &big).name);
}

// Each launch hands the program a token of its own in place of any the launcher was given,
// and the rest of the launcher's environment unchanged.
TEST_F(FakeSession, EachLaunchHasItsOwnStartupToken) {
  ::setenv("DESKTOP_STARTUP_ID", "launcher-own_TIME5", 1);
  ::setenv("TH_LAUNCH_KEEP", "a=b c", 1);
  reply("{\"logon\":\"ok\"}\n");
  std::vector<std::string> tokens;
  // The script overwrites its env record on each run, so the record is read inside the loop before
  // the next launch.
  for (int i = 0; i < 2; ++i) {
    auto r = launch(typed("pw", false), th::WindowIdentity{}, std::nullopt);
    ASSERT_TRUE(r) << r.error().chain();
    const std::string env = read("env");
    // Splits at the first bar. A bar inside the token would move the cut and make the comparison
    // of the kept variable fail.
    const auto bar = env.find('|');
    ASSERT_NE(bar, std::string::npos) << env;
    EXPECT_EQ(env.substr(bar + 1), "a=b c");
    tokens.push_back(env.substr(0, bar));
  }
  ::unsetenv("DESKTOP_STARTUP_ID");
  ::unsetenv("TH_LAUNCH_KEEP");
  EXPECT_NE(tokens[0], tokens[1]);
  for (const auto& t : tokens) {
    EXPECT_TRUE(t.starts_with("tarnhollow-session-")) << t;
    EXPECT_EQ(t.find_first_of(" \t\n|"), std::string::npos) << t;
  }
}

TEST_F(FakeSession, FirstReplyGivesEveryOutcome) {
  const std::string log_text =
      "A sessão terminou sem conectar. Veja o log em " + th::state::log_file_text() + ".";
  // The variant number is the position in the outcome's std::variant, from 0 for connected to 4
  // for a failed launch. Reordering the alternatives there means renumbering the table.
  struct Case {
    std::string lines;
    size_t variant;
    std::string message;
  };
  // Blank space and a carriage return around the JSON are accepted, and so is a last line without
  // a line feed. The second row shows that a later line does not change the outcome. Values are
  // compared with their letter case, so "OK" fails. Text after the object, a repeated key or no
  // line at all fail too. A failure whose message is empty, null or missing gets the text that
  // points to the log.
  const Case cases[] = {
      {"{\"logon\":\"ok\"}\n", 0, ""},
      {"  {\"logon\":\"credential_rejected\"} \r\n{\"logon\":\"ok\"}\n", 1, ""},
      {"{\"logon\":\"credential_not_found\",\"message\":\"x\"}\n", 2, ""},
      {"{\"logon\":\"credential_required\"}", 3, ""},
      {"{\"logon\":\"error\",\"message\":\"janela falhou\"}\n", 4, "janela falhou"},
      {"{\"logon\":\"error\",\"message\":\"\"}\n", 4, log_text},
      {"{\"logon\":\"OK\"}\n", 4, log_text},
      {"{\"logon\":\"error\",\"message\":null}\n", 4, log_text},
      {"{\"logon\":\"ok\"} x\n", 4, log_text},
      {"{\"logon\":\"ok\",\"logon\":\"ok\"}\n", 4, log_text},
      {"", 4, log_text},
  };
  for (const auto& c : cases) {
    reply(c.lines);
    auto r = launch(typed("p", true), th::WindowIdentity{}, std::nullopt);
    ASSERT_TRUE(r) << c.lines;
    auto outcome = sl::reply_outcome(std::move(r->first_reply));
    EXPECT_EQ(outcome.value.index(), c.variant) << c.lines;
    // Only a failed launch carries a message, so the empty messages of the other rows are not
    // compared with anything.
    if (auto* f = std::get_if<sl::LaunchOutcome::LaunchFailed>(&outcome.value)) {
      EXPECT_EQ(f->message, c.message) << c.lines;
    }
  }
}

TEST_F(FakeSession, CredentialOfOkAndLaterLines) {
  // Three mebibytes are far more than a pipe usually holds (64 KiB), so the reader has to join
  // many pieces to give this line back whole.
  std::string huge(3 * 1024 * 1024, 'm');
  reply(
      "{\"logon\":\"ok\",\"credential\":{\"id\":\"c1\",\"username\":\"ana\"}}\n"
      "{\"logon\":\"error\",\"message\":\"" +
      huge + "\"}\n");
  auto r = launch(typed("p", true), th::WindowIdentity{}, std::nullopt);
  ASSERT_TRUE(r);
  auto outcome = sl::reply_outcome(std::move(r->first_reply));
  auto* ok = std::get_if<sl::LaunchOutcome::Connected>(&outcome.value);
  ASSERT_TRUE(ok && ok->credential);
  EXPECT_EQ(ok->credential->id, "c1");
  // The reply names no domain, which is read as an empty one and not as an error.
  EXPECT_EQ(ok->credential->domain, "");
  // The result has two layers: the outer one tells whether reading worked, the inner one whether
  // there was a line. The end of the output is therefore a success without a line, as checked at
  // the end of this test.
  auto next = r->output.read_line();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(sl::read_reply(**next).message, huge);
  auto end = r->output.read_line();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Children of this process named `comm`, running or ended but not reaped.
static int children_named(const std::string& comm) {
  // Scans /proc, where an ended child keeps its entry until its parent has waited for it. That is
  // what lets a caller notice a zombie.
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    // Only entries made of digits alone are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The name stands in parentheses and may itself hold spaces or a closing parenthesis, so the
    // last one marks its end. A process that vanished since the listing gives an empty text and is
    // skipped below.
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find('(') == std::string::npos) continue;
    std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    // Skips the parenthesis and the space after it. From "42 (bad-session) Z 7 ..." this leaves "Z
    // 7 ...", so the state is Z and the parent is 7.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (name == comm && state != 0 && ppid == ::getpid()) ++n;
  }
  return n;
}

TEST_F(FakeSession, UnreadableFirstLineFailsAndTheProcessIsReaped) {
  // A copy under a name of its own keeps other launches out of the count. The name must also stay
  // within the 15 characters that Linux keeps of a process name; "tarnhollow-session" would be
  // cut.
  fs::path other = dir_ / "bad-session";
  fs::copy_file(program_, other);
  fs::permissions(other, fs::perms::owner_all);
  // The byte 0xff cannot occur in UTF-8. Such a line makes the launch itself fail, whereas valid
  // text that is no proper reply still gives a launch and a failed outcome.
  reply("{\"logon\":\"ok\xff\"}\n");
  auto r = sl::launch_session_with(other, config_, "acme", "conn-1", typed("p", false), {},
                                   std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
  // The stand-in exits at once; it must not stay behind as a zombie of ours.
  int left = 1;
  // Reaping may come a little after the error, so this looks up to 300 times, 10 ms apart, and
  // stops as soon as no child is left.
  for (int i = 0; i < 300 && (left = children_named("bad-session")) != 0; ++i) ::usleep(10000);
  EXPECT_EQ(left, 0);
}

TEST_F(FakeSession, ProgramThatDiesBeforeReadingEndsTheLaunchNotTheLauncher) {
  // The request (with a large icon) does not fit in the pipe; the program is gone before it
  // reads any of it. The launcher's own process must survive the broken pipe.
  fs::path quitter = dir_ / "quitter";
  std::ofstream(quitter) << "#!/bin/sh\nexit 1\n";
  fs::permissions(quitter, fs::perms::owner_all);
  // The largest icon accepted. In base64 it takes 174764 characters, well over the usual 64 KiB of
  // a pipe, so the write cannot finish without a reader.
  std::vector<uint8_t> icon(131072, 7);
  auto id = th::build_window_identity(th::api::AccessKind::App, "x", &icon);
  auto r = sl::launch_session_with(quitter, config_, "acme", "conn-1", typed("p", false), id,
                                   std::nullopt);
  // Writing to a pipe that nobody reads raises SIGPIPE, which by default ends the writing process.
  // The launch has to outlive that and report success; the output that ends without a reply then
  // counts as the failure.
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(std::holds_alternative<sl::LaunchOutcome::LaunchFailed>(
      sl::reply_outcome(std::move(r->first_reply)).value));
}

TEST_F(FakeSession, RefusalsStartNothing) {
  auto bad = sl::launch_session_with(program_, config_, "acme corp", "c", typed("p", false), {},
                                     std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Workspace inválido: \"acme corp\".");
  auto bad_id = sl::launch_session_with(program_, config_, "acme", "c&d", typed("p", false), {},
                                        std::nullopt);
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message(), "Conexão inválida: \"c&d\".");
  // Both refused calls named the real script, whose first act is to write this file. Its absence
  // shows that the ids were checked before anything was started.
  EXPECT_FALSE(fs::exists(dir_ / "args"));

  // The ids are valid here, so the call gets as far as the program, and the error names the path
  // that could not be opened.
  auto missing = sl::launch_session_with(dir_ / "nope" / "tarnhollow-session", config_, "acme", "c",
                                         typed("p", false), {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "não foi possível abrir " + (dir_ / "nope" / "tarnhollow-session").string());
  auto relative = sl::launch_session_with("tarnhollow-session", config_, "acme", "c",
                                          typed("p", false), {}, std::nullopt);
  ASSERT_FALSE(relative);
}

// A program that writes on without a line feed is cut off at the bound; lines before it and
// a line just under it come through.
TEST(OutputReader, LinesAndTheBound) {
  // The bound counts the line feed: max - 1 letters plus the line feed make a line of exactly max
  // bytes, which is still accepted. The final run of letters passes the bound by 20000 without a
  // line feed and has to fail. It stands last because nothing after it could be told apart.
  const size_t max = tarnhollow::session_launch::OutputReader::kMaxLine;
  const std::string near(max - 1, 'a');
  const std::string text = "one\n" + near + "\n" + std::string(max + 20000, 'b');
  // A memory file holds the whole text at once, so no second process is needed to feed the reader
  // as with a pipe.
  int fd = ::memfd_create("output", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The write left the file position at the end, and without this the reader would see an empty
  // output.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  tarnhollow::session_launch::OutputReader reader(fd);
  auto first = reader.read_line();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "one\n");
  auto second = reader.read_line();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->size(), max);
  auto endless = reader.read_line();
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "linha de resposta longa demais");
}

TEST(TerminalLauncher, ChecksIdsThenRunsConnectInAConsole) {
  // The arguments are separate strings and not a shell command, so a program path with a space
  // needs no quoting.
  EXPECT_EQ(
      th::terminal_command_args("/opt/a b/tarnhollow", "t1", "acme"),
      (std::vector<std::string>{"/opt/a b/tarnhollow", "connect", "t1", "--workspace", "acme"}));
  auto bad = th::open_terminal("t 1", "acme");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Conexão inválida: \"t 1\".");
  auto bad_ws = th::open_terminal("t1", "a&b");
  ASSERT_FALSE(bad_ws);
  EXPECT_EQ(bad_ws.error().message(), "Workspace inválido: \"a&b\".");

  fs::path dir = fs::temp_directory_path() / ("th-term-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The fake emulator writes its record under a temporary name and then renames it. The wait
    // below only looks for the final name, so it cannot find a record that is half written.
    std::ofstream f(dir / "x-terminal-emulator");
    f << "#!/bin/sh\n{ printf '[%s]' \"$@\"; printf '<%s>' \"$LANGUAGE\"; } > '"
      << (dir / "args").string() << ".tmp'\nmv '" << (dir / "args").string() << ".tmp' '"
      << (dir / "args").string() << "'\n";
  }
  fs::permissions(dir / "x-terminal-emulator", fs::perms::owner_all);
  std::string old_path = getenv("PATH");
  // Without a terminal emulator the failure names what is missing.
  fs::create_directories(dir / "empty");
  // PATH holds only the empty folder, so an emulator installed on the machine is not found either.
  setenv("PATH", (dir / "empty").c_str(), 1);
  auto missing = th::open_terminal("t1", "acme");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "nenhum emulador de terminal instalado (x-terminal-emulator não está no PATH)");
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  auto exe = th::platform::sibling_exe_path("tarnhollow");
  // The console is titled with the access's name and runs in the window's language.
  const struct {
    // An empty title leaves out -T altogether. A title such as "-x" follows -T as its value, so it
    // is not taken for an option.
    std::string title;
    // En and Pt set LANGUAGE for the console, while System leaves it as this process has it. That
    // is why the first row takes its expected value from the environment.
    th::Language language;
    std::string args;
  } cases[] = {
      {"", th::Language::System,
       "[-e][" + exe->string() + "][connect][t1][--workspace][acme]<" +
           std::string(getenv("LANGUAGE") ? getenv("LANGUAGE") : "") + ">"},
      {"Shell de produção", th::Language::En,
       "[-T][Shell de produção][-e][" + exe->string() + "][connect][t1][--workspace][acme]<en>"},
      {"-x", th::Language::Pt,
       "[-T][-x][-e][" + exe->string() + "][connect][t1][--workspace][acme]<pt>"},
  };
  for (const auto& c : cases) {
    // Without this the wait would find the record of the previous case at once and compare that.
    fs::remove(dir / "args");
    // The fake folder comes first so that it hides an installed emulator. The old PATH stays
    // behind it because the script itself needs mv.
    setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    auto ok = th::open_terminal("t1", "acme", c.title, c.language);
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(ok) << ok.error().chain();
    // open_terminal does not wait for the console to do its work, so the record is awaited for up
    // to 500 steps of 10 ms, about five seconds.
    for (int i = 0; i < 500 && !fs::exists(dir / "args"); ++i) ::usleep(10000);
    std::ifstream in(dir / "args");
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, c.args);
  }
  fs::remove_all(dir);
}
