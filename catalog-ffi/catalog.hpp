// The object behind a Catalog handle: a reference count and what the catalog runs on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "catalog-ffi/c_api.h"
#include "catalog-ffi/wire/interface.hpp"

namespace tarnhollow::catalog::runtime {
class CatalogSender;
}

namespace tarnhollow::catalog {

// The application's observer: its handle and the registered table. Released exactly once,
// through the table's free slot, when the owner goes.
class Observer {
 public:
  Observer(uint64_t handle, const ObserverTable* table) : handle_(handle), table_(table) {}
  Observer(Observer&& o) noexcept : handle_(o.handle_), table_(o.table_) { o.table_ = nullptr; }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  Observer& operator=(Observer&&) = delete;
  ~Observer();

  // Hands the value over in a new buffer (the application releases it) and waits for the
  // call to return. A failure status is a failure here; it ends the executor that called.
  Result<void> on_snapshot(const Snapshot& snapshot) const;
  Result<void> on_event(ShellEvent event) const;
  // Calls the table's `free` once, now; the destructor then calls nothing.
  void release();
  // Lets go of the handle without calling the application: for a thread its host is ending.
  void abandon() { table_ = nullptr; }

 private:
  uint64_t handle_;
  const ObserverTable* table_;
};

class Catalog {
 public:
  // Checks the endpoint configuration and takes over the observer. On failure the observer
  // has been released.
  static Result<Catalog*> create(Observer observer, std::optional<std::string> link);

  void dispatch(Action action);

  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The release that reaches 0 destroys the object on the calling thread.
  void release();

 private:
  explicit Catalog(std::unique_ptr<runtime::CatalogSender> sender);
  ~Catalog();

  std::atomic<uint64_t> refs_{1};
  // The sending end of the executor's queue.
  std::unique_ptr<runtime::CatalogSender> sender_;
};

}  // namespace tarnhollow::catalog
