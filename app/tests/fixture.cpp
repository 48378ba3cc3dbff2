#include "app/tests/fixture.hpp"

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QScrollBar>
#include <QString>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>

#include "catalog-ffi/wire/wire.hpp"

namespace tarnhollow::app::test {

std::filesystem::path standin_dir() {
  return std::getenv("TARNHOLLOW_STANDIN_DIR");
}

// A log that does not exist yet, or was just cleared, reads as an empty list.
std::vector<std::string> standin_log() {
  std::vector<std::string> lines;
  std::ifstream in(standin_dir() / "log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void clear_standin_log() {
  std::filesystem::remove(standin_dir() / "log");
}

std::vector<catalog::Action> recorded_actions() {
  return actions_in(standin_dir() / "log");
}

// An action line is "action " and then two hex digits per byte, so decoding starts at index 7:
// "action 0a1f" gives the bytes 10 and 31. Other lines are skipped, and bytes that do not decode
// throw, so a wire mismatch fails the test instead of shortening the list.
std::vector<catalog::Action> actions_in(const std::filesystem::path& log) {
  std::vector<catalog::Action> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("action ")) continue;
    std::vector<uint8_t> bytes;
    for (size_t i = 7; i + 1 < line.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    auto action = catalog::wire::read_strict<catalog::Action>(bytes);
    if (!action) throw std::runtime_error("undecodable action: " + action.error().message());
    out.push_back(std::move(*action));
  }
  return out;
}

// Later "new" lines overwrite earlier ones, so the newest catalog wins; without one the result is
// 0. The number ends at the first character that is not a digit, so whatever follows it on the
// line does not matter.
uint64_t last_observer() {
  uint64_t handle = 0;
  for (const auto& line : standin_log())
    if (line.starts_with("new ")) handle = std::stoull(line.substr(4));
  return handle;
}

// The size is computed first because the encoder writes into a buffer that must already be large
// enough.
std::vector<uint8_t> encode(const catalog::Snapshot& s) {
  auto size = catalog::wire::encoded_size(s);
  std::vector<uint8_t> out(*size);
  catalog::wire::encode_into(s, out.data());
  return out;
}

void write_script(const std::filesystem::path& dir, const std::vector<catalog::Snapshot>& list) {
  std::ofstream out(dir / "snapshots", std::ios::binary | std::ios::trunc);
  for (const auto& s : list) {
    auto bytes = encode(s);
    uint32_t n = static_cast<uint32_t>(bytes.size());
    // Each snapshot is preceded by its length in four bytes, highest first: 300 is written as 00
    // 00 01 2c. The reader needs it to tell where one ends and the next begins.
    char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.write(len, 4);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
  }
}

namespace {
using DeliverFn = void (*)(uint64_t, const uint8_t*, size_t, int);
DeliverFn deliver_fn() {
  // Looked up once. If the lookup throws, the static stays uninitialised and the next call tries
  // again.
  static DeliverFn fn = [] {
    // RTLD_NOLOAD only finds a library that is already in the process. The hook has to act on the
    // very copy the bindings use, since that one holds the observers.
    void* lib = dlopen(TARNHOLLOW_STANDIN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) throw std::runtime_error("the stand-in library is not loaded");
    return reinterpret_cast<DeliverFn>(dlsym(lib, "standin_deliver"));
  }();
  return fn;
}
}  // namespace

void deliver(uint64_t observer, const std::vector<uint8_t>& bytes) {
  // The last argument tells the hook what the bytes are: 0 for a snapshot, 1 for an event. The
  // bytes are passed on unchecked, so a test can also send ones that do not decode.
  deliver_fn()(observer, bytes.data(), bytes.size(), 0);
}
void deliver(uint64_t observer, const catalog::Snapshot& s) {
  deliver(observer, encode(s));
}
void deliver_event(uint64_t observer, catalog::ShellEvent event) {
  auto size = catalog::wire::encoded_size(event);
  std::vector<uint8_t> bytes(*size);
  catalog::wire::encode_into(event, bytes.data());
  deliver_fn()(observer, bytes.data(), bytes.size(), 1);
}

catalog::Snapshot snapshot(catalog::Status status) {
  catalog::Snapshot s;
  s.status = std::move(status);
  s.user = {"Ana Souza", "ana@example.test"};
  s.initials = "AS";
  s.language = catalog::Language::Pt;
  s.version = "0.7.2";
  return s;
}

// The counter runs on across sections, so ids stay unique: {2, 1} gives access-0 and access-1 in
// section-0 and access-2 in section-1, with the even ones online. A lone section gets no title.
// The snapshot counts as empty when no section has items, also for {0, 0}.
catalog::Snapshot ready(std::vector<size_t> items_per_section) {
  catalog::Snapshot s = snapshot(catalog::status::Ready{});
  int n = 0;
  for (size_t i = 0; i < items_per_section.size(); ++i) {
    catalog::SectionSnapshot section;
    section.key = "section-" + std::to_string(i);
    if (items_per_section.size() > 1) section.title = "Section " + std::to_string(i);
    for (size_t j = 0; j < items_per_section[i]; ++j, ++n) {
      catalog::AccessItem item;
      item.id = "access-" + std::to_string(n);
      item.name = "Access " + std::to_string(n);
      item.online = n % 2 == 0;
      section.items.push_back(item);
    }
    s.sections.push_back(section);
  }
  s.empty = n == 0;
  return s;
}

RealTexts::RealTexts() {
  setenv("TARNHOLLOW_STANDIN_TEXTS", TARNHOLLOW_TEXTS_PT, 1);
}
RealTexts::~RealTexts() {
  unsetenv("TARNHOLLOW_STANDIN_TEXTS");
}

std::vector<std::string> cut_texts(QWidget* top) {
  std::vector<std::string> cut;
  auto check = [&](QWidget* w, const QString& text, QSize need) {
    // Asks whether the widget would show if `top` did, so the check also works on a window that is
    // not on screen.
    if (!w->isVisibleTo(top) || text.isEmpty()) return;
    if (need.width() <= w->width() && need.height() <= w->height()) return;
    cut.push_back(w->objectName().toStdString() + " \"" + text.left(40).toStdString() +
                  "\" needs " + std::to_string(need.width()) + "x" + std::to_string(need.height()) +
                  ", has " + std::to_string(w->width()) + "x" + std::to_string(w->height()));
  };
  for (QLabel* l : top->findChildren<QLabel*>()) {
    // A wrapped label may be narrower than its text on one line, so its width is held against the
    // minimum and its height against the lines at its present width.
    const QSize need = l->wordWrap()
                           ? QSize(l->minimumSizeHint().width(), l->heightForWidth(l->width()))
                           : l->sizeHint();
    check(l, l->text(), need);
  }
  for (QAbstractButton* b : top->findChildren<QAbstractButton*>())
    check(b, b->text(), b->sizeHint());
  // Read-only texts: every line inside the viewport, nothing scrolled out of sight.
  for (QTextEdit* t : top->findChildren<QTextEdit*>()) {
    // Editable fields may scroll by design and are left out.
    if (!t->isReadOnly()) continue;
    QTextDocument* doc = t->document();
    // The document's size covers the text alone. Adding the difference between widget and viewport
    // brings in the frame, so the sum compares with the widget's own size.
    const QSize need(
        static_cast<int>(std::ceil(doc->size().width())) + t->width() - t->viewport()->width(),
        static_cast<int>(std::ceil(doc->size().height())) + t->height() - t->viewport()->height());
    check(t, t->toPlainText(), need);
    // The bars may be hidden by policy, so their range is what reveals text out of sight.
    if (t->horizontalScrollBar()->maximum() > 0 || t->verticalScrollBar()->maximum() > 0)
      cut.push_back(t->objectName().toStdString() + " scrolls");
  }
  return cut;
}

QString scale_suffix() {
  const QByteArray factor = qgetenv("QT_SCALE_FACTOR");
  return factor.isEmpty() || factor == "1" ? QString() : "@" + QString::fromLatin1(factor) + "x";
}

}  // namespace tarnhollow::app::test
