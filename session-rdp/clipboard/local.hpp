// What the clipboard channel asks of the local clipboard. The X11 component does it on its own
// thread and answers through the command queue; tests put a recorder in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "rdp/cliprdr.hpp"

namespace tarnhollow::session_rdp::clipboard {

class LocalClipboard {
 public:
  virtual ~LocalClipboard() = default;
  // The server's Format List: offer what can be rendered locally.
  virtual void remote_copy(std::vector<rdp::cliprdr::Format> formats) = 0;
  // The remote data asked for by a PasteRequest (ok false: failed or timed out).
  virtual void remote_data(uint32_t format_id, bool ok, std::vector<uint8_t> data) = 0;
  // The server asks for local data in one format; answered with FormatData.
  virtual void local_data_requested(uint32_t format_id) = 0;
  // The server asks for the local format list; answered with CopyFormats.
  virtual void announce_local() = 0;
  // The files of the last local copy (empty when it held none).
  virtual std::vector<std::filesystem::path> local_files() const = 0;
  // Stops the component's work, waiting at most `limit`; false when it did not stop in time
  // (it is then left to end with the process).
  virtual bool stop(std::chrono::milliseconds limit) { return true; }
};

}  // namespace tarnhollow::session_rdp::clipboard
