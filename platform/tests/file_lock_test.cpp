#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file_lock.hpp"

namespace th = tarnhollow;
using th::platform::FileLock;

TEST(FileLock, ExclusiveLockExcludesOtherHolders) {
  auto dir = std::filesystem::temp_directory_path() / ("th-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "x.lock";

  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      auto lock = FileLock::acquire(path, FileLock::Mode::Exclusive);
      ASSERT_TRUE(lock);
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  { std::jthread a(worker), b(worker), c(worker); }
  EXPECT_FALSE(overlap.load());

  // Shared holders coexist.
  auto s1 = FileLock::acquire(path, FileLock::Mode::Shared);
  auto s2 = FileLock::acquire(path, FileLock::Mode::Shared);
  EXPECT_TRUE(s1 && s2);
  std::filesystem::remove_all(dir);
}

TEST(FileLock, MissingFolderIsAnError) {
  auto lock = FileLock::acquire("/nonexistent-th-dir/x.lock", FileLock::Mode::Exclusive);
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().message().find("/nonexistent-th-dir/x.lock"), std::string::npos);
}
