// The catalog builds its cards as the view reaches them. A test that looks at every card first
// scrolls to the end, as a person would, and then waits for the slices still being built.
#pragma once

#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

namespace tarnhollow::app::test {

// Scrolls the catalog's sections to their end (again after a rebuild). Call it inside a wait.
inline void scroll_to_end(QWidget* window) {
  if (auto* area = window->findChild<QScrollArea*>("sections"))
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
}

}  // namespace tarnhollow::app::test
