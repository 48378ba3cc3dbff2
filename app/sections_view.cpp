#include "app/sections_view.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <QApplication>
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
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTimer>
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

// A box with round corners of `radius`, edge to edge of `r`; no rounding where two corners
// would not fit.
QPainterPath rounded_box(const QRectF& r, qreal radius) {
  QPainterPath path;
  if (2 * radius > r.width() || 2 * radius > r.height()) {
    path.addRect(r);
    return path;
  }
  const qreal d = 2 * radius;
  path.moveTo(r.x() + radius, r.y());
  path.lineTo(r.right() - radius, r.y());
  path.arcTo(r.right() - d, r.y(), d, d, 90, -90);
  path.lineTo(r.right(), r.bottom() - radius);
  path.arcTo(r.right() - d, r.bottom() - d, d, d, 0, -90);
  path.lineTo(r.x() + radius, r.bottom());
  path.arcTo(r.x(), r.bottom() - d, d, d, 270, -90);
  path.lineTo(r.x(), r.y() + radius);
  path.arcTo(r.x(), r.y(), d, d, 180, -90);
  path.closeSubpath();
  return path;
}

// The parts of a card paint themselves: a style sheet per card would be parsed and applied to
// every label of every card built, the costliest part of a card by far.

// The kind of an access, on a tinted background with fully round ends.
class KindPill : public QLabel {
 public:
  KindPill(const QString& text, QColor fill, QColor color, QWidget* parent)
      : QLabel(text, parent), fill_(fill) {
    setObjectName("kindPill");
    setTextFormat(Qt::PlainText);
    setContentsMargins(kPadX, kPadY, kPadX, kPadY);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    setPalette(p);
    indent_text();
  }
  // The text starts half an "x" in from the padding, and the width keeps a whole "x" of room.
  QSize sizeHint() const override { return QLabel::sizeHint() + QSize(extra_width(), 0); }
  QSize minimumSizeHint() const override {
    return QLabel::minimumSizeHint() + QSize(extra_width(), 0);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.fillPath(rounded_box(QRectF(rect()), kRadius), fill_);
    }
    QLabel::paintEvent(e);
  }
  void changeEvent(QEvent* e) override {
    QLabel::changeEvent(e);
    if (e->type() == QEvent::FontChange) indent_text();
  }

 private:
  static constexpr int kPadX = 8, kPadY = 2, kRadius = 10;
  int x_width() const { return fontMetrics().horizontalAdvance(QLatin1Char('x')); }
  void indent_text() { setIndent(x_width() / 2); }
  int extra_width() const { return x_width() - indent(); }
  QColor fill_;
};

// The small square with round corners beside the availability text.
class AvailabilityDot : public QLabel {
 public:
  AvailabilityDot(QColor color, QWidget* parent) : QLabel(parent), color_(color) {
    setObjectName("availabilityDot");
    setFixedSize(7, 7);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(rounded_box(QRectF(rect()), 3), color_);
  }

 private:
  QColor color_;
};

// The favourite toggle: its icon alone, with room around it, and no frame but the ring of the
// keyboard focus.
class StarButton : public QToolButton {
 public:
  StarButton(QColor ring, QWidget* parent) : QToolButton(parent), ring_(ring) {
    setObjectName("starButton");
    setAutoRaise(true);
  }
  QSize sizeHint() const override { return iconSize() + QSize(3 + 2 * kPad, 3 + 2 * kPad); }
  QSize minimumSizeHint() const override { return sizeHint(); }
  void on_focus(std::function<void()> focused) { focused_ = std::move(focused); }

 protected:
  void focusInEvent(QFocusEvent* e) override {
    if (focused_) focused_();
    QToolButton::focusInEvent(e);
  }
  void paintEvent(QPaintEvent*) override {
    QStylePainter p(this);
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    opt.rect = rect().adjusted(kPad, kPad, -kPad, -kPad);
    p.drawControl(QStyle::CE_ToolButtonLabel, opt);
    if (hasFocus()) {
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(ring_, 2));
      p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
  }

 private:
  static constexpr int kPad = 6;
  QColor ring_;
  std::function<void()> focused_;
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
  // Keeps what its menu needs, not the item: an item carries its icon's bytes.
  AccessCard(CatalogWindow& window, const catalog::AccessItem& item, bool grid, QWidget* parent,
             std::function<void()> focused)
      : QFrame(parent),
        window_(window),
        id_(item.id),
        kind_(item.kind),
        favorite_(item.favorite),
        grid_(grid),
        focused_(std::move(focused)) {}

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
    if (focused_) focused_();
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
    const std::string id = id_;
    CatalogWindow& w = window_;
    QAction* fav = menu->addAction(
        theme_icon(favorite_ ? "starred-symbolic" : "non-starred-symbolic", c.text),
        qs(w.tr_key(favorite_ ? "catalog.item.unfavorite" : "catalog.item.favorite")));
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
    if (kind_ != catalog::ConnectionKind::Terminal) {
      QAction* other = menu->addAction(qs(w.tr_key("dialogs.credential.useOtherCredential")));
      other->setObjectName("menuUseOther");
      QObject::connect(other, &QAction::triggered, &w,
                       [&w, id] { w.dispatch(act::UseOtherCredentialRequested{id}); });
    }
    return menu;
  }

 private:
  CatalogWindow& window_;
  std::string id_;
  catalog::ConnectionKind kind_;
  bool favorite_;
  bool grid_;
  std::function<void()> focused_;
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

QWidget* card(CatalogWindow& window, const catalog::AccessItem& item, bool grid, QWidget* parent,
              Focus* focus, std::function<void()> focused) {
  const ThemeColors& c = window.colors();
  auto* root = new AccessCard(window, item, grid, parent, focused);
  root->setObjectName(grid ? "accessCard" : "accessRow");
  root->setProperty("tag", qs(item.id));
  root->setFocusPolicy(Qt::StrongFocus);
  root->setAttribute(Qt::WA_Hover);
  root->setAccessibleName(
      qs(item.name + ", " + window.tr_key(kind_key(item.kind)) + ", " +
         window.tr_key(item.online ? "catalog.item.available" : "catalog.item.unavailable")));

  // Star button.
  auto* star = new StarButton(c.accent, root);
  star->on_focus(focused);
  star->setFocusPolicy(Qt::StrongFocus);
  star->setProperty("tag", qs("star:" + item.id));
  star->setProperty("favorite", item.favorite);
  star->setIcon(item.favorite ? theme_icon("starred-symbolic", c.favorite, 14)
                              : theme_icon("non-starred-symbolic", c.text_secondary, 14));
  star->setIconSize(QSize(14, 14));
  const QString fav_label = qs(window.tr_key(favorite_label(item)));
  star->setAccessibleName(fav_label);
  star->setToolTip(fav_label);
  const std::string id = item.id;
  QObject::connect(star, &QToolButton::clicked, &window,
                   [&window, id] { window.dispatch(catalog::action::ToggleFavorite{id}); });
  if (focus) focus->offer(star);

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
  QColor tint = c.accent;
  tint.setAlphaF(0.15);
  auto* pill = new KindPill(qs(window.tr_key(kind_key(item.kind))), tint, c.text, root);
  QFont small = pill->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  pill->setFont(small);
  // At least twice the radius tall: a box too low for them has square corners.
  pill->setMinimumHeight(20);

  // Availability.
  auto* avail = new QWidget(root);
  auto* al = new QHBoxLayout(avail);
  al->setContentsMargins(0, 0, 0, 0);
  al->setSpacing(5);
  auto* dot = new AvailabilityDot(item.online ? c.success : c.text_tertiary, avail);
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
  if (focus) focus->offer(root);
  return root;
}

// The accesses of one section, built as the view reaches them: a catalog of thousands would
// otherwise cost thousands of cards before its first frame. Every card has a fixed height (and
// in the grid a fixed width), so the box knows its height and each card's place without
// building it. The cards in sight are built at once (a slice per turn of the event loop at
// most), a view above and below them in the turns that follow; cards scrolled further away are
// freed. The card with the keyboard focus and its neighbours always exist, and each card joins
// the keyboard's order between the cards built before and after it: Tab and Backtab walk every
// card in order, building the next one as they reach it.
class CardBox : public QWidget {
 public:
  static constexpr int kCardWidth = 240, kCardHeight = 150, kGridSpacing = 16;
  static constexpr int kRowHeight = 56, kListSpacing = 2;
  static constexpr int kSlice = 24;  // cards in sight built in one turn of the event loop, at most
  // Cards near the view built per later turn: a card costs a fraction of a millisecond, many
  // more on a loaded machine, and the UI thread must stay free for input and drawing in between.
  static constexpr int kBackgroundSlice = 6;

  CardBox(CatalogWindow& window, size_t section, int count, bool grid, QWidget* header,
          QScrollArea* scroll, QWidget* parent)
      : QWidget(parent),
        window_(window),
        section_(section),
        count_(count),
        grid_(grid),
        header_(header),
        scroll_(scroll),
        view_(scroll->viewport()),
        cards_(static_cast<size_t>(std::max(count, 0)), nullptr) {
    setObjectName(grid ? "accessGrid" : "accessList");
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    view_->installEventFilter(this);
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { sync(); });
    if (header_) header_->installEventFilter(this);
  }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    if (count_ == 0) return 0;
    if (!grid_) return count_ * (kRowHeight + kListSpacing) - kListSpacing;
    const int rows = (count_ + per_row(width) - 1) / per_row(width);
    return rows * (kCardHeight + kGridSpacing) - kGridSpacing;
  }
  QSize sizeHint() const override {
    const int w = grid_ ? kCardWidth : std::max(width(), kCardWidth);
    return {w, heightForWidth(w)};
  }
  QSize minimumSizeHint() const override {
    return {grid_ ? kCardWidth : 0, count_ == 0 ? 0 : grid_ ? kCardHeight : kRowHeight};
  }

  // Builds the card at `index` if it is not there, offering it to `focus`.
  void ensure(int index, Focus* focus = nullptr) {
    if (index < 0 || index >= count_ || cards_[static_cast<size_t>(index)]) return;
    const auto& last = window_.last_snapshot();
    // The content is rebuilt whenever the sections change: a box never outlives its items.
    if (!last || section_ >= last->sections.size()) return;
    const auto& items = last->sections[section_].items;
    if (static_cast<size_t>(index) >= items.size()) return;
    QWidget* next = card(window_, items[static_cast<size_t>(index)], grid_, this, focus,
                         [this, index] { focused(index); });
    // Into the keyboard's order after the nearest card before it (or the header), else before
    // the nearest card after it.
    QWidget* before = nullptr;
    for (int i = index - 1; i >= 0 && !before; --i)
      if (QWidget* c = cards_[static_cast<size_t>(i)]) before = last_focusable(c);
    if (!before) before = header_;
    if (!before) {
      for (int i = index + 1; i < count_ && !before; ++i)
        if (QWidget* c = cards_[static_cast<size_t>(i)]) before = c->previousInFocusChain();
    }
    if (before) {
      QWidget::setTabOrder(before, next);
      QWidget::setTabOrder(next, last_focusable(next));
    }
    cards_[static_cast<size_t>(index)] = next;
    // The arrow keys, on the card and on its star.
    for (QWidget* w : {next, last_focusable(next)}) {
      w->setProperty("cardIndex", index);
      w->installEventFilter(this);
    }
    ++built_;
    next->setGeometry(slot(index));
    next->show();
  }
  int built() const { return built_; }

  // Builds the card at `index` for the focus to return to, and keeps it (and its neighbours)
  // wherever the view goes until another card of the box takes the focus.
  void keep(int index, Focus& focus) {
    ensure(index, &focus);
    focus_index_ = index;
  }

  // Builds what the view shows now, schedules the cards near it and frees the far ones.
  void sync() {
    if (!isVisible()) return;
    drop_freed();
    const int top = mapFrom(view_, QPoint(0, 0)).y();
    const int bottom = top + view_->height();
    const int margin = view_->height();
    // What is in sight now (a slice at most: a jump far down fills in over a few turns), the
    // views above and below it in the turns that follow.
    sight_ = {first_below(top), covering(bottom)};
    near_ = {first_below(top - margin), covering(bottom + margin)};
    int slice = kSlice;
    for (int i = sight_.first; i < sight_.second && slice > 0; ++i) {
      if (cards_[static_cast<size_t>(i)]) continue;
      ensure(i);
      --slice;
    }
    free_outside(first_below(top - 2 * margin), covering(bottom + 2 * margin));
    schedule();
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    for (int i = 0; i < count_; ++i)
      if (QWidget* c = cards_[static_cast<size_t>(i)]) c->setGeometry(slot(i));
    sync();
  }
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    sync();
  }
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == header_ && e->type() == QEvent::FocusIn) {
      ensure(0);  // Tab from the header goes to the first card
    } else if (e->type() == QEvent::KeyPress && watched != header_ && watched != view_) {
      // On a card or its star (whose unused keys come up to the card).
      return arrow(watched->property("cardIndex").toInt(), static_cast<QKeyEvent*>(e)->key());
    } else if (watched == view_ && e->type() == QEvent::Resize) {
      sync();
    }
    return false;
  }

 private:
  static int per_row(int width) {
    return std::max(1, (width + kGridSpacing) / (kCardWidth + kGridSpacing));
  }
  int pitch() const { return grid_ ? kCardHeight + kGridSpacing : kRowHeight + kListSpacing; }
  int columns() const { return grid_ ? per_row(width()) : 1; }
  QRect slot(int i) const {
    if (!grid_) return {0, i * (kRowHeight + kListSpacing), width(), kRowHeight};
    const int n = per_row(width());
    return {(i % n) * (kCardWidth + kGridSpacing), (i / n) * (kCardHeight + kGridSpacing),
            kCardWidth, kCardHeight};
  }
  // How many cards start above `y` (in the box's own coordinates).
  int covering(int y) const {
    if (y <= 0) return 0;
    const int rows = (y + pitch() - 1) / pitch();
    return static_cast<int>(std::min<int64_t>(count_, int64_t{rows} * columns()));
  }
  // The first card that reaches below `y`.
  int first_below(int y) const {
    if (y <= 0) return 0;
    const int rows = (y + (grid_ ? kGridSpacing : kListSpacing)) / pitch();
    return static_cast<int>(std::min<int64_t>(count_, int64_t{rows} * columns()));
  }
  // The arrow keys move the focus between the cards in reading order: left and right to the
  // card before and after, up and down a row; the list's rows go up and down. At the box's
  // edge the focus stays; the key is used all the same, so the view does not scroll away.
  bool arrow(int index, int key) {
    int step = 0;
    switch (key) {
      case Qt::Key_Left:
        step = grid_ ? -1 : 0;
        break;
      case Qt::Key_Right:
        step = grid_ ? 1 : 0;
        break;
      case Qt::Key_Up:
        step = -columns();
        break;
      case Qt::Key_Down:
        step = columns();
        break;
      default:
        return false;
    }
    int target = index + step;
    // Down from a row above a shorter last row: its last card.
    if (key == Qt::Key_Down && target >= count_ && index / columns() < (count_ - 1) / columns())
      target = count_ - 1;
    if (step == 0 || target < 0 || target >= count_) return true;
    ensure(target);
    QWidget* next = cards_[static_cast<size_t>(target)];
    if (!next) return true;
    next->setFocus(Qt::TabFocusReason);
    scroll_->ensureWidgetVisible(next, 0, 0);
    return true;
  }
  // The card (or its star) took the focus: Tab and Backtab from it reach its neighbours.
  void focused(int index) {
    focus_index_ = index;
    ensure(index - 1);
    ensure(index + 1);
  }
  // Frees the cards outside [first, end) but the focused one and its neighbours.
  void free_outside(int first, int end) {
    for (int i = 0; i < count_; ++i) {
      if (i == first) i = std::max(i, end);  // skip the kept range
      if (i >= count_) break;
      QWidget* c = cards_[static_cast<size_t>(i)];
      if (!c || (focus_index_ >= 0 && std::abs(i - focus_index_) <= 1)) continue;
      if (c->isAncestorOf(QApplication::focusWidget())) continue;
      if (auto* tile = c->findChild<QLabel*>("iconTile"))
        window_.unregister_icon_tile(c->property("tag").toString().toStdString(), tile);
      cards_[static_cast<size_t>(i)] = nullptr;
      --built_;
      // Later: the scroll that freed it may be running inside one of its events.
      c->hide();
      c->deleteLater();
      freed_.emplace_back(c);
    }
  }
  // Deletes the cards an earlier pass freed: hidden since, no event of theirs is running. A
  // burst of scrolling (a held key, a spun wheel) is handled without the event loop turning in
  // between; left to it, those cards would pile up by thousands, each new card's place in the
  // keyboard's order costing more, until the window stalls.
  void drop_freed() {
    std::vector<QPointer<QWidget>> freed;
    freed.swap(freed_);
    for (const QPointer<QWidget>& c : freed) delete c.data();
  }
  // The next card near the view still missing: below the first in sight, then above it.
  int next_missing() const {
    for (int i = sight_.first; i < near_.second; ++i)
      if (!cards_[static_cast<size_t>(i)]) return i;
    for (int i = sight_.first - 1; i >= near_.first; --i)
      if (!cards_[static_cast<size_t>(i)]) return i;
    return -1;
  }
  void schedule() {
    if (!pumping_ && next_missing() >= 0) {
      pumping_ = true;
      QTimer::singleShot(0, this, [this] {
        pumping_ = false;
        for (int n = 0; n < kBackgroundSlice; ++n) {
          const int i = next_missing();
          if (i < 0) break;
          ensure(i);
        }
        schedule();
      });
    }
    // Whether cards near the view are still to come: the tests wait for it to end.
    setProperty("building", pumping_);
  }
  static QWidget* last_focusable(QWidget* card) {
    auto* star = card->findChild<QToolButton*>("starButton");
    return star ? static_cast<QWidget*>(star) : card;
  }

  CatalogWindow& window_;
  size_t section_;
  int count_;
  bool grid_;
  QWidget* header_;
  QScrollArea* scroll_;
  QWidget* view_;                         // the scroll area's viewport: what is in sight
  std::vector<QWidget*> cards_;           // by index; null where not built
  std::vector<QPointer<QWidget>> freed_;  // freed by the last pass, deleted by the next
  int built_ = 0;
  std::pair<int, int> sight_{0, 0}, near_{0, 0};  // ranges of card indexes
  int focus_index_ = -1;
  bool pumping_ = false;
};

// The section's box, with the cards built at once that the focus returns to.
CardBox* items(CatalogWindow& window, const catalog::Snapshot& s, size_t section, bool grid,
               Focus& focus, QWidget* header, QScrollArea* scroll, QWidget* parent) {
  const auto& list = s.sections[section].items;
  auto* box =
      new CardBox(window, section, static_cast<int>(list.size()), grid, header, scroll, parent);
  if (focus.tag) {
    for (size_t i = 0; i < list.size(); ++i) {
      const QString id = qs(list[i].id);
      if (*focus.tag == id || *focus.tag == "star:" + id) box->keep(static_cast<int>(i), focus);
    }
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
  // Not a stop of its own: the keyboard goes from the toolbar to the headers and cards, and the
  // arrow keys move between cards rather than scroll.
  scroll->setFocusPolicy(Qt::NoFocus);
  style_scroll_bar(scroll->verticalScrollBar(), c);
  auto* body = new QWidget();
  body->setObjectName("sectionsBody");
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(24, 0, 24, 24);
  col->setSpacing(12);
  for (size_t index = 0; index < s.sections.size(); ++index) {
    const auto& section = s.sections[index];
    if (!section.title) {
      col->addWidget(items(window, s, index, grid, focus, nullptr, scroll, body));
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
    QWidget* content = items(window, s, index, grid, focus, header, scroll, group);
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
