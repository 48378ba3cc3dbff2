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

// Four: on a loaded eight-core machine with a local service, every one of 5,000 icons is in the
// window about a second after the catalog is drawn (bench/app-smoke), while the executor and
// the window keep their cores. Other counts were not compared.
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
