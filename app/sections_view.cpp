#include "app/sections_view.hpp"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/catalog_window.hpp"

namespace tarnhollow::app {

// For now a plain read-only listing: section titles and access names. The cards, rows and
// their gestures take this place.
BuiltContent sections_view(CatalogWindow& window, const catalog::Snapshot& s,
                           const std::optional<QString>&) {
  auto* scroll = new QScrollArea();
  scroll->setObjectName("sections");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget();
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(24, 8, 24, 24);
  for (const auto& section : s.sections) {
    if (section.title) {
      auto* title = new QLabel(QString::fromStdString(*section.title), body);
      title->setObjectName("sectionTitle");
      title->setTextFormat(Qt::PlainText);
      QFont f = title->font();
      f.setWeight(QFont::DemiBold);
      title->setFont(f);
      col->addWidget(title);
    }
    if (section.collapsed) continue;
    for (const auto& item : section.items) {
      auto* label = new QLabel(QString::fromStdString(item.name), body);
      label->setObjectName("accessName");
      label->setTextFormat(Qt::PlainText);
      label->setContentsMargins(12, 2, 0, 2);
      col->addWidget(label);
    }
  }
  col->addStretch(1);
  scroll->setWidget(body);
  (void)window;
  return {scroll, nullptr};
}

}  // namespace tarnhollow::app
