#include "app/sections_view.hpp"

#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/bindings/catalog.hpp"
#include "app/catalog_window.hpp"
#include "app/elided_label.hpp"
#include "app/icon_tile.hpp"
#include "app/icons.hpp"
#include "app/theme.hpp"

namespace tarnhollow::app {

namespace {

namespace act = catalog::action;

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

QString rgba(QColor c, double alpha) {
  c.setAlphaF(alpha);
  return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// Wraps fixed-size cards into rows as wide as the view.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) {
    setContentsMargins(0, 0, 0, 0);
  }
  ~FlowLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  QLayoutItem* takeAt(int i) override {
    return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    place(rect, true);
  }
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override {
    QSize size(0, 0);
    for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    return size;
  }

 private:
  int place(const QRect& rect, bool apply) const {
    int x = rect.x(), y = rect.y(), line = 0;
    for (QLayoutItem* item : items_) {
      const QSize hint = item->sizeHint();
      if (x + hint.width() > rect.right() + 1 && line > 0) {
        x = rect.x();
        y += line + spacing_;
        line = 0;
      }
      if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
      x += hint.width() + spacing_;
      line = std::max(line, hint.height());
    }
    return y + line - rect.y();
  }
  QList<QLayoutItem*> items_;
  int spacing_;
};

std::string kind_key(catalog::ConnectionKind kind) {
  switch (kind) {
    case catalog::ConnectionKind::Desktop:
      return "catalog.item.kind.desktop";
    case catalog::ConnectionKind::App:
      return "catalog.item.kind.app";
    default:
      return "catalog.item.kind.term";
  }
}

QString kind_icon(catalog::ConnectionKind kind) {
  switch (kind) {
    case catalog::ConnectionKind::Desktop:
      return "computer-symbolic";
    case catalog::ConnectionKind::App:
      return "application-x-executable-symbolic";
    default:
      return "utilities-terminal-symbolic";
  }
}

std::string favorite_label(const catalog::AccessItem& item) {
  return item.favorite ? "catalog.item.unfavorite" : "catalog.item.favorite";
}

IconTile* icon_tile(CatalogWindow& window, const catalog::AccessItem& item, int size) {
  auto* tile = new IconTile(size, window.colors().accent, kind_icon(item.kind));
  tile->show_icon(window.icon_for(item));
  window.register_icon_tile(item.id, tile);
  return tile;
}

// One access: the card of the grid or the row of the list. It is the item's container too:
// focusable, tagged with the access id, invoked by a click, Enter or Space.
class AccessCard : public QFrame {
 public:
  AccessCard(CatalogWindow& window, const catalog::AccessItem& item, bool grid)
      : window_(window), item_(item), grid_(grid) {}

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) invoke();
    QFrame::mouseReleaseEvent(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
      invoke();
      return;
    }
    QFrame::keyPressEvent(e);
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    QMenu* menu = item_menu();
    menu->popup(e->globalPos());
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeColors& c = window_.colors();
    const bool focused = hasFocus();
    if (grid_) {
      QPainterPath shape;
      shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
      p.fillPath(shape, underMouse() ? c.card.darker(104) : c.card);
      p.setClipPath(shape);
      QColor strip = c.accent;
      strip.setAlphaF(0.85);
      p.fillRect(QRect(0, 0, width(), 3), strip);
      p.setClipping(false);
      p.setPen(QPen(focused ? c.accent : c.border, focused ? 2 : 1));
      p.drawPath(shape);
    } else {
      if (underMouse()) p.fillRect(rect(), c.subtle_fill);
      if (focused) {
        p.setPen(QPen(c.accent, 2));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
      }
    }
  }
  void enterEvent(QEnterEvent* e) override {
    update();
    QFrame::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    update();
    QFrame::leaveEvent(e);
  }
  void focusInEvent(QFocusEvent* e) override {
    update();
    QFrame::focusInEvent(e);
  }
  void focusOutEvent(QFocusEvent* e) override {
    update();
    QFrame::focusOutEvent(e);
  }

 public:
  void invoke() {
    const QVariant tag = property("tag");
    if (tag.typeId() == QMetaType::QString)
      window_.dispatch(act::AccessClicked{tag.toString().toStdString()});
  }

  QMenu* item_menu() {
    auto* menu = new QMenu(this);
    menu->setObjectName("itemMenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const ThemeColors& c = window_.colors();
    const std::string id = item_.id;
    CatalogWindow& w = window_;
    QAction* fav = menu->addAction(
        theme_icon(item_.favorite ? "starred-symbolic" : "non-starred-symbolic", c.text),
        qs(w.tr_key(favorite_label(item_))));
    fav->setObjectName("menuFavorite");
    QObject::connect(fav, &QAction::triggered, &w,
                     [&w, id] { w.dispatch(act::ToggleFavorite{id}); });
    QAction* copy = menu->addAction(theme_icon("edit-copy-symbolic", c.text),
                                    qs(w.tr_key("catalog.item.copyLink")));
    copy->setObjectName("menuCopyLink");
    QObject::connect(copy, &QAction::triggered, &w, [&w, id] {
      const auto& last = w.last_snapshot();
      if (!last || !last->current_workspace) return;
      if (auto link = bindings::access_link(last->current_workspace->alias, id))
        w.copy_to_clipboard(qs(*link));
    });
    if (item_.kind != catalog::ConnectionKind::Terminal) {
      QAction* other = menu->addAction(qs(w.tr_key("dialogs.credential.useOtherCredential")));
      other->setObjectName("menuUseOther");
      QObject::connect(other, &QAction::triggered, &w,
                       [&w, id] { w.dispatch(act::UseOtherCredentialRequested{id}); });
    }
    return menu;
  }

 private:
  CatalogWindow& window_;
  catalog::AccessItem item_;
  bool grid_;
};

struct Focus {
  const std::optional<QString>& tag;
  QWidget*& target;
  void offer(QWidget* w) {
    if (tag && w->property("tag").toString() == *tag) target = w;
  }
};

QLabel* text_label(const QString& text, const char* name, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  return l;
}

QWidget* card(CatalogWindow& window, const catalog::AccessItem& item, bool grid, Focus& focus) {
  const ThemeColors& c = window.colors();
  auto* root = new AccessCard(window, item, grid);
  root->setObjectName(grid ? "accessCard" : "accessRow");
  root->setProperty("tag", qs(item.id));
  root->setFocusPolicy(Qt::StrongFocus);
  root->setAttribute(Qt::WA_Hover);
  root->setAccessibleName(
      qs(item.name + ", " + window.tr_key(kind_key(item.kind)) + ", " +
         window.tr_key(item.online ? "catalog.item.available" : "catalog.item.unavailable")));

  // Star button.
  auto* star = new QToolButton(root);
  star->setObjectName("starButton");
  star->setAutoRaise(true);
  star->setFocusPolicy(Qt::StrongFocus);
  star->setProperty("tag", qs("star:" + item.id));
  star->setProperty("favorite", item.favorite);
  star->setIcon(item.favorite ? theme_icon("starred-symbolic", c.favorite, 14)
                              : theme_icon("non-starred-symbolic", c.text_secondary, 14));
  star->setIconSize(QSize(14, 14));
  star->setStyleSheet("QToolButton { border: 0; padding: 6px; background: transparent; }");
  const QString fav_label = qs(window.tr_key(favorite_label(item)));
  star->setAccessibleName(fav_label);
  star->setToolTip(fav_label);
  const std::string id = item.id;
  QObject::connect(star, &QToolButton::clicked, &window,
                   [&window, id] { window.dispatch(catalog::action::ToggleFavorite{id}); });
  focus.offer(star);

  // Name.
  auto* name = new ElidedLabel(qs(item.name), root);
  name->setObjectName("accessName");
  QFont bold = name->font();
  bold.setWeight(QFont::DemiBold);
  name->setFont(bold);
  name->setMinimumWidth(10);
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  name->setToolTip(qs(item.name));

  // Kind pill.
  auto* pill = text_label(qs(window.tr_key(kind_key(item.kind))), "kindPill", root);
  pill->setStyleSheet(
      QString("QLabel { background: %1; color: %2; border-radius: 10px; padding: 2px 8px; }")
          .arg(rgba(c.accent, 0.15), c.text.name()));
  QFont small = pill->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  pill->setFont(small);
  // At least twice the radius tall: a style sheet draws square corners on a box too low for them.
  pill->setMinimumHeight(20);

  // Availability.
  auto* avail = new QWidget(root);
  auto* al = new QHBoxLayout(avail);
  al->setContentsMargins(0, 0, 0, 0);
  al->setSpacing(5);
  auto* dot = new QLabel(avail);
  dot->setObjectName("availabilityDot");
  dot->setFixedSize(7, 7);
  dot->setStyleSheet(QString("QLabel { background: %1; border-radius: 3px; }")
                         .arg((item.online ? c.success : c.text_tertiary).name()));
  auto* avail_text = text_label(
      qs(window.tr_key(item.online ? "catalog.item.available" : "catalog.item.unavailable")),
      "availability", avail);
  avail_text->setFont(small);
  QPalette sp = avail_text->palette();
  sp.setColor(QPalette::WindowText, c.text_secondary);
  avail_text->setPalette(sp);
  al->addWidget(dot, 0, Qt::AlignVCenter);
  al->addWidget(avail_text, 0, Qt::AlignVCenter);

  if (!item.online) {
    auto* fade = new QGraphicsOpacityEffect(root);
    fade->setOpacity(0.6);
    root->setGraphicsEffect(fade);
  }
  root->setProperty("online", item.online);

  if (grid) {
    root->setFixedSize(240, 150);
    auto* col = new QVBoxLayout(root);
    col->setContentsMargins(16, 16, 12, 14);
    col->setSpacing(0);
    auto* top = new QHBoxLayout();
    top->addWidget(icon_tile(window, item, 44), 0, Qt::AlignLeft | Qt::AlignVCenter);
    top->addStretch(1);
    top->addWidget(star, 0, Qt::AlignTop);
    col->addLayout(top);
    col->addStretch(1);
    col->addWidget(name);
    auto* bottom = new QHBoxLayout();
    bottom->setContentsMargins(0, 6, 0, 0);
    bottom->setSpacing(8);
    bottom->addWidget(pill, 0, Qt::AlignLeft | Qt::AlignVCenter);
    bottom->addWidget(avail, 0, Qt::AlignVCenter);
    bottom->addStretch(1);
    col->addLayout(bottom);
  } else {
    root->setFixedHeight(56);
    auto* row = new QHBoxLayout(root);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(14);
    row->addWidget(icon_tile(window, item, 32), 0, Qt::AlignVCenter);
    row->addWidget(name, 1);
    auto* pill_cell = new QWidget(root);
    pill_cell->setFixedWidth(140);
    auto* pl = new QHBoxLayout(pill_cell);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->addWidget(pill, 0, Qt::AlignLeft | Qt::AlignVCenter);
    pl->addStretch(1);
    row->addWidget(pill_cell);
    avail->setFixedWidth(120);
    al->addStretch(1);
    row->addWidget(avail);
    row->addWidget(star, 0, Qt::AlignVCenter);
  }
  focus.offer(root);
  return root;
}

// Built inside `parent`: a widget without a parent that is made visible becomes a window of its
// own, which the system maps and gives the focus (a key typed meanwhile is lost).
QWidget* items(CatalogWindow& window, const std::vector<catalog::AccessItem>& list, bool grid,
               Focus& focus, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(grid ? "accessGrid" : "accessList");
  if (grid) {
    auto* flow = new FlowLayout(box, 16);
    for (const auto& item : list) flow->addWidget(card(window, item, true, focus));
  } else {
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(2);
    for (const auto& item : list) col->addWidget(card(window, item, false, focus));
  }
  return box;
}

}  // namespace

BuiltContent sections_view(CatalogWindow& window, const catalog::Snapshot& s,
                           const std::optional<QString>& focus_tag) {
  const bool grid = s.preferences.view == catalog::View::Grid;
  const ThemeColors& c = window.colors();
  QWidget* target = nullptr;
  Focus focus{focus_tag, target};

  auto* scroll = new QScrollArea();
  scroll->setObjectName("sections");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget();
  body->setObjectName("sectionsBody");
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(24, 0, 24, 24);
  col->setSpacing(12);
  for (const auto& section : s.sections) {
    if (!section.title) {
      col->addWidget(items(window, section.items, grid, focus, body));
      continue;
    }
    const QString count = QString::number(section.items.size());
    auto* group = new QWidget(body);
    group->setObjectName("sectionGroup");
    auto* gl = new QVBoxLayout(group);
    gl->setContentsMargins(0, 0, 0, 0);
    gl->setSpacing(8);
    auto* header = new QToolButton(group);
    header->setObjectName("sectionHeader");
    header->setAutoRaise(true);
    header->setFocusPolicy(Qt::StrongFocus);
    // An expander's header, not a toggle button: no pressed look while open.
    header->setStyleSheet(QString("QToolButton { border: 0; background: transparent; color: %1; }"
                                  "QToolButton:focus { border: 1px solid %2; border-radius: 4px; }")
                              .arg(c.text.name(), c.accent.name()));
    header->setCheckable(true);
    header->setChecked(!section.collapsed);
    header->setArrowType(section.collapsed ? Qt::RightArrow : Qt::DownArrow);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setText(one_line(qs(*section.title)));
    QFont bold = header->font();
    bold.setWeight(QFont::DemiBold);
    header->setFont(bold);
    header->setProperty("tag", qs("section:" + section.key));
    header->setAccessibleName(qs(*section.title) + " " + count);
    auto* count_label = text_label(count, "sectionCount", group);
    QPalette cp = count_label->palette();
    cp.setColor(QPalette::WindowText, c.text_secondary);
    count_label->setPalette(cp);
    auto* hl = new QHBoxLayout();
    hl->setSpacing(8);
    hl->addWidget(header);
    hl->addWidget(count_label);
    hl->addStretch(1);
    gl->addLayout(hl);
    QWidget* content = items(window, section.items, grid, focus, group);
    content->setVisible(!section.collapsed);
    gl->addWidget(content);
    // Attached after the state is set: building sends nothing. One action for both directions.
    const std::string key = section.key;
    QObject::connect(header, &QToolButton::clicked, &window,
                     [&window, header, content, key](bool open) {
                       header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
                       content->setVisible(open);
                       window.dispatch(catalog::action::SectionToggled{key});
                     });
    focus.offer(header);
    col->addWidget(group);
  }
  col->addStretch(1);
  scroll->setWidget(body);
  return {scroll, target};
}

}  // namespace tarnhollow::app
