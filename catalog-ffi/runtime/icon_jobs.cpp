#include "catalog-ffi/runtime/icon_jobs.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/http.hpp"
#include "catalog-ffi/runtime/job_guard.hpp"

namespace tarnhollow::catalog::runtime {

struct IconJobs::Shared {
  std::mutex mutex;
  std::deque<IconJob> queue;
  size_t running = 0;
  size_t workers = 0;
  bool stopped = false;
  std::function<void(IconJob&)> run;
};

namespace {

// A worker takes jobs until the queue is empty, then ends: no thread waits idle.
void work(const std::shared_ptr<IconJobs::Shared>& shared);

}  // namespace

IconJobs::IconJobs(size_t workers, std::function<void(IconJob&)> run)
    : shared_(std::make_shared<Shared>()) {
  shared_->workers = std::max<size_t>(1, workers);
  shared_->run = std::move(run);
}

IconJobs::~IconJobs() {
  std::deque<IconJob> dropped;
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  dropped.swap(shared_->queue);
}

bool IconJobs::submit(IconJob job) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(job));
    if (shared_->running >= shared_->workers) return true;
    ++shared_->running;
  }
  try {
    std::thread([shared = shared_] { work(shared); }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(shared_->mutex);
    --shared_->running;
    if (shared_->running > 0) return true;  // a running worker takes the job later
    shared_->queue.pop_back();
    return false;
  }
}

void IconJobs::retire_before(uint64_t generation) {
  std::deque<IconJob> dropped;
  std::lock_guard lock(shared_->mutex);
  auto& q = shared_->queue;
  auto stale = std::stable_partition(q.begin(), q.end(),
                                     [&](const IconJob& j) { return j.generation >= generation; });
  std::move(stale, q.end(), std::back_inserter(dropped));
  q.erase(stale, q.end());
}

size_t IconJobs::queued() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

namespace {

TARNHOLLOW_CATCHES_FORCED_UNWIND void work(const std::shared_ptr<IconJobs::Shared>& shared) {
  // The worker's icons come from one service, one after the other, over one connection.
  http::ThreadConnections connections;
  for (;;) {
    IconJob job;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopped || shared->queue.empty()) {
        --shared->running;
        return;
      }
      job = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    try {
      shared->run(job);
    } catch (const abi::__forced_unwind&) {
      std::lock_guard lock(shared->mutex);
      --shared->running;
      throw;
    } catch (...) {
      // `run` reports its own failures; one that escapes it ends this job, not the process.
    }
  }
}

}  // namespace

}  // namespace tarnhollow::catalog::runtime
