// The icon workers: never more at once than the limit, every queued job run, stale generations
// and the jobs queued when the pool goes dropped unrun.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "catalog-ffi/runtime/icon_jobs.hpp"

namespace runtime = tarnhollow::catalog::runtime;

namespace {

// What the jobs did, with a gate that holds them until the test opens it.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int most = 0;
  std::set<std::string> done;
  bool runner_gone = false;  // the pool and its last worker let go of the job runner

  void run(runtime::IconJob& job) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
    done.insert(job.id);
    changed.notify_all();
  }
  // Every wait has a deadline: a minute is far beyond any loaded machine.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(1), pred);
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Held by the job runner only: its end means no worker is left that could run a job.
struct RunnerGone {
  explicit RunnerGone(std::shared_ptr<Record> r) : record(std::move(r)) {}
  RunnerGone(const RunnerGone&) = delete;
  std::shared_ptr<Record> record;
  ~RunnerGone() {
    std::lock_guard lock(record->mutex);
    record->runner_gone = true;
    record->changed.notify_all();
  }
};

runtime::IconJob job(int n, uint64_t generation) {
  runtime::IconJob j;
  j.id = "acc-" + std::to_string(n);
  j.generation = generation;
  return j;
}

TEST(IconJobs, RunAtMostTheLimitAtOnceAndDropStaleAndLeftoverJobs) {
  auto record = std::make_shared<Record>();
  {
    runtime::IconJobs jobs(3, [record](runtime::IconJob& j) { record->run(j); });
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(jobs.submit(job(i, i < 20 ? 1 : 2)));
    ASSERT_TRUE(record->wait([&] { return record->running == 3; }));
    EXPECT_EQ(jobs.queued(), 37u);
    // A new load: the queued jobs of generation 1 go; those running finish.
    jobs.retire_before(2);
    EXPECT_EQ(jobs.queued(), 20u);
    record->release();
    ASSERT_TRUE(record->wait([&] { return record->done.size() == 23 && record->running == 0; }));
    EXPECT_EQ(record->most, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(record->done.count("acc-" + std::to_string(i)));
    for (int i = 20; i < 40; ++i) EXPECT_TRUE(record->done.count("acc-" + std::to_string(i)));
  }
  // Jobs queued when the pool goes are never run.
  auto held = std::make_shared<Record>();
  {
    auto gone = std::make_shared<RunnerGone>(held);
    runtime::IconJobs jobs(1, [held, gone](runtime::IconJob& j) { held->run(j); });
    gone.reset();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(jobs.submit(job(i, 1)));
    ASSERT_TRUE(held->wait([&] { return held->running == 1; }));
  }
  held->release();
  ASSERT_TRUE(held->wait([&] { return held->runner_gone; }));
  std::lock_guard lock(held->mutex);
  EXPECT_EQ(held->done, (std::set<std::string>{"acc-0"}));
}

}  // namespace
