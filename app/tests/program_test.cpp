// The real program, installed with the stand-in library in a folder of its own: start-up checks,
// the smoke run, the single instance and the link hand-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/tests/fixture.hpp"

namespace tarnhollow::app::test {
namespace {

namespace fs = std::filesystem;
namespace st = catalog::status;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a comparison against expected text
// fails instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, and root can be set only
    // after it succeeds.
    std::string base = (fs::temp_directory_path() / "tarnhollow-app-program.XXXXXX").string();
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    root = base;
    // Only the parent of data() is made here. A test that puts something in data() before a start
    // has to create it first.
    for (const char* d : {"bin", "data", "script"}) fs::create_directories(root / d);
    fs::copy_file(TARNHOLLOW_APP_PROGRAM, root / "bin/tarnhollow-app");
    fs::copy_file(TARNHOLLOW_STANDIN_LIBRARY, root / "bin/libtarnhollow_catalog_ffi.so");
    fs::copy_file(fs::path(TARNHOLLOW_APP_PROGRAM).parent_path() / "tarnhollow.png",
                  root / "bin/tarnhollow.png");
  }
  void TearDown() override {
    // The children must be gone before the folder is removed, because they may still be writing
    // into it.
    for (auto& p : running) {
      p->kill();
      p->waitForFinished(10000);
    }
    fs::remove_all(root);
  }

  // Starts the program and returns without waiting for its end. The caller owns the process:
  // destroying the QProcess kills it, so one that must stay up belongs in running.
  std::unique_ptr<QProcess> start(QStringList args, QStringList extra_env = {}) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
    env.insert("TARNHOLLOW_STANDIN_DIR", QString::fromStdString((root / "script").string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Applied last, so a test can replace the defaults above, such as the offscreen platform. The
    // split is at the first '=' only: "DISPLAY=" sets an empty value and does not remove the
    // variable.
    for (const QString& kv : extra_env) env.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p->setProcessEnvironment(env);
    p->start(QString::fromStdString((root / "bin/tarnhollow-app").string()), args);
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
  }
  // Runs to the end; returns the exit code.
  int run(QStringList args, QStringList extra_env = {}) {
    auto p = start(args, extra_env);
    EXPECT_TRUE(p->waitForFinished(60000));
    // Both strings are replaced by every run, so they describe the latest one only.
    out = p->readAllStandardOutput().toStdString();
    err = p->readAllStandardError().toStdString();
    // A process ended by a signal gives -1. Tests that expect exactly 1 therefore reject a crash,
    // while those that expect anything but 0 accept it.
    return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
  }
  std::vector<std::string> log() {
    std::vector<std::string> lines;
    std::ifstream in(root / "script/log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool log_has_prefix(const std::string& prefix) {
    for (const auto& l : log())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  // The program's own folder below XDG_DATA_HOME, where the tests look for its smoke, crash and
  // hand-off files.
  fs::path data() { return root / "data/tarnhollow"; }

  fs::path root;
  std::string out, err;
  // Programs that stay up while a test starts others; TearDown ends them even when an assertion
  // stops the test early.
  std::vector<std::unique_ptr<QProcess>> running;
};

TEST_F(ProgramTest, SmokeRunReportsReadyWithTheAccessCount) {
  // The counts add up to the number expected in the output: 2 + 0 + 5 = 7.
  write_script(root / "script", {snapshot(st::Loading{}), ready({2, 0, 5})});
  EXPECT_EQ(run({"--smoke"}), 0) << err;
  EXPECT_THAT(out, ::testing::MatchesRegex("ready [0-9]+ ms 7 acessos\n"));
  EXPECT_EQ(read_file(data() / "smoke.txt"), out);
  // A smoke run applies no update and takes no lock.
  EXPECT_FALSE(log_has_prefix("apply_pending_update"));
}

TEST_F(ProgramTest, SmokeRunFailsSignedOutOrOnError) {
  write_script(root / "script", {snapshot(st::Loading{}), snapshot(st::LoggedOut{})});
  EXPECT_EQ(run({"--smoke"}), 1);
  EXPECT_EQ(out, "sem login\n");
  write_script(root / "script", {snapshot(st::Error{"serviço indisponível"})});
  EXPECT_EQ(run({"--smoke", "tarnhollow://connect/w/a"}), 1);
  EXPECT_EQ(out, "erro: serviço indisponível\n");
  // The file gathers the lines of both runs, while out holds only the second.
  EXPECT_EQ(read_file(data() / "smoke.txt"), "sem login\nerro: serviço indisponível\n");
}

TEST_F(ProgramTest, WrongChecksumFailsBeforeAnyWindow) {
  EXPECT_NE(run({}, {"TARNHOLLOW_STANDIN_BAD_CHECKSUM=func_t"}), 0);
  EXPECT_THAT(err, HasSubstr("tarnhollow_catalog_ffi_checksum_func_t expected 3696"));
  // Neither call may reach the library once a checksum differs, so the check has to come before
  // both.
  EXPECT_FALSE(log_has_prefix("new"));
  EXPECT_FALSE(log_has_prefix("apply_pending_update"));
  EXPECT_FALSE(fs::exists(data() / "crash.txt"));
}

TEST_F(ProgramTest, MissingLibraryFailsBeforeAnyWindow) {
  // This removes the test's own copy; SetUp installs a new one for the next test.
  fs::remove(root / "bin/libtarnhollow_catalog_ffi.so");
  EXPECT_NE(run({}), 0);
  EXPECT_THAT(err, HasSubstr("libtarnhollow_catalog_ffi.so"));
}

TEST_F(ProgramTest, FailureWhileDrawingIsLoggedOnceAndEndsTheProcess) {
  write_script(root / "script", {snapshot(st::LoggedOut{})});
  EXPECT_NE(run({}, {"TARNHOLLOW_STANDIN_T_FAIL=1"}), 0);
  std::string crash = read_file(data() / "crash.txt");
  // MatchesRegex must match the whole file and [^\n]* cannot cross a line end, so a second entry
  // for the same failure would not match.
  EXPECT_THAT(crash, ::testing::MatchesRegex(
                         "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{7}"
                         "[+-][0-9]{2}:[0-9]{2} [^\n]*PanicException: texts unavailable\n"));
  // A second failure appends; the log is never truncated.
  EXPECT_NE(run({}, {"TARNHOLLOW_STANDIN_T_FAIL=1"}), 0);
  // The first entry must still be there byte for byte at the start, and the file must have grown.
  EXPECT_EQ(read_file(data() / "crash.txt").substr(0, crash.size()), crash);
  EXPECT_GT(read_file(data() / "crash.txt").size(), crash.size());
}

TEST_F(ProgramTest, FatalSignalLeavesACrashEntry) {
  struct Case {
    int sig;
    const char* entry;  // after the time
  };
  const Case cases[] = {{SIGSEGV, " fatal signal SIGSEGV \\(11\\), tarnhollow-app [0-9.]+\n"},
                        {SIGABRT, " fatal signal SIGABRT \\(6\\), tarnhollow-app [0-9.]+\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    // The log is appended to and the pattern below covers the whole file, so the entry of the
    // previous case has to go first.
    fs::remove(data() / "crash.txt");
    write_script(root / "script", {snapshot(st::LoggedOut{})});
    auto p = start({}, {"TARNHOLLOW_SMOKE_TRACE=1"});
    // Up to the window, so the handler is in place.
    p->setReadChannel(QProcess::StandardError);
    std::string seen;
    QDeadlineTimer deadline(60000);
    // The text can arrive split over several reads, so it is searched for in all that has been
    // gathered. The loop also ends at the deadline or when the program exits early.
    while (seen.find("window shown") == std::string::npos && !deadline.hasExpired() &&
           p->state() == QProcess::Running) {
      // Waits at most a second at a time, so the deadline and the process state are looked at
      // again even when nothing is written.
      p->waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
      seen += p->readAllStandardError().toStdString();
    }
    ASSERT_NE(seen.find("window shown"), std::string::npos) << seen;
    ASSERT_EQ(::kill(pid_t(p->processId()), c.sig), 0);
    ASSERT_TRUE(p->waitForFinished(60000));
    // Ended by the signal, or by a sanitizer's report of it.
    EXPECT_TRUE(p->exitStatus() == QProcess::CrashExit || p->exitCode() != 0);
    EXPECT_THAT(read_file(data() / "crash.txt"),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\."
                                        "[0-9]{7}[+-][0-9]{2}:[0-9]{2}" +
                                        std::string(c.entry)));
  }
}

TEST_F(ProgramTest, StartsThatCannotOpenAWindowEndWithTheirReasonAndOne) {
  // No display for the desktop's platform: a clear line, not a crash inside the toolkit.
  for (const char* platform : {"QT_QPA_PLATFORM=xcb", "QT_QPA_PLATFORM="}) {
    SCOPED_TRACE(platform);
    // The empty values hide any display inherited from the environment of the tests, and the
    // platform given here overrides the offscreen one from start().
    EXPECT_EQ(run({}, {platform, "DISPLAY=", "WAYLAND_DISPLAY="}), 1);
    EXPECT_THAT(err, HasSubstr("DISPLAY"));
    EXPECT_FALSE(log_has_prefix("new"));
  }
  // A data folder that is a symbolic link is refused, with the reason and no abort.
  fs::create_directories(root / "elsewhere");
  // Making the link fails if data() already exists, so this relies on the refused starts above not
  // having created it.
  fs::create_directory_symlink(root / "elsewhere", data());
  for (const QStringList& args : {QStringList{}, QStringList{"--smoke"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    EXPECT_EQ(run(args), 1);
    EXPECT_THAT(err, HasSubstr("link simbólico"));
    EXPECT_FALSE(log_has_prefix("new"));
  }
  // The lock must not have been created through the link either.
  EXPECT_FALSE(fs::exists(root / "elsewhere/tarnhollow-catalog-singleinstance.lock"));
}

TEST_F(ProgramTest, PendingUpdateAtStartExitsWithoutAWindow) {
  EXPECT_EQ(run({}, {"TARNHOLLOW_STANDIN_UPDATE=1"}), 0);
  EXPECT_TRUE(log_has_prefix("apply_pending_update"));
  EXPECT_FALSE(log_has_prefix("new"));
}

TEST_F(ProgramTest, SecondStartHandsItsLinkToTheFirst) {
  const std::string link = "tarnhollow://connect/demo/srv-01";
  write_script(root / "script", {snapshot(st::LoggedOut{})});
  running.push_back(start({}));
  // The first program must be up before the second starts, or either of them could become the
  // first instance.
  ASSERT_TRUE(wait_until([&] { return log_has_prefix("new"); })) << read_file(root / "script/log");

  // The switch is passed over and only the first link counts: the list checked at the end has no
  // entry for the second.
  EXPECT_EQ(run({"--verbose", QString::fromStdString(link), "tarnhollow://connect/x/y"}), 0);
  ASSERT_TRUE(wait_until([&] { return log_has_prefix("action "); }));
  // The first instance removes the file once it has taken the hand-off. Waiting for that keeps the
  // next hand-off from overlapping this one.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(data() / "redirect-link.txt"); }));

  // Without a link the first window only comes forward.
  EXPECT_EQ(run({}), 0);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(data() / "redirect-link.txt"); }));
  // The first instance is still the only one: a third start hands over again.
  EXPECT_EQ(run({}), 0);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(data() / "redirect-link.txt"); }));
  // Comparing the whole list also shows that the two starts without a link added no action.
  EXPECT_EQ(actions_in(root / "script/log"),
            std::vector<catalog::Action>{catalog::action::LinkOpened{link}});
}

TEST_F(ProgramTest, HandOffFileLeftFromBeforeTheStartWaitsForTheNextHandOff) {
  // A link left behind by an earlier instance opens nothing at start...
  fs::create_directories(data());
  std::ofstream(data() / "redirect-link.txt") << "tarnhollow://connect/demo/stale";
  write_script(root / "script", {snapshot(st::LoggedOut{})});
  running.push_back(start({}));
  ASSERT_TRUE(wait_until([&] { return log_has_prefix("new "); }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(data() / "redirect-link.txt"));
  // ...and the next start's hand-off replaces it: only the new link is opened.
  const std::string link = "tarnhollow://connect/demo/fresh";
  EXPECT_EQ(run({QString::fromStdString(link)}), 0);
  ASSERT_TRUE(wait_until([&] { return log_has_prefix("action "); }, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(data() / "redirect-link.txt"); },
                         std::chrono::seconds(30)));
  // A single entry proves that the stale link was not opened, neither at the start nor together
  // with the new one.
  EXPECT_EQ(actions_in(root / "script/log"),
            std::vector<catalog::Action>{catalog::action::LinkOpened{link}});
}

TEST_F(ProgramTest, StartLinkGoesToTheCatalogConstructor) {
  running.push_back(
      start({"-smoke", "--SMOKE", "tarnhollow://connect/a/b", "tarnhollow://connect/c/d"}));
  ASSERT_TRUE(wait_until([&] { return log_has_prefix("new "); }));
  // Not a smoke run (those switches differ), and the first link is the one: option tag 1,
  // then the string with its length.
  EXPECT_TRUE(log_has_prefix("apply_pending_update"));
  std::string hex;
  // Two hex digits a byte, as in the log: 't' becomes 74. The link has 24 characters, hence the
  // length 00000018 after the tag 01 in the text sought below.
  for (unsigned char c : std::string("tarnhollow://connect/a/b")) hex += fmt::format("{:02x}", c);
  bool found = false;
  for (const auto& l : log())
    if (l.starts_with("new ") && l.ends_with(" 0100000018" + hex)) found = true;
  EXPECT_TRUE(found);
  // The constructor already received the link, so it must not arrive a second time as an action.
  EXPECT_TRUE(actions_in(root / "script/log").empty());
}

}  // namespace
}  // namespace tarnhollow::app::test

namespace tarnhollow::app::test {
namespace {

// On a real X display with a window manager: the second start brings the first window back.
class DesktopTest : public ProgramTest {
 protected:
  void SetUp() override {
    const char* display = std::getenv("TARNHOLLOW_TEST_DISPLAY");
    // The skip leaves SetUp before any folder or process exists, but TearDown still runs; it tells
    // this case by the empty display member.
    if (!display || !*display) GTEST_SKIP() << "no test display (scripts/test provides one)";
    this->display = display;
    ProgramTest::SetUp();
    wm = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", this->display);
    wm->setProcessEnvironment(env);
    wm->start("openbox", {"--sm-disable"});
    ASSERT_TRUE(wm->waitForStarted(10000));
    // The window manager owns the screen once it publishes its check window.
    ASSERT_TRUE(wait_until([&] {
      return tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
    }));
  }
  void TearDown() override {
    // Null when SetUp was skipped.
    if (wm) {
      wm->kill();
      wm->waitForFinished(10000);
    }
    if (!display.isEmpty()) ProgramTest::TearDown();
  }
  // Runs a tool on the test display and returns its trimmed standard output. A tool that fails to
  // start gives an empty string, which the polling callers treat as "not yet".
  QString tool(const QString& program, const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }
  // Passed as extra_env, these replace the offscreen platform that start() sets.
  QStringList x_env() { return {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display}; }

  QString display;
  std::unique_ptr<QProcess> wm;
};

TEST_F(DesktopTest, SecondStartWithoutLinkRaisesTheWindow) {
  write_script(root / "script", {snapshot(st::LoggedOut{})});
  running.push_back(start({}, x_env()));
  QString id;
  ASSERT_TRUE(wait_until(
      [&] {
        id = tool("xdotool", {"search", "--onlyvisible", "--name", "^Tarn Hollow$"});
        // Exactly one window must match: several ids would come on separate lines, and such a text
        // could not be passed on as one id.
        return !id.isEmpty() && !id.contains('\n');
      },
      std::chrono::seconds(30)));
  // The window manager has the program's icon for the window.
  EXPECT_THAT(tool("xprop", {"-id", id, "-len", "8", "_NET_WM_ICON"}).toStdString(),
              HasSubstr("Icon (256 x 256)"));
  // The window opens at its size and draws the signed-out screen.
  tool("import", {"-window", id, QString::fromStdString((root / "first.png").string())});
  EXPECT_TRUE(fs::exists(root / "first.png"));

  tool("xdotool", {"windowminimize", "--sync", id});
  // The hidden state has to be seen first; otherwise the check after the second start could pass
  // on a window that was never minimized.
  ASSERT_TRUE(wait_until([&] {
    return tool("xprop", {"-id", id, "_NET_WM_STATE"}).contains("_NET_WM_STATE_HIDDEN");
  }));

  EXPECT_EQ(run({}, x_env()), 0);
  EXPECT_TRUE(wait_until([&] {
    // Being visible is not enough: the window must also be the active one. Both ids come from
    // xdotool in the same decimal form, so they compare as text.
    return !tool("xprop", {"-id", id, "_NET_WM_STATE"}).contains("_NET_WM_STATE_HIDDEN") &&
           tool("xdotool", {"getactivewindow"}) == id;
  }));
  EXPECT_TRUE(actions_in(root / "script/log").empty());
  // This picture goes outside root, so it is still there after TearDown has removed the test's
  // folder.
  QDir().mkpath(TARNHOLLOW_TEST_OUTPUT);
  tool("import", {"-window", id, QString(TARNHOLLOW_TEST_OUTPUT) + "/raised.png"});
}

}  // namespace
}  // namespace tarnhollow::app::test
