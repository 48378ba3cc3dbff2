// The library's Catalog object behind a reference-counted wrapper, the observer that the
// library calls back, and the library's free functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "catalog-ffi/wire/interface.hpp"

namespace tarnhollow::app::bindings {

// What the library calls, on its executor thread. Implementations must not fail.
class CatalogObserver {
 public:
  virtual ~CatalogObserver() = default;
  virtual void on_snapshot(catalog::Snapshot snapshot) = 0;
  virtual void on_event(catalog::ShellEvent event) = 0;
};

// The process-wide table of live observers, keyed by the odd handles 1, 3, 5, ...
class ObserverMap {
 public:
  static ObserverMap& instance();
  uint64_t insert(std::shared_ptr<CatalogObserver> observer);
  std::shared_ptr<CatalogObserver> find(uint64_t handle) const;
  void remove(uint64_t handle);
  size_t size() const;

 private:
  struct Impl;
  ObserverMap();
  std::unique_ptr<Impl> impl_;
};

class Catalog {
 public:
  // Creates the library object with this observer and the start-up link.
  Catalog(std::shared_ptr<CatalogObserver> observer, const std::optional<std::string>& link);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Hands one intent to the library; throws ObjectDisposedException after destroy().
  void dispatch(const catalog::Action& action);
  // Gives up this side's reference; only the first call acts. A call in flight keeps the
  // library object alive until it returns.
  void destroy();

 private:
  void increment_call_counter();
  void decrement_call_counter();
  uint64_t pointer_ = 0;
  std::atomic<int64_t> call_counter_{1};
  std::atomic<int> was_destroyed_{0};
};

// The free functions of the library.
std::string t(catalog::Language language, const std::string& key);
std::string t_with(catalog::Language language, const std::string& key,
                   const std::map<std::string, std::string>& params);
std::optional<std::string> access_link(const std::string& workspace, const std::string& id);
std::optional<std::string> agents_page_url(const std::string& workspace,
                                           catalog::Language language);
bool apply_pending_update();

}  // namespace tarnhollow::app::bindings
