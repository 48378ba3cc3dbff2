// The local clipboard over X11 selections. It keeps its own display connection and thread:
// it owns CLIPBOARD while the remote side offers text, answers local pastes by asking the
// session for the remote data, and reports local copies (text and file lists) to the session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "rdp/cliprdr.hpp"
#include "session-rdp/clipboard/command.hpp"
#include "session-rdp/clipboard/local.hpp"

namespace tarnhollow::session_rdp::clipboard {

inline constexpr uint32_t CF_UNICODETEXT = 13;

// Unicode text of the channel (UTF-16LE, CRLF line ends, one zero unit at the end) from
// local UTF-8 text, and back (up to the first zero unit, CRLF to LF).
std::vector<uint8_t> unicode_text_from_utf8(std::string_view text);
std::string utf8_from_unicode_text(std::span<const uint8_t> data);

class X11Clipboard final : public LocalClipboard {
 public:
  // Called on the component's thread for every message to the session.
  using Sink = std::function<void(ClipboardCommand)>;

  // Opens `display` (the default display when empty) and starts the thread.
  static Result<std::unique_ptr<X11Clipboard>> start(const std::string& display, Sink sink);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // The server's Format List: take CLIPBOARD and offer what can be rendered locally.
  void remote_copy(std::vector<rdp::cliprdr::Format> formats) override;
  // The remote data asked for by a PasteRequest (ok false: the server failed or timed out).
  void remote_data(uint32_t format_id, bool ok, std::vector<uint8_t> data) override;
  // The server asks for local data in one format; answered with FormatData.
  void local_data_requested(uint32_t format_id) override;
  // The server asks for the local format list; answered with CopyFormats.
  void announce_local() override;
  // The files of the last local copy (empty when it held none).
  std::vector<std::filesystem::path> local_files() const override;
  // The thread looks for the stop between tasks and inside every wait for another client.
  bool stop(std::chrono::milliseconds limit) override;

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnhollow::session_rdp::clipboard
