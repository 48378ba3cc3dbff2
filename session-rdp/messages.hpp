// What the session thread and the window share: the events posted to the window's event loop
// and the remote frame that the session writes and the window draws.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "rdp/image.hpp"
#include "rdp/input.hpp"

namespace tarnhollow::session_rdp {

struct LogonOutcome {
  struct Accepted {};
  struct Rejected {};
  struct Failed {
    std::string message;
  };
  std::variant<Accepted, Rejected, Failed> value;
};

struct PointerImage {
  std::vector<uint8_t> rgba;
  uint16_t width = 0, height = 0, hotspot_x = 0, hotspot_y = 0;
};

namespace event {
struct Outcome {
  LogonOutcome outcome;
};
struct FrameReady {};
struct DesktopSize {
  uint16_t width = 0, height = 0;
};
struct PointerDefault {};
struct PointerHidden {};
struct PointerBitmap {
  std::shared_ptr<const PointerImage> image;
};
struct CapturedKey {
  uint8_t pressed = 0;
  uint16_t scancode = 0;
};
struct PrintJob {
  std::vector<uint8_t> bytes;
};
struct Reconnecting {
  uint32_t attempt = 0;
};
struct SessionEnded {
  bool clean = false;
  // How it ended, in the session's words; the window's reply line when no logon outcome came.
  std::string text;
};
struct ToggleFullscreen {};
}  // namespace event

using UserEvent =
    std::variant<event::Outcome, event::FrameReady, event::DesktopSize, event::PointerDefault,
                 event::PointerHidden, event::PointerBitmap, event::CapturedKey, event::PrintJob,
                 event::Reconnecting, event::SessionEnded, event::ToggleFullscreen>;

// A handle on the window's event loop, usable from any thread. Posting never blocks; it fails
// once the loop has ended, and the poster then drops the event.
class EventProxy {
 public:
  virtual ~EventProxy() = default;
  virtual bool post(UserEvent event) = 0;
};

// Pixels in a mapping of their own, zero when made and put in memory by place_some() and
// place_all(). Whole pages can be given back from the front while the rest is still in use, so
// that moving a picture out of them never holds two copies of it at once.
class OwnPixels {
 public:
  OwnPixels() = default;
  explicit OwnPixels(size_t count);  // throws std::bad_alloc when no memory is left
  OwnPixels(OwnPixels&& other) noexcept;
  OwnPixels& operator=(OwnPixels&& other) noexcept;
  ~OwnPixels() { release(); }

  uint32_t* data() const { return static_cast<uint32_t*>(base_); }
  // The bytes still held.
  size_t bytes() const { return mapped_ - given_back_; }
  void release();
  // Gives back the whole pages among the first `count` pixels; they must not be read again.
  void release_front(size_t count);
  // Puts in place up to `max_bytes` more of the memory, from the front: the first touch of a
  // page, slow in some virtual machines, is paid when there is time for it rather than while a
  // picture is decoded into it. Answers whether some is left. Only memory never written is
  // touched (a zero written where a zero is), so every write to this memory comes after
  // place_all().
  bool place_some(size_t max_bytes);
  void place_all() {
    if (placed_ < mapped_) (void)place_some(mapped_);
  }

 private:
  void* base_ = nullptr;
  size_t mapped_ = 0;
  size_t given_back_ = 0;  // from the front
  size_t placed_ = 0;      // from the front, given back included
};

// The remote screen, shared by the session thread and the window; every access holds `lock`.
// The session decodes straight into `pixels`, and the window presents them from there: while
// the window lends its own buffer and that buffer has the frame's size, the picture lives in
// it and every pixel is written once; otherwise (no buffer lent, another size, a layout the
// frame cannot share) it lives in the frame's own memory and the window copies from it.
class RemoteFrame {
 public:
  std::mutex lock;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t* pixels = nullptr;    // 0x00RRGGBB, `stride` values per row; null when a side is 0
  size_t stride = 0;             // in pixels
  std::vector<rdp::Rect> dirty;  // inclusive rectangles changed since the last draw
  bool full = false;             // the whole frame must be drawn

  uint32_t* row(uint32_t y) { return pixels + size_t{y} * stride; }
  const uint32_t* row(uint32_t y) const { return pixels + size_t{y} * stride; }
  uint32_t& at(uint32_t x, uint32_t y) { return row(y)[x]; }
  // The pixels as bitmaps are decoded into them; memory of the frame's own is all put in place
  // first.
  rdp::ImageView image() {
    if (pixels != nullptr && pixels == own_.data()) own_.place_all();
    return {rdp::PixelFormat::Xrgb32, width, height, reinterpret_cast<uint8_t*>(pixels),
            stride * 4};
  }

  // Adopts a new size: the picture is black, all of it to be drawn. Memory of the frame's own
  // is mapped, and put in place by prepare() or at the first picture.
  void reset(uint16_t w, uint16_t h);
  // Puts up to `max_bytes` more of the frame's own memory in place; answers whether some is
  // left. The session calls it while it has nothing else to do, a step at a time.
  bool prepare(size_t max_bytes) { return own_.place_some(max_bytes); }
  // The window lends its buffer (`w` × `h`, `buffer_stride` values per row, 0x00RRGGBB). When
  // the sizes agree the picture moves into it and the frame's own memory is freed. Lending
  // the buffer already lent changes nothing.
  void lend(uint32_t* buffer, uint32_t w, uint32_t h, size_t buffer_stride);
  // The window takes its buffer back before it may be freed or replaced: the picture moves to
  // the frame's own memory.
  void take_back();
  // Whether the picture lives in the window's buffer.
  bool in_window_buffer() const { return pixels != nullptr && pixels == lent_; }
  // The memory the frame holds of its own, beside the lent buffer.
  size_t own_bytes() const { return own_.bytes(); }

 private:
  void adopt_buffer();
  // The picture in memory of the frame's own, zero.
  void own_memory();

  OwnPixels own_;
  uint32_t* lent_ = nullptr;
  uint32_t lent_width_ = 0;
  uint32_t lent_height_ = 0;
  size_t lent_stride_ = 0;
};

// A message of the clipboard side; its kinds belong to the clipboard.
struct ClipboardCommand;

namespace command {
struct Resize {
  uint32_t width = 0, height = 0, scale = 100;
};
// The window's input as the stack's fast-path encoder takes it.
struct Input {
  std::vector<rdp::input::Event> events;
};
struct Clipboard {
  std::shared_ptr<ClipboardCommand> message;
};
struct Close {};
}  // namespace command

using SessionCommand =
    std::variant<command::Resize, command::Input, command::Clipboard, command::Close>;

// Adopts a new remote desktop size: a black frame of that size, all of it to be drawn, and
// the window told.
void report_desktop_size(RemoteFrame& frame, uint16_t width, uint16_t height, EventProxy& proxy);

}  // namespace tarnhollow::session_rdp
