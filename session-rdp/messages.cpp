#include "session-rdp/messages.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/log.hpp"

namespace tarnhollow::session_rdp {

void RemoteFrame::reset(uint16_t w, uint16_t h) {
  width = w;
  height = h;
  dirty.clear();
  full = true;
  if (w == 0 || h == 0) {
    release_own();
    pixels = nullptr;
    stride = 0;
    return;
  }
  if (lent_ != nullptr && lent_width_ == w && lent_height_ == h && lent_stride_ >= w) {
    release_own();
    pixels = lent_;
    stride = lent_stride_;
    for (uint32_t y = 0; y < h; ++y) std::fill_n(row(y), w, 0u);
    return;
  }
  own_.assign(size_t{w} * h, 0);
  pixels = own_.data();
  stride = w;
}

void RemoteFrame::lend(uint32_t* buffer, uint32_t w, uint32_t h, size_t buffer_stride) {
  if (buffer == lent_ && w == lent_width_ && h == lent_height_ && buffer_stride == lent_stride_)
    return;
  // A buffer replaced without being taken back first: the picture in it is gone, so the whole
  // frame is drawn again from what is kept (black until the server repaints).
  if (in_window_buffer()) {
    own_.assign(size_t{width} * height, 0);
    pixels = own_.data();
    stride = width;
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
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(lent_ + size_t{y} * lent_stride_, row(y), size_t{width} * 4);
  release_own();
  pixels = lent_;
  stride = lent_stride_;
}

// Assigning `{}` would only empty the vector and keep its memory: a whole frame's worth.
void RemoteFrame::release_own() {
  std::vector<uint32_t>().swap(own_);
}

void RemoteFrame::take_back() {
  if (in_window_buffer()) {
    std::vector<uint32_t> kept(size_t{width} * height);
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
