/*
 * Checks how the local state, which is the chosen workspace, the recent ones and the preferences,
 * is read from and written to state.json. The tests use a temporary data folder set through
 * XDG_DATA_HOME and compare the exact text of the file. The log is a second output to check:
 * damaged files must leave one warning, while odd but valid JSON leaves none. Workspace and
 * preferences share a file, so each save has to keep the other part, even with two processes
 * writing at once. The last tests cover a lock that stays held, and the permissions and links of
 * the data folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "core/state.hpp"
#include "platform/file_lock.hpp"
#include "platform/tests/self_exec.hpp"

namespace th = tarnhollow;
namespace state = th::state;
namespace fs = std::filesystem;
using th::Language;
using th::Theme;
using th::View;

namespace {

// A file that does not exist reads as empty text, the same as an empty file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class State : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("th-state-" + std::to_string(::getpid()));
    // A process id can come round again, so remains of an earlier run under the same number are
    // cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    // The log lies beside the data folder and not in it, so opening it does not create the folder
    // whose creation NoFileGivesTheDefaults checks.
    th::log::init(root_ / "test.log");
  }
  // XDG_DATA_HOME is left set. The next SetUp sets it again, which also undoes the change made by
  // LogFileTextAndMissingDataFolder.
  void TearDown() override {
    th::log::shutdown();
    fs::remove_all(root_);
  }
  fs::path file() const { return root_ / "tarnhollow" / "state.json"; }
  // Creates the folder first, since a test may write the file before any state function has made
  // it.
  void write_file(const std::string& text) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(th::atomic_file::write(file(), text));
  }
  std::string log() const { return read_text(root_ / "test.log"); }

  fs::path root_;
};

}  // namespace

TEST_F(State, NoFileGivesTheDefaults) {
  auto prefs = state::load_preferences();
  ASSERT_TRUE(prefs);
  EXPECT_EQ(*prefs, state::Preferences{});
  EXPECT_EQ(prefs->theme, Theme::System);
  EXPECT_EQ(prefs->language, Language::System);
  EXPECT_FALSE(prefs->retina_default);
  EXPECT_EQ(prefs->view, View::Grid);
  // Having no workspace is a success with an empty value; an error is kept for a data folder that
  // cannot be used.
  EXPECT_EQ(state::load_workspace().value(), std::nullopt);
  EXPECT_TRUE(state::read_state_part().value().empty());
  EXPECT_FALSE(fs::exists(file()));  // reading creates no file
  EXPECT_EQ(log(), "");
  // Reading creates no state file but does create the folder, and only its owner may enter it. The
  // mask drops the file type bits, which stat reports in the same field.
  struct stat st {};
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(State, SelectionsAndPreferenceSavesWriteTheExactText) {
  // Each selection goes to the front, so the order here comes back reversed in recent_workspaces.
  for (const char* alias : {"gamma", "beta", "acme"}) ASSERT_TRUE(state::select_workspace(alias));
  EXPECT_EQ(read_text(file()),
            R"({"workspace":"acme","preferences":{"theme":"system","language":"system",)"
            R"("retina_default":false,"view":"grid","collapsed_sections":[]},)"
            R"("recent_workspaces":["acme","beta","gamma"]})");

  ASSERT_TRUE(state::select_workspace("beta"));  // the second entry moves to the front
  EXPECT_EQ(state::read_state_part().value(), (std::vector<std::string>{"beta", "acme", "gamma"}));

  state::Preferences p;
  p.theme = Theme::Dark;
  p.language = Language::En;
  p.retina_default = true;
  p.view = View::List;
  p.collapsed_sections = {"favorites", "q\"b\\s\x01\n\té/"};
  ASSERT_TRUE(state::save_preferences(p));
  EXPECT_EQ(read_text(file()),
            R"({"workspace":"beta","preferences":{"theme":"dark","language":"en",)"
            R"("retina_default":true,"view":"list","collapsed_sections":["favorites",)"
            R"("q\"b\\s\u0001\n\té/"]},"recent_workspaces":["beta","acme","gamma"]})");

  ASSERT_TRUE(state::select_workspace("delta"));  // a new alias pushes the oldest out
  p.theme = Theme::Light;
  p.language = Language::Pt;
  p.collapsed_sections.clear();
  // This save must keep the workspace and the recent list chosen just before, although the caller
  // passes preferences only.
  ASSERT_TRUE(state::save_preferences(p));
  EXPECT_EQ(read_text(file()),
            R"({"workspace":"delta","preferences":{"theme":"light","language":"pt",)"
            R"("retina_default":true,"view":"list","collapsed_sections":[]},)"
            R"("recent_workspaces":["delta","beta","acme"]})");
  EXPECT_EQ(state::load_preferences().value(), p);
  EXPECT_EQ(log(), "");
}

TEST_F(State, LenientReading) {
  // Each field is judged alone: a value of the wrong type or an unknown word gives that field its
  // default and leaves the others. So "Dark" is refused for its capital and "true" for being a
  // string, while the language beside them is still read. A list with one wrong element is dropped
  // as a whole. When a key is repeated, the last value counts.
  struct Case {
    const char* text;
    std::optional<std::string> workspace;
    std::vector<std::string> recent;
    state::Preferences prefs;
  };
  state::Preferences dflt;
  state::Preferences en = dflt;
  en.language = Language::En;
  state::Preferences full;
  full.theme = Theme::Light;
  full.language = Language::Pt;
  full.retina_default = true;
  full.view = View::List;
  full.collapsed_sections = {"a", "b"};
  // Reading puts the workspace at the front of the recent list only when it is missing there, and
  // then cuts the list to three: acme with beta, gamma, delta gives acme, beta, gamma. When it is
  // listed already, or no workspace is set, the list stays as found, even with five entries or
  // repeated ones. An empty name counts as a workspace and is inserted too.
  const Case cases[] = {
      {R"({"workspace":"acme","recent_workspaces":["beta","gamma","delta"]})",
       "acme",
       {"acme", "beta", "gamma"},
       dflt},
      {R"({"workspace":"acme","recent_workspaces":["a","b","acme","c","d"]})",
       "acme",
       {"a", "b", "acme", "c", "d"},
       dflt},
      {R"({"recent_workspaces":["a","a","b","c","d"]})",
       std::nullopt,
       {"a", "a", "b", "c", "d"},
       dflt},
      {R"({"workspace":"x","recent_workspaces":["a",1,"b"]})", "x", {"x"}, dflt},
      {R"({"workspace":5,"recent_workspaces":["a"]})", std::nullopt, {"a"}, dflt},
      {R"({"workspace":"","recent_workspaces":"a"})", "", {""}, dflt},
      {R"({"workspace":null})", std::nullopt, {}, dflt},
      {R"({"Workspace":"acme"})", std::nullopt, {}, dflt},
      {R"({"workspace":"a","workspace":"b"})", "b", {"b"}, dflt},
      {R"({"preferences":{"theme":"Dark","language":"en","retina_default":"true"}})",
       std::nullopt,
       {},
       en},
      {R"({"preferences":{"language":"system"}})", std::nullopt, {}, dflt},
      {R"({"preferences":{"language":"fr","view":"List","theme":3}})", std::nullopt, {}, dflt},
      {R"({"preferences":["dark"]})", std::nullopt, {}, dflt},
      {R"({"preferences":{"collapsed_sections":["a",null]}})", std::nullopt, {}, dflt},
      {R"({"preferences":{"theme":"light","language":"pt","retina_default":true,"view":"list",)"
       R"("collapsed_sections":["a","b"],"extra":1}})",
       std::nullopt,
       {},
       full},
      {"[1,2]", std::nullopt, {}, dflt},
      {"\"text\"", std::nullopt, {}, dflt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(c.text);
    auto s = state::load_state(file());
    EXPECT_EQ(s.workspace, c.workspace);
    EXPECT_EQ(s.recent_workspaces, c.recent);
    EXPECT_EQ(s.preferences, c.prefs);
  }
  EXPECT_EQ(log(), "");  // JSON of the wrong shape is no reason to warn
}

TEST_F(State, DamagedFilesFallBackWithOneWarning) {
  // An empty file, an object that breaks off, text after the object and a byte that is not UTF-8.
  for (const char* text : {"", "{\"workspace\":", "{\"workspace\":\"a\"} x", "\xff"}) {
    SCOPED_TRACE(text);
    write_file(text);
    // The log grows over all the cases, so the part added by this one read is what follows the
    // earlier length.
    std::string before = log();
    EXPECT_EQ(state::load_state(file()), state::AppState{});
    std::string added = log().substr(before.size());
    // One line feed means one log line, so neither a second warning nor a line break inside the
    // message gets through.
    EXPECT_EQ(count(added, "\n"), 1u);
    EXPECT_EQ(count(added, " WARN tarnhollow_core::state: estado local inválido (" +
                               file().string() + "), usando o padrão: "),
              1u);
    EXPECT_NE(added.find(" at line "), std::string::npos);
  }

  // A file that cannot be read at all.
  fs::remove(file());
  // A folder in the file's place cannot be read as a file even by root, whereas removed permission
  // bits would not stop root. It gets its own warning text, "ilegível" and not "inválido".
  fs::create_directory(file());
  std::string before = log();
  EXPECT_EQ(state::load_state(file()), state::AppState{});
  std::string added = log().substr(before.size());
  EXPECT_EQ(count(added, "\n"), 1u);
  EXPECT_EQ(count(added, " WARN tarnhollow_core::state: estado local ilegível (" + file().string() +
                             "), usando o padrão: "),
            1u);
}

TEST_F(State, SavingDropsUnknownKeysAndKeepsTheRest) {
  // The recent list lacks "a", so loading inserts it, and the save then writes it out. The unknown
  // keys at both levels are not carried over.
  write_file(R"({"extra":{"x":1},"recent_workspaces":["b","c"],"workspace":"a",)"
             R"("preferences":{"theme":"dark","unknown":true}})");
  // The preferences are replaced as a block and not merged: the theme is left at its default here,
  // so the stored "dark" becomes "system".
  state::Preferences p;
  p.view = View::List;
  ASSERT_TRUE(state::save_preferences(p));
  // The front insertion made while reading is kept.
  EXPECT_EQ(read_text(file()),
            R"({"workspace":"a","preferences":{"theme":"system","language":"system",)"
            R"("retina_default":false,"view":"list","collapsed_sections":[]},)"
            R"("recent_workspaces":["a","b","c"]})");
}

TEST_F(State, LogFileTextAndMissingDataFolder) {
  std::string text = state::log_file_text();
  EXPECT_EQ(text, (root_ / "tarnhollow" / "tarnhollow.log").string());

  // A data folder that cannot be created.
  ::setenv("XDG_DATA_HOME", "/proc/th-no-such-folder", 1);
  // Without a data folder the text falls back to the bare file name, so a message that mentions
  // the log can still be built.
  EXPECT_EQ(state::log_file_text(), "tarnhollow.log");
  // Folders cannot be created under /proc, not even by root, so this fails on any account.
  auto dir = state::data_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "não foi possível criar /proc/th-no-such-folder/tarnhollow");
  // All five operations need the data folder, and each has to pass on its error unchanged and not
  // fall back to defaults.
  for (auto err :
       {state::load_preferences().error().message(), state::load_workspace().error().message(),
        state::read_state_part().error().message(), state::select_workspace("a").error().message(),
        state::save_preferences({}).error().message()})
    EXPECT_EQ(err, dir.error().message());
}

// The DISABLED_ prefix keeps this out of normal runs. It is a plain TEST and not a State test,
// because that fixture would point XDG_DATA_HOME at a folder named after the child's own process
// id, and the two writers would not share a file.
TEST(StateChild, DISABLED_SaveLoop) {
  // Run by TwoProcessesSavingNeverLoseOrDamage: "w" selects workspaces, "p" saves preferences.
  std::string role = std::getenv("TH_STATE_ROLE");
  for (int i = 0; i < 60; ++i) {
    if (role == "w") {
      ASSERT_TRUE(state::select_workspace("ws" + std::to_string(i)));
    } else {
      state::Preferences p;
      // Odd rounds save Dark. The last round is 59, so Dark is what the parent expects at the end.
      p.theme = i % 2 ? Theme::Dark : Theme::Light;
      p.collapsed_sections = {"s" + std::to_string(i)};
      ASSERT_TRUE(state::save_preferences(p));
    }
  }
}

TEST_F(State, TwoProcessesSavingNeverLoseOrDamage) {
  pid_t w = th::test::spawn_self("StateChild.DISABLED_SaveLoop", {{"TH_STATE_ROLE", "w"}});
  pid_t p = th::test::spawn_self("StateChild.DISABLED_SaveLoop", {{"TH_STATE_ROLE", "p"}});
  bool w_done = false, p_done = false, w_ok = false, p_ok = false;
  // While both children write, the parent keeps loading the file. A read that met a half-written
  // file would log a warning, and the count below would find it.
  while (!(w_done && p_done)) {
    (void)state::load_state(file());
    if (!w_done) w_done = th::test::poll_self(w, w_ok);
    if (!p_done) p_done = th::test::poll_self(p, p_ok);
  }
  EXPECT_TRUE(w_ok);
  EXPECT_TRUE(p_ok);
  EXPECT_EQ(count(log(), "WARN"), 0u) << log();  // every read met a whole file
  // Neither writer wrote over the other's last change.
  auto s = state::load_state(file());
  // Each writer's last round is 59. Had one of them saved from a copy read before the other's last
  // save, the workspace or the preferences would hold an older number here. The recent list keeps
  // the last three selections, newest first.
  EXPECT_EQ(s.workspace, "ws59");
  EXPECT_EQ(s.recent_workspaces, (std::vector<std::string>{"ws59", "ws58", "ws57"}));
  EXPECT_EQ(s.preferences.collapsed_sections, std::vector<std::string>{"s59"});
  EXPECT_EQ(s.preferences.theme, Theme::Dark);
}

// A program that keeps the state's lock (it hangs, or is stopped in a debugger) costs the change
// that needs it, after a short wait, and not the caller's thread.
TEST_F(State, ALockKeptByAnotherProgramFailsTheChangeAfterABoundedWait) {
  // Creates the data folder for the lock file and leaves a known value to compare with later.
  ASSERT_TRUE(state::select_workspace("first"));
  // An optional lets the test release the lock in the middle by reset, and not only at the end of
  // the scope.
  std::optional<th::platform::FileLock> held;
  {
    // The lock is taken in this same process. That blocks the saves only because it belongs to the
    // open file; a lock that belonged to the process would let them through.
    auto lock = th::platform::FileLock::acquire(file().parent_path() / "state.json.lock",
                                                th::platform::FileLock::Mode::Exclusive);
    ASSERT_TRUE(lock);
    held.emplace(std::move(*lock));
  }
  // The plus sign turns each lambda into a plain function pointer. Two lambdas have different
  // types and could not stand in one list.
  for (auto change : {+[] { return state::select_workspace("second"); },
                      +[] { return state::save_preferences({}); }}) {
    auto start = std::chrono::steady_clock::now();
    auto saved = change();
    ASSERT_FALSE(saved);
    // The error has a type of its own, so a caller can tell a busy lock from a failed write
    // without comparing texts.
    EXPECT_TRUE(saved.error().is<th::platform::FileLock::Busy>());
    EXPECT_EQ(saved.error().message(),
              "outro programa do tarnhollow está gravando state.json; a mudança não foi gravada");
    // Bounded, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
  // Read while the lock is still held: loading works all the same and shows that neither change
  // reached the file.
  EXPECT_EQ(state::load_state(file()).workspace, "first");
  held.reset();
  ASSERT_TRUE(state::select_workspace("second"));
  EXPECT_EQ(state::load_state(file()).workspace, "second");
}

// The data folder holds the saved login and the log: one that others may read is made private
// with what it holds, and a link in its place is refused, never followed.
TEST_F(State, DataFolderIsMadePrivateAndNeverALink) {
  const fs::path dir = root_ / "tarnhollow";
  fs::create_directories(dir / "updates");
  std::ofstream(dir / "state.json") << "{}";
  std::ofstream(dir / "updates" / "tarnhollow-linux-x64.pkg") << "package";
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "updates").c_str(), 0755);
  ::chmod((dir / "state.json").c_str(), 0644);
  ::chmod((dir / "updates" / "tarnhollow-linux-x64.pkg").c_str(), 0644);
  // Uses lstat, which describes a link itself and not its target. The mask keeps the set-id and
  // sticky bits besides the permissions, so those would be noticed as well.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // Asking for the folder is enough to tighten it and what it holds, down into subfolders: folders
  // become 0700 and files 0600.
  auto got = state::data_dir();
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "state.json"), 0600u);
  EXPECT_EQ(mode(dir / "updates"), 0700u);
  EXPECT_EQ(mode(dir / "updates" / "tarnhollow-linux-x64.pkg"), 0600u);

  // The log is opened without following a link, and made private when it already exists.
  th::log::shutdown();
  std::ofstream(dir / "tarnhollow.log") << "";
  ::chmod((dir / "tarnhollow.log").c_str(), 0644);
  th::log::init(dir / "tarnhollow.log");
  EXPECT_TRUE(th::log::enabled());
  EXPECT_EQ(mode(dir / "tarnhollow.log"), 0600u);
  th::log::shutdown();
  const fs::path elsewhere = root_ / "elsewhere.txt";
  std::ofstream(elsewhere) << "untouched";
  fs::remove(dir / "tarnhollow.log");
  fs::create_symlink(elsewhere, dir / "tarnhollow.log");
  // With a link in its place the log stays off, and the write that follows is dropped without an
  // error and without touching the link's target.
  th::log::init(dir / "tarnhollow.log");
  EXPECT_FALSE(th::log::enabled());
  th::log::write(th::log::Level::Warn, "t", "never written");
  EXPECT_EQ(read_text(elsewhere), "untouched");
  // Files of the folder are read without following a link either.
  fs::create_symlink(elsewhere, dir / "update-check.json");
  auto linked = th::atomic_file::read(dir / "update-check.json");
  ASSERT_FALSE(linked);
  // ELOOP is what the system reports when a file opened without following links turns out to be
  // one. It shows that the link was the reason and not a missing file.
  EXPECT_EQ(linked.error().kind<th::atomic_file::SystemError>()->code, ELOOP);
  // Goes back to the fixture's log, so the steps that follow run with logging on again.
  th::log::init(root_ / "test.log");

  // A data folder that is a link to another folder is refused with a clear error.
  const fs::path real = root_ / "real";
  fs::create_directories(real);
  ::chmod(real.c_str(), 0755);
  // Removes the links in the folder but not what they point to.
  fs::remove_all(dir);
  fs::create_directory_symlink(real, dir);
  auto refused = state::data_dir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "a pasta de dados " + dir.string() + " é um link simbólico; use uma pasta real");
  // The target keeps its mode, so the link was refused before any permissions were changed through
  // it.
  EXPECT_EQ(mode(real), 0755u);
  // Saving meets the same refusal, and the next check shows that no file was written through the
  // link.
  EXPECT_FALSE(state::save_preferences({}));
  EXPECT_FALSE(fs::exists(real / "state.json"));
}
