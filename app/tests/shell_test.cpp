// The process shell's files and switches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/shell.hpp"

namespace tarnhollow::app::test {
namespace {

namespace fs = std::filesystem;

// A path that can't be opened gives an empty string rather than an error, so a missing file shows
// up as a mismatch in the caller's comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Shell, SwitchesAreExactAndTheFirstLinkWins) {
  struct Case {
    std::vector<std::string> args;
    bool smoke;
    std::optional<std::string> link;
  };
  // Matching is case-sensitive for both the switch and the link scheme. In the fifth row "x" is
  // passed over, a/b is kept over the later c/d, and --smoke still counts although it comes after
  // a link.
  std::vector<Case> cases = {
      {{}, false, std::nullopt},
      {{"--smoke"}, true, std::nullopt},
      {{"--SMOKE"}, false, std::nullopt},
      {{"-smoke"}, false, std::nullopt},
      {{"x", "tarnhollow://connect/a/b", "--smoke", "tarnhollow://connect/c/d"},
       true,
       "tarnhollow://connect/a/b"},
      {{"TARNHOLLOW://connect/a/b", "https://x"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The pointers borrow from c.args, which outlives the call. No null pointer ends the array, so
    // read_switches has to stop at the count, which is 1 for the empty case.
    std::vector<char*> argv{const_cast<char*>("tarnhollow-app")};
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    Switches s = read_switches(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(s.smoke, c.smoke);
    EXPECT_EQ(s.link, c.link);
  }
}

TEST(Shell, HandOffFileIsReadOnceAndDeleted) {
  const fs::path path = redirect_signal_path();
  write_redirect_signal("tarnhollow://connect/w/a");
  // The mask leaves just the permission bits, so the folder must be exactly 0700: full access for
  // the owner, none for group or others.
  EXPECT_EQ((fs::status(path.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
  RedirectSignal first = take_redirect_signal(path);
  EXPECT_TRUE(first.present);
  EXPECT_EQ(first.link, "tarnhollow://connect/w/a");
  EXPECT_FALSE(fs::exists(path));
  RedirectSignal again = take_redirect_signal(path);
  EXPECT_FALSE(again.present);

  // An empty file: the window comes forward, no link.
  write_redirect_signal("");
  RedirectSignal empty = take_redirect_signal(path);
  EXPECT_TRUE(empty.present);
  EXPECT_EQ(empty.link, std::nullopt);
}

TEST(Shell, HandOffFileNeverFollowsASymbolicLink) {
  const fs::path path = redirect_signal_path();
  const fs::path outside = path.parent_path().parent_path() / "outside.txt";
  fs::create_directories(path.parent_path());
  std::ofstream(outside) << "tarnhollow://connect/planted/x";
  // This throws if anything already exists at the path, so a hand-off file left by an earlier test
  // would fail here.
  fs::create_symlink(outside, path);
  // Read: the planted target is neither read nor removed.
  RedirectSignal planted = take_redirect_signal(path);
  EXPECT_EQ(planted.link, std::nullopt);
  EXPECT_EQ(read_file(outside), "tarnhollow://connect/planted/x");
  // Write: the link is replaced by a file of our own; the target keeps its content.
  write_redirect_signal("tarnhollow://connect/w/b");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_file(outside), "tarnhollow://connect/planted/x");
  EXPECT_EQ(take_redirect_signal(path).link, "tarnhollow://connect/w/b");
  fs::remove(outside);
}

TEST(Shell, CrashEntriesAreAppendedWithTheirTime) {
  const fs::path log = redirect_signal_path().parent_path() / "crash.txt";
  fs::create_directories(log.parent_path());
  // crash() appends and the pattern below must match the whole file, so entries from an earlier
  // run have to go first.
  fs::remove(log);
  try {
    try {
      throw std::runtime_error("inner cause");
    } catch (...) {
      // This must run inside the handler, because it captures the exception being handled as the
      // nested cause. The thrown type is a library class derived from logic_error, hence the loose
      // match around that name below.
      std::throw_with_nested(std::logic_error("outer failure"));
    }
  } catch (...) {
    crash(std::current_exception());
  }
  crash("second\nline");
  EXPECT_THAT(
      read_file(log),
      ::testing::MatchesRegex(
          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{7}[+-][0-9]{2}:[0-9]{2} "
          "[^\n]*logic_error[^\n]*: outer failure\n ---> std::runtime_error: inner cause\n"
          "[^ ]+ second\nline\n"));
}

}  // namespace
}  // namespace tarnhollow::app::test
