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

// The remote screen, shared by the session thread and the window; every access holds `lock`.
struct RemoteFrame {
  std::mutex lock;
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB, row-major
  std::vector<rdp::Rect> dirty;  // inclusive rectangles changed since the last draw
  bool full = false;             // the whole frame must be drawn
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
