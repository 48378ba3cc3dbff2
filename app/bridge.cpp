#include "app/bridge.hpp"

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

void Bridge::on_snapshot(catalog::Snapshot snapshot) {
  auto shared = std::make_shared<catalog::Snapshot>(std::move(snapshot));
  CatalogWindow* window = window_;
  queue_->post([window, shared] { window->render(*shared); });
}

void Bridge::on_event(catalog::ShellEvent event) {
  CatalogWindow* window = window_;
  queue_->post([window, event] {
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
