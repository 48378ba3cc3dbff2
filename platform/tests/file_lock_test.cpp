/*
 * Exercises FileLock with several holders inside one process: exclusive holders keep each other
 * out, shared ones coexist, and a bounded wait either reports Busy or gets the lock once it is
 * freed. Folder names carry the process id, so test processes running at the same time do not meet
 * on one lock file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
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
      // fetch_add returns the count before the addition, so anything but 0 means another worker is
      // between its acquire and its release.
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      // The count must drop before the lock is released at the end of this pass, or the next
      // holder could see a false overlap.
      inside.fetch_sub(1);
    }
  };
  { std::jthread a(worker), b(worker), c(worker); }
  EXPECT_FALSE(overlap.load());

  // Shared holders coexist.
  auto s1 = FileLock::acquire(path, FileLock::Mode::Shared);
  // s1 is still held here, so this succeeds only if shared holders are let in together.
  auto s2 = FileLock::acquire(path, FileLock::Mode::Shared);
  EXPECT_TRUE(s1 && s2);
  std::filesystem::remove_all(dir);
}

TEST(FileLock, MissingFolderIsAnError) {
  auto lock = FileLock::acquire("/nonexistent-th-dir/x.lock", FileLock::Mode::Exclusive);
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().message().find("/nonexistent-th-dir/x.lock"), std::string::npos);
}

TEST(FileLock, BoundedWaitGivesUpOrTakesTheLockWhenFreed) {
  auto dir = std::filesystem::temp_directory_path() / ("th-lock-b-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "x.lock";
  // Lives outside the block below so that the lock outlasts it and another thread can free it with
  // reset.
  std::optional<FileLock> held;
  {
    auto lock = FileLock::acquire(path, FileLock::Mode::Exclusive);
    ASSERT_TRUE(lock);
    held.emplace(std::move(*lock));
  }

  // Held throughout: the wait ends after its bound with the Busy kind, shared or exclusive.
  for (auto mode : {FileLock::Mode::Shared, FileLock::Mode::Exclusive}) {
    auto start = std::chrono::steady_clock::now();
    auto busy = FileLock::acquire_within(path, mode, std::chrono::milliseconds(150));
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is<FileLock::Busy>());
    EXPECT_NE(busy.error().message().find(path.string()), std::string::npos);
    // The start was taken before the call, so a full wait cannot measure shorter than its bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  }

  // Freed during the wait: taken, long before the bound.
  std::atomic<bool> waiting{false};
  std::jthread freer([&] {
    while (!waiting) std::this_thread::yield();
    // The flag is set just before the call, so this pause gives the main thread time to be really
    // waiting when the lock is freed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.reset();
  });
  waiting = true;
  auto taken = FileLock::acquire_within(path, FileLock::Mode::Exclusive, std::chrono::seconds(60));
  EXPECT_TRUE(taken);
  // Joined here so that the other thread is done with the lock before its folder is removed.
  freer.join();
  std::filesystem::remove_all(dir);
}
