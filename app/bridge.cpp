#include "app/bridge.hpp"

#include <utility>

#include <QMetaObject>

#include "app/catalog_window.hpp"

namespace tarnhollow::app {

void UiQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (target_ == nullptr) return;
  // A failure inside the work reaches the application's handler of unhandled failures, which
  // writes the crash log and ends the process.
  QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
}

void UiQueue::close() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

void Bridge::draw_waiting(CatalogWindow* window, Waiting& waiting, uint64_t epoch) {
  std::shared_ptr<catalog::Snapshot> snapshot;
  {
    std::lock_guard lock(waiting.mutex);
    if (waiting.epoch != epoch) return;  // an event took that wait's snapshot
    snapshot = std::move(waiting.snapshot);
  }
  if (snapshot) window->render(std::move(*snapshot));
}

void Bridge::on_snapshot(catalog::Snapshot snapshot) {
  auto next = std::make_shared<catalog::Snapshot>(std::move(snapshot));
  std::shared_ptr<catalog::Snapshot> replaced;
  bool post;
  uint64_t epoch;
  {
    std::lock_guard lock(waiting_->mutex);
    // Work is already posted for a waiting snapshot: it will draw this one instead.
    post = waiting_->snapshot == nullptr;
    epoch = waiting_->epoch;
    replaced = std::exchange(waiting_->snapshot, std::move(next));
  }
  if (!post) return;  // `replaced` is freed here, outside the lock
  CatalogWindow* window = window_;
  queue_->post([window, waiting = waiting_, epoch] { draw_waiting(window, *waiting, epoch); });
}

void Bridge::on_event(catalog::ShellEvent event) {
  // The snapshot waiting now was delivered before the event: it goes with the event's work
  // and is drawn before the event is handled. Snapshots delivered after the event start a
  // new wait, drawn after it.
  std::shared_ptr<catalog::Snapshot> before;
  {
    std::lock_guard lock(waiting_->mutex);
    before = std::move(waiting_->snapshot);
    ++waiting_->epoch;
  }
  CatalogWindow* window = window_;
  queue_->post([window, event, before] {
    if (before) window->render(std::move(*before));
    switch (event) {
      case catalog::ShellEvent::FocusWorkspaceSearch:
        window->add_focus_request();
        break;
      case catalog::ShellEvent::Quit:
        window->close();
        break;
    }
  });
}

}  // namespace tarnhollow::app
