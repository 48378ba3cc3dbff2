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
