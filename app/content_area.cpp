#include "app/content_area.hpp"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/catalog_window.hpp"
#include "app/icons.hpp"
#include "app/sections_view.hpp"
#include "app/selectable_text.hpp"
#include "app/theme.hpp"

namespace tarnhollow::app {

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

const char* name_of(bool b) {
  return b ? "true" : "false";
}

// Texts carry the separators of the key; escaping them keeps different values apart.
void append_esc(std::string& out, const std::string& text) {
  for (char c : text) {
    if (c == '\\' || c == '|' || c == '/' || c == ',' || c == ';' || c == ':') out += '\\';
    out += c;
  }
}

std::string esc(const std::string& text) {
  std::string out;
  append_esc(out, text);
  return out;
}

std::string status_text(const catalog::Status& status) {
  struct V {
    std::string operator()(const catalog::status::LoggedOut&) { return "LoggedOut"; }
    std::string operator()(const catalog::status::LoggingIn& s) {
      return s.url ? "LoggingIn(" + esc(*s.url) + ")" : "LoggingIn";
    }
    std::string operator()(const catalog::status::Loading&) { return "Loading"; }
    std::string operator()(const catalog::status::Ready&) { return "Ready"; }
    std::string operator()(const catalog::status::Error& e) {
      return "Error(" + esc(e.message) + ")";
    }
  };
  return std::visit(V{}, status);
}

enum class Glyph { None, Person, Error, Empty };

struct StateScreenContent {
  Glyph glyph = Glyph::None;  // None: a progress ring in its place
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> notice;
  std::optional<std::string> button;
  bool primary = false;
  std::optional<catalog::Action> action;
  bool selectable = false;  // the description is there to be copied
};

QProgressBar* progress_ring(QWidget* parent) {
  auto* ring = new QProgressBar(parent);
  ring->setObjectName("progressRing");
  ring->setRange(0, 0);  // busy
  ring->setTextVisible(false);
  ring->setFixedSize(40, 6);
  return ring;
}

// Centres its one panel, as wide as the screen allows up to the panel's maximum and exactly
// as tall as its wrapped texts need at that width. (A layout that centres a widget gives it its
// preferred width but a height for the whole width, which cuts wrapped lines.)
class CentredPanel : public QWidget {
 public:
  CentredPanel() { setObjectName("stateScreen"); }
  void set_panel(QWidget* panel) {
    panel_ = panel;
    place();
  }
  QSize minimumSizeHint() const override {
    return panel_ ? QSize(0, panel_height(width() > 0 ? width() : panel_->maximumWidth()))
                  : QSize();
  }
  QSize sizeHint() const override {
    return panel_ ? QSize(panel_->maximumWidth(), panel_height(panel_->maximumWidth())) : QSize();
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    place();
  }
  bool event(QEvent* e) override {
    // The panel's content changed its needs (fonts polished, texts set).
    if (e->type() == QEvent::LayoutRequest) place();
    return QWidget::event(e);
  }

 private:
  int panel_height(int width) const {
    const int w = std::min(width, panel_->maximumWidth());
    QLayout* l = panel_->layout();
    return l->hasHeightForWidth() ? l->totalHeightForWidth(w) : l->totalSizeHint().height();
  }
  void place() {
    if (!panel_) return;
    const int w = std::min(width(), panel_->maximumWidth());
    const int h = panel_height(w);
    panel_->setGeometry((width() - w) / 2, std::max(0, (height() - h) / 2), w, h);
  }
  QWidget* panel_ = nullptr;
};

QWidget* state_screen(CatalogWindow& window, const StateScreenContent& content) {
  const ThemeColors& colors =
      theme_colors(window.palette().color(QPalette::Window).lightness() < 128);
  auto* outer = new CentredPanel();
  auto* panel = new QWidget(outer);
  panel->setObjectName("statePanel");
  panel->setMaximumWidth(440);
  auto* col = new QVBoxLayout(panel);
  col->setSpacing(12);
  col->setContentsMargins(32, 32, 32, 32);

  if (content.glyph == Glyph::None) {
    col->addWidget(progress_ring(panel), 0, Qt::AlignHCenter);
  } else {
    auto* icon = new QLabel(panel);
    icon->setObjectName("stateGlyph");
    Symbol sym = content.glyph == Glyph::Person  ? Symbol::Person
                 : content.glyph == Glyph::Error ? Symbol::Error
                                                 : Symbol::Empty;
    icon->setPixmap(symbol_icon(sym, colors.text_secondary, 40).pixmap(40, 40));
    col->addWidget(icon, 0, Qt::AlignHCenter);
  }

  auto text = [&](const std::string& t, const char* name, int point_delta, bool secondary) {
    auto* label = new QLabel(qs(t), panel);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() + point_delta);
    if (point_delta > 0) f.setWeight(QFont::DemiBold);
    label->setFont(f);
    if (secondary) {
      QPalette p = label->palette();
      p.setColor(QPalette::WindowText, colors.text_secondary);
      label->setPalette(p);
    }
    col->addWidget(label);
    return label;
  };
  text(content.title, "stateTitle", 5, false);
  if (content.description && content.selectable) {
    // The signing-in hint carries the sign-in address, for copying by hand; an address has no
    // spaces, so it must break anywhere to stay whole inside the panel.
    auto* d = new SelectableText(qs(*content.description), Qt::AlignHCenter, panel);
    d->setObjectName("stateDescription");
    QPalette p = d->palette();
    p.setColor(QPalette::Text, colors.text_secondary);
    d->setPalette(p);
    col->addWidget(d);
  } else if (content.description) {
    text(*content.description, "stateDescription", 0, true);
  }
  if (content.notice) text(*content.notice, "stateNotice", -1, true);
  if (content.button && content.action) {
    auto* button = new QPushButton(qs(*content.button), panel);
    button->setObjectName("stateButton");
    button->setProperty("tag", QString("stateButton"));
    if (content.primary) {
      button->setDefault(true);
      button->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; "
                                    "border-radius: 4px; padding: 6px 16px; }")
                                .arg(colors.accent.name()));
    }
    catalog::Action action = *content.action;
    QObject::connect(button, &QPushButton::clicked, button,
                     [&window, action] { window.dispatch(action); });
    col->addWidget(button, 0, Qt::AlignHCenter);
  }
  outer->set_panel(panel);
  return outer;
}

// Six placeholder tiles of 240 x 150 in cells of 256 x 166, wrapped to the width.
class SkeletonTiles : public QWidget {
 public:
  explicit SkeletonTiles(QColor fill) : fill_(fill) {
    setObjectName("skeletonTiles");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    const int per_row = std::max(1, w / 256);
    return ((kTiles + per_row - 1) / per_row) * 166;
  }
  QSize sizeHint() const override { return {256 * 3, heightForWidth(256 * 3)}; }
  static constexpr int kTiles = 6;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill_);
    const int per_row = std::max(1, width() / 256);
    for (int i = 0; i < kTiles; ++i)
      p.drawRoundedRect(QRectF((i % per_row) * 256, (i / per_row) * 166, 240, 150), 8, 8);
  }

 private:
  QColor fill_;
};

QWidget* skeleton(CatalogWindow& window) {
  const bool dark = window.palette().color(QPalette::Window).lightness() < 128;
  auto* panel = new QWidget();
  panel->setObjectName("skeleton");
  panel->setAccessibleName(qs(window.tr_key("catalog.states.loading")));
  auto* col = new QVBoxLayout(panel);
  col->setContentsMargins(0, 0, 0, 0);
  auto* ring_row = new QHBoxLayout();
  ring_row->setContentsMargins(24, 8, 0, 0);
  ring_row->addWidget(progress_ring(panel), 0, Qt::AlignLeft);
  col->addLayout(ring_row);
  auto* tiles_row = new QHBoxLayout();
  tiles_row->setContentsMargins(24, 8, 24, 24);
  // Tiles a little darker (or lighter) than the background, as the cards will be.
  QColor fill = dark ? QColor(255, 255, 255, 21) : QColor(0, 0, 0, 15);
  tiles_row->addWidget(new SkeletonTiles(fill));
  col->addLayout(tiles_row);
  col->addStretch(1);
  return panel;
}

}  // namespace

std::string content_key(const catalog::Snapshot& s) {
  size_t items = 0;
  for (const auto& section : s.sections) items += section.items.size();
  std::string key;
  key.reserve(128 + items * 48);
  key += status_text(s.status);
  key += '|';
  key += s.notice ? esc(*s.notice) : std::string();
  key += '|';
  key += name_of(s.empty);
  // An empty result of a search reads differently from an empty workspace; the query itself is
  // not part of the key, so typing does not rebuild the screen.
  key += s.empty && !s.search.empty() ? "/searched" : "";
  key += '|';
  key += s.preferences.view == catalog::View::List ? "List" : "Grid";
  key += '|';
  key += std::to_string(static_cast<int>(s.language));
  key += '|';
  bool first_section = true;
  for (const auto& section : s.sections) {
    if (!first_section) key += ';';
    first_section = false;
    key += esc(section.key) + "/" + (section.title ? esc(*section.title) : "") + "/" +
           name_of(section.collapsed) + ":";
    bool first_item = true;
    for (const auto& item : section.items) {
      if (!first_item) key += ',';
      first_item = false;
      // Not the icon: an icon that arrives or changes goes into the tiles that show it. Drawn
      // for every snapshot, so appended in place: thousands of items per pass.
      append_esc(key, item.id);
      key += '/';
      append_esc(key, item.name);
      key += '/';
      key += std::to_string(static_cast<int>(item.kind));
      key += '/';
      key += name_of(item.online);
      key += '/';
      key += name_of(item.favorite);
    }
  }
  return key;
}

BuiltContent build_content(CatalogWindow& window, const catalog::Snapshot& s,
                           const std::optional<QString>& focus_tag) {
  using namespace catalog;
  auto tr = [&](const char* key) { return window.tr_key(key); };
  StateScreenContent content;
  if (std::holds_alternative<status::LoggedOut>(s.status)) {
    content = {Glyph::Person,
               tr("catalog.states.login.title"),
               tr("catalog.states.login.description"),
               s.notice,
               tr("catalog.states.login.action"),
               true,
               Action{action::LoginPressed{}}};
  } else if (auto* in = std::get_if<status::LoggingIn>(&s.status)) {
    std::optional<std::string> hint;
    if (in->url) hint = window.tr_key("catalog.states.loggingIn.hint", "url", *in->url);
    content = {Glyph::None,
               tr("catalog.states.loggingIn.title"),
               hint,
               std::nullopt,
               tr("catalog.states.loggingIn.cancel"),
               false,
               Action{action::CancelLogin{}},
               true};
  } else if (std::holds_alternative<status::Error>(s.status)) {
    // The message itself is not shown; the screen offers another try.
    content = {Glyph::Error,
               tr("catalog.states.error.title"),
               tr("catalog.states.error.description"),
               std::nullopt,
               tr("catalog.states.error.retry"),
               true,
               Action{action::RetryPressed{}}};
  } else if (std::holds_alternative<status::Loading>(s.status)) {
    return {skeleton(window), nullptr};
  } else if (s.empty && !s.search.empty()) {
    // Nothing matches the search: the workspace has accesses, the person asked for other ones.
    content = {Glyph::Empty,
               tr("catalog.states.noResults.title"),
               tr("catalog.states.noResults.description"),
               std::nullopt,
               std::nullopt,
               false,
               std::nullopt};
  } else if (s.empty) {
    content = {Glyph::Empty,
               tr("catalog.states.empty.title"),
               tr("catalog.states.empty.description"),
               std::nullopt,
               std::nullopt,
               false,
               std::nullopt};
  } else {
    return sections_view(window, s, focus_tag);
  }
  return {state_screen(window, content), nullptr};
}

}  // namespace tarnhollow::app
