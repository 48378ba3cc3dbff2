// The catalog builds its cards as the view reaches them and frees those the view left far
// behind. A test that looks at the cards at the end scrolls there, as a person would, and then
// waits for the slices still being built; one that looks at every card walks the whole catalog.
#pragma once

#include <algorithm>

#include <QCoreApplication>
#include <QFrame>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

namespace tarnhollow::app::test {

// Scrolls the catalog's sections to their end (again after a rebuild). Call it inside a wait.
inline void scroll_to_end(QWidget* window) {
  if (auto* area = window->findChild<QScrollArea*>("sections"))
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
}

// Scrolls the sections from the top to the end a view at a time and calls `visit` with each card
// shown on the way (named `name`: "accessCard" or "accessRow"). A card may be visited more
// than once.
template <class Visit>
void walk_cards(QWidget* window, const char* name, Visit visit) {
  auto* area = window->findChild<QScrollArea*>("sections");
  if (!area) return;
  QScrollBar* bar = area->verticalScrollBar();
  for (int value = 0;; value += std::max(1, bar->pageStep())) {
    bar->setValue(std::min(value, bar->maximum()));
    QCoreApplication::processEvents();
    for (QFrame* card : window->findChildren<QFrame*>(name))
      if (card->isVisible()) visit(card);
    if (value >= bar->maximum()) break;
  }
}

}  // namespace tarnhollow::app::test
