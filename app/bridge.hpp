// The library's observer: it hands every snapshot and shell event, whole, to the UI thread and
// returns at once, so drawing never holds the library's executor.
#pragma once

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
      : window_(window), queue_(std::move(queue)) {}
  void on_snapshot(catalog::Snapshot snapshot) override;
  void on_event(catalog::ShellEvent event) override;

 private:
  CatalogWindow* window_;
  std::shared_ptr<UiQueue> queue_;
};

}  // namespace tarnhollow::app
