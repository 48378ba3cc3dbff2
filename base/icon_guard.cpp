#include "base/icon_guard.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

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

bool run_within(std::chrono::milliseconds limit, std::function<void()> work) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread thread;
  try {
    thread = std::thread([shared, work = std::move(work)] {
      work();
      std::lock_guard lock(shared->mutex);
      shared->done = true;
      shared->done_cv.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  bool done = false;
  {
    std::unique_lock lock(shared->mutex);
    done = shared->done_cv.wait_for(lock, limit, [&] { return shared->done; });
  }
  // A drawing that finished is waited for to its very end (the libraries' per-thread data is
  // freed as the thread exits), so nothing of it outlives the call; one that ran out of time is
  // left to finish on its own.
  if (done)
    thread.join();
  else
    thread.detach();
  return done;
}

}  // namespace tarnhollow::icon_guard
