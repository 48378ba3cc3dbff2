// The icon jobs of a catalog: a few worker threads fed by one queue. A catalog of thousands of
// accesses asks for thousands of icons at once; a thread and a connection each would exhaust
// the machine and the service, while a handful keeps the loopback or the network busy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/secret.hpp"
#include "core/config.hpp"

namespace tarnhollow::catalog::runtime {

// Four, compared with two and eight on a loaded eight-core machine with a local service
// (bench/app-smoke, every icon in the window): at 5,000 accesses 11.1 s against 13.2 s with two
// and 11.6 s with eight; at 500 all three within noise (1.6-2.0 s). Past four the workers only
// wait on the executor, which turns each batch of results into a snapshot of the whole catalog.
// Measured again once drawings ran on kept helpers and each worker kept its connection: one,
// two, four and eight all between 3.3 and 6.6 s at 5,000 on a machine loaded to 9-14, the
// spread of one setting as wide as that between settings; four stays.
inline constexpr size_t kIconWorkers = 4;

struct IconJob {
  Config config;
  SecretString token;
  std::string workspace;
  std::string id;
  uint64_t generation = 0;
};

class IconJobs {
 public:
  // `run` carries out one job on a worker thread and posts its result.
  IconJobs(size_t workers, std::function<void(IconJob&)> run);
  // Queued jobs are dropped; a running one finishes on its own thread and its post then fails
  // quietly once the executor is gone.
  ~IconJobs();
  IconJobs(const IconJobs&) = delete;
  IconJobs& operator=(const IconJobs&) = delete;

  // Queues the job, and starts a worker while fewer than the limit run. False when the system
  // refused the thread and none is running to take the job.
  bool submit(IconJob job);
  // Jobs of older generations still queued are dropped unrun: their results would be stale.
  void retire_before(uint64_t generation);

  size_t queued() const;

  // The queue and the worker count, shared with the workers, which may outlive the pool.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnhollow::catalog::runtime
