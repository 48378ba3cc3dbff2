#include "session-rdp/messages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/log.hpp"

namespace tarnhollow::session_rdp {

namespace {
// Rows moved out of the frame's own memory between two givings back of what was copied.
constexpr uint32_t ROWS_PER_RELEASE = 64;
}  // namespace

OwnPixels::OwnPixels(size_t count) {
  if (count == 0) return;
  const size_t bytes = count * sizeof(uint32_t);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  base_ = p;
  mapped_ = bytes;
}

OwnPixels::OwnPixels(OwnPixels&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      given_back_(std::exchange(other.given_back_, 0)),
      placed_(std::exchange(other.placed_, 0)) {}

OwnPixels& OwnPixels::operator=(OwnPixels&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    given_back_ = std::exchange(other.given_back_, 0);
    placed_ = std::exchange(other.placed_, 0);
  }
  return *this;
}

void OwnPixels::release() {
  if (base_ && mapped_ > given_back_)
    ::munmap(static_cast<char*>(base_) + given_back_, mapped_ - given_back_);
  base_ = nullptr;
  mapped_ = given_back_ = placed_ = 0;
}

void OwnPixels::release_front(size_t count) {
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t upto = std::min(count * sizeof(uint32_t), mapped_) / page * page;
  if (!base_ || upto <= given_back_) return;
  ::munmap(static_cast<char*>(base_) + given_back_, upto - given_back_);
  given_back_ = upto;
}

bool OwnPixels::place_some(size_t max_bytes) {
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  size_t at = std::max(placed_, given_back_);
  const size_t end = mapped_ - at > max_bytes ? at + max_bytes : mapped_;
  // One write a page, of the zero that is there: the page is in place and its content stays.
  auto* bytes_at = static_cast<volatile uint8_t*>(base_);
  for (; at < end; at += page) bytes_at[at] = 0;
  placed_ = std::min(at, mapped_);
  return placed_ < mapped_;
}

void RemoteFrame::own_memory() {
  own_.release();  // first, so that the old and the new are never held together
  own_ = OwnPixels(size_t{width} * height);
  pixels = own_.data();
  stride = width;
}

void RemoteFrame::reset(uint16_t w, uint16_t h) {
  width = w;
  height = h;
  dirty.clear();
  full = true;
  if (w == 0 || h == 0) {
    own_.release();
    pixels = nullptr;
    stride = 0;
    return;
  }
  if (lent_ != nullptr && lent_width_ == w && lent_height_ == h && lent_stride_ >= w) {
    own_.release();
    pixels = lent_;
    stride = lent_stride_;
    for (uint32_t y = 0; y < h; ++y) std::fill_n(row(y), w, 0u);
    return;
  }
  own_memory();
}

void RemoteFrame::lend(uint32_t* buffer, uint32_t w, uint32_t h, size_t buffer_stride) {
  if (buffer == lent_ && w == lent_width_ && h == lent_height_ && buffer_stride == lent_stride_)
    return;
  // A buffer replaced without being taken back first: the picture in it is gone, so the whole
  // frame is drawn again from what is kept (black until the server repaints).
  if (in_window_buffer()) {
    own_memory();
    full = true;
  }
  lent_ = buffer;
  lent_width_ = w;
  lent_height_ = h;
  lent_stride_ = buffer_stride;
  adopt_buffer();
}

void RemoteFrame::adopt_buffer() {
  if (lent_ == nullptr || pixels == nullptr || lent_width_ != width || lent_height_ != height ||
      lent_stride_ < width)
    return;
  // What has been copied is given back as the copy goes: the picture is never held twice.
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(lent_ + size_t{y} * lent_stride_, row(y), size_t{width} * 4);
    if (pixels == own_.data() && (y + 1) % ROWS_PER_RELEASE == 0)
      own_.release_front(size_t{y + 1} * stride);
  }
  own_.release();
  pixels = lent_;
  stride = lent_stride_;
}

void RemoteFrame::take_back() {
  if (in_window_buffer()) {
    OwnPixels kept(size_t{width} * height);
    kept.place_all();
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(kept.data() + size_t{y} * width, row(y), size_t{width} * 4);
    own_ = std::move(kept);
    pixels = own_.data();
    stride = width;
  }
  lent_ = nullptr;
  lent_width_ = lent_height_ = 0;
  lent_stride_ = 0;
}

void report_desktop_size(RemoteFrame& frame, uint16_t width, uint16_t height, EventProxy& proxy) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  log::info("tarnhollow_session_rdp::session", "tamanho do desktop remoto",
            {{"width", w}, {"height", h}});
  {
    std::lock_guard guard(frame.lock);
    frame.reset(width, height);
  }
  // A window that is gone no longer needs to know.
  (void)proxy.post(event::DesktopSize{width, height});
}

}  // namespace tarnhollow::session_rdp
