// Waiting on the window or the program under test: the shared deadline and poll of
// tests/support/wait.hpp, with the Qt events of this thread handled between the checks.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

#include "tests/support/wait.hpp"

namespace tarnhollow::app::test {

// Handles events until `done` holds or `within` passes; returns whether it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds within = tarnhollow::testing::kEventDeadline) {
  return tarnhollow::testing::wait_until(
      [&] {
        // Events are handled only while waiting: a test that finds its condition already met
        // checks the state before anything else arrives.
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
      },
      within);
}

// Handles every event posted to this thread before the call, by the time it returns true: what
// they would have done is done. A test that something did not happen waits for this later event
// rather than for a time.
inline bool handle_posted_events(
    QObject* context, std::chrono::milliseconds within = tarnhollow::testing::kEventDeadline) {
  auto handled = std::make_shared<bool>(false);
  QMetaObject::invokeMethod(
      context, [handled] { *handled = true; }, Qt::QueuedConnection);
  return wait_until([&] { return *handled; }, within);
}

}  // namespace tarnhollow::app::test
