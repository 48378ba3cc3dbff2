// The library's observer: it hands the snapshots and shell events, whole, to the UI thread and
// returns at once, so drawing never holds the library's executor. Each snapshot is the whole
// state, so one that is still waiting when the next arrives is replaced, not drawn: the UI
// thread draws only the newest, however fast the library produces them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <QObject>

#include "app/bindings/catalog.hpp"

namespace tarnhollow::app {

class CatalogWindow;

// Posts work to the UI thread while its target object lives; afterwards work is dropped.
class UiQueue {
 public:
  explicit UiQueue(QObject* target) : target_(target) {}
  void post(std::function<void()> work);
  // Called by the target as it goes away.
  void close();

 private:
  std::mutex mutex_;
  QObject* target_;
};

class Bridge : public bindings::CatalogObserver {
 public:
  Bridge(CatalogWindow* window, std::shared_ptr<UiQueue> queue)
      : window_(window), queue_(std::move(queue)), waiting_(std::make_shared<Waiting>()) {}
  void on_snapshot(catalog::Snapshot snapshot) override;
  void on_event(catalog::ShellEvent event) override;

 private:
  // The snapshot not yet drawn; shared with the posted work, which may outlive the bridge.
  struct Waiting {
    std::mutex mutex;
    std::shared_ptr<catalog::Snapshot> snapshot;
    // Moves on with every event: work posted for a wait before an event must not draw a
    // snapshot delivered after it.
    uint64_t epoch = 0;
  };
  // On the UI thread: draws the waiting snapshot, if any, of the wait posted in `epoch`.
  static void draw_waiting(CatalogWindow* window, Waiting& waiting, uint64_t epoch);

  CatalogWindow* window_;
  std::shared_ptr<UiQueue> queue_;
  std::shared_ptr<Waiting> waiting_;
};

}  // namespace tarnhollow::app
