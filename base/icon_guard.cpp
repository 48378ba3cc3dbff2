#include "base/icon_guard.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tarnhollow::icon_guard {

namespace {

constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool starts_with(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

uint32_t big_endian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A case-insensitive search for an ASCII markup word ("<!doctype").
bool contains_markup(std::span<const uint8_t> bytes, std::string_view lower_word) {
  if (bytes.size() < lower_word.size()) return false;
  const size_t last = bytes.size() - lower_word.size();
  for (size_t i = 0; i <= last; ++i) {
    if (bytes[i] != '<') continue;
    size_t k = 1;
    while (k < lower_word.size()) {
      uint8_t c = bytes[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
      if (c != static_cast<uint8_t>(lower_word[k])) break;
      ++k;
    }
    if (k == lower_word.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> pixel_refusal(uint64_t width, uint64_t height) {
  // Each side fits in 32 bits, so the product cannot overflow.
  if (width * height > kMaxPixels)
    return fmt::format("imagem de {}x{} pixels, acima do limite de {}", width, height, kMaxPixels);
  return std::nullopt;
}

std::optional<std::string> refusal(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxBytes)
    return fmt::format("ícone de {} bytes, acima do limite de {}", bytes.size(), kMaxBytes);
  if (starts_with(bytes, kPngSignature)) {
    // The first chunk must be IHDR; its width and height say what the decoder will allocate.
    if (bytes.size() < 24) return std::nullopt;  // too short to decode at all
    return pixel_refusal(big_endian(bytes.data() + 16), big_endian(bytes.data() + 20));
  }
  static constexpr uint8_t kGzip[] = {0x1F, 0x8B};
  if (starts_with(bytes, kGzip)) return std::string("ícone comprimido");
  // A document type carries entity declarations, whose expansion is unbounded.
  if (contains_markup(bytes, "<!doctype") || contains_markup(bytes, "<!entity"))
    return std::string("SVG com declaração de tipo ou de entidade");
  return std::nullopt;
}

namespace {

// Whether the bytes are UTF-8 as XML allows it: no NUL, no overlong form, no surrogate, nothing
// past U+10FFFF. UTF-16 and UTF-32 (with or without a byte-order mark) hold NULs or bytes that
// cannot start a sequence; EBCDIC's markup bytes (0x4C 0x6F 0xA7 0x94 for "<?xm") do not decode.
bool valid_utf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = bytes[i];
    if (b == 0) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t c = bytes[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool is_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The value of the XML declaration's `encoding`, when the document starts with a declaration
// that has one; an empty text for a declaration the reader would not accept as written.
std::optional<std::string> declared_encoding(std::string_view text) {
  if (text.substr(0, 5) != "<?xml" || text.size() < 6 || !is_space(uint8_t(text[5])))
    return std::nullopt;
  const size_t end = text.find("?>");
  if (end == std::string_view::npos) return std::string();
  const std::string_view decl = text.substr(0, end);
  const size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + 8;
  while (i < decl.size() && is_space(uint8_t(decl[i]))) ++i;
  if (i >= decl.size() || decl[i] != '=') return std::string();
  ++i;
  while (i < decl.size() && is_space(uint8_t(decl[i]))) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return std::string();
  const char quote = decl[i++];
  const size_t close = decl.find(quote, i);
  if (close == std::string_view::npos) return std::string();
  // Only a name's worth goes into the refusal's text.
  std::string value(decl.substr(i, std::min<size_t>(close - i, 40)));
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return value;
}

}  // namespace

std::optional<std::string> svg_refusal(std::span<const uint8_t> bytes) {
  if (auto reason = refusal(bytes)) return reason;
  static constexpr uint8_t kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
  std::span<const uint8_t> text = bytes;
  if (starts_with(text, kUtf8Mark)) text = text.subspan(3);
  if (!valid_utf8(text)) return std::string("SVG que não está em UTF-8");
  const auto encoding =
      declared_encoding(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (encoding && *encoding != "utf-8" && *encoding != "utf8")
    return "SVG declarado em " +
           (encoding->empty() ? std::string("codificação ilegível") : "\"" + *encoding + "\"") +
           ", não em UTF-8";
  return std::nullopt;
}

namespace {

// Helpers that finished their work in time wait this long for the next before they end, and
// at most this many wait at once: the rasterisers' per-thread set-up (a millisecond or more,
// ten times a small drawing) is paid once per helper instead of once per drawing.
constexpr std::chrono::seconds kHelperIdle{10};
constexpr size_t kMaxIdleHelpers = 8;

struct Task {
  std::function<void()> work;
  bool done = false;       // the work has returned
  bool abandoned = false;  // its caller stopped waiting
  std::condition_variable done_cv;
};

// One helper thread's hand-over place; guarded by the pool's mutex.
struct Slot {
  std::shared_ptr<Task> task;
  std::condition_variable task_cv;
};

struct Helpers {
  std::mutex mutex;
  std::vector<std::shared_ptr<Slot>> idle;
};

// Never freed: a helper may still wait on it while the process ends.
Helpers& helpers() {
  static Helpers* const pool = new Helpers();
  return *pool;
}

// Runs the slot's tasks one after the other. A task whose caller gave up ends the helper once
// it returns (the caller's next work has a fresh helper meanwhile); so does waiting idle too
// long or finding enough helpers idle already.
void helper_main(std::shared_ptr<Slot> slot) {
  Helpers& pool = helpers();
  std::unique_lock lock(pool.mutex);
  for (;;) {
    std::shared_ptr<Task> task = std::move(slot->task);
    lock.unlock();
    task->work();
    task->work = nullptr;  // what the work captured goes before the helper waits
    lock.lock();
    task->done = true;
    task->done_cv.notify_all();
    if (task->abandoned || pool.idle.size() >= kMaxIdleHelpers) return;
    task.reset();
    pool.idle.push_back(slot);
    if (!slot->task_cv.wait_for(lock, kHelperIdle, [&] { return slot->task != nullptr; })) {
      std::erase(pool.idle, slot);
      return;
    }
  }
}

}  // namespace

bool run_within(std::chrono::milliseconds limit, std::function<void()> work) {
  auto task = std::make_shared<Task>();
  task->work = std::move(work);
  Helpers& pool = helpers();
  std::unique_lock lock(pool.mutex);
  if (!pool.idle.empty()) {
    std::shared_ptr<Slot> slot = std::move(pool.idle.back());
    pool.idle.pop_back();
    slot->task = task;
    slot->task_cv.notify_one();
  } else {
    auto slot = std::make_shared<Slot>();
    slot->task = task;
    try {
      std::thread([slot] { helper_main(slot); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
  }
  if (task->done_cv.wait_for(lock, limit, [&] { return task->done; })) return true;
  // Too late: the helper finishes on its own, with only what the work captured, and then ends.
  task->abandoned = true;
  return false;
}

}  // namespace tarnhollow::icon_guard
