/*
 * Checks file replacement on a real folder: what a reader sees before and after a commit, the mode
 * of the result, and that no extra files stay behind. Each test works in a temporary folder that
 * its guard object creates and removes again, also when an assertion ends the test early.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/atomic_file.hpp"

namespace th = tarnhollow;
namespace af = th::atomic_file;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  // The process id keeps test programs running at the same time apart. Tests within one process
  // use the same path in turn, so each must remove it before the next starts.
  fs::path path = fs::temp_directory_path() / ("th-af-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path), {}));
  }
};
std::string text(const std::vector<uint8_t>& v) {
  return {v.begin(), v.end()};
}
}  // namespace

TEST(AtomicFile, WritesReplacesAndReads) {
  TempDir dir;
  auto f = dir.path / "a.json";
  auto missing = af::read(f);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().kind<af::SystemError>());
  // Callers can tell a missing file from other failures by the system error code.
  EXPECT_EQ(missing.error().kind<af::SystemError>()->code, ENOENT);

  ASSERT_TRUE(af::write(f, "first, longer content"));
  ASSERT_TRUE(af::write(f, "second"));
  EXPECT_EQ(text(*af::read(f)), "second");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // Only the owner may read or write the result.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.entries(), 1u);  // no temporary file left behind
}

TEST(AtomicFile, UncommittedContentNeverReplacesTheFile) {
  TempDir dir;
  auto f = dir.path / "b.enc";
  ASSERT_TRUE(af::write(f, "old"));
  {
    auto pending = af::Pending::create(f);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->write("new"));
    EXPECT_EQ(text(*af::read(f)), "old");  // not in place before commit
  }
  EXPECT_EQ(text(*af::read(f)), "old");
  EXPECT_EQ(dir.entries(), 1u);

  // The abandoned attempt above must not hinder a new one for the same file.
  auto pending = af::Pending::create(f);
  ASSERT_TRUE(pending->write("new"));
  ASSERT_TRUE(pending->commit());
  EXPECT_EQ(text(*af::read(f)), "new");
}

TEST(AtomicFile, RemoveIfExists) {
  TempDir dir;
  auto f = dir.path / "c";
  EXPECT_TRUE(af::remove_if_exists(f));
  ASSERT_TRUE(af::write(f, "x"));
  EXPECT_TRUE(af::remove_if_exists(f));
  EXPECT_FALSE(fs::exists(f));
  // A folder cannot be unlinked: a real failure is reported.
  EXPECT_FALSE(af::remove_if_exists(dir.path));
}
