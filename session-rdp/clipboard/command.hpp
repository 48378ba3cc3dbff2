// The messages of the local clipboard side to the session thread (inside command::Clipboard).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "rdp/cliprdr.hpp"
#include "session-rdp/messages.hpp"

namespace tarnhollow::session_rdp {

namespace clip {
// The local clipboard changed, or the server asked for the list: the local formats.
struct CopyFormats {
  std::vector<rdp::cliprdr::Format> formats;
};
// The local data answering the server's request for one format.
struct FormatData {
  std::vector<uint8_t> data;
  bool error = false;
};
// A local program pastes a format that the remote side offered.
struct PasteRequest {
  uint32_t format_id = 0;
};
// The answer to a File Contents Request.
struct FileContents {
  uint32_t stream_id = 0;
  std::vector<uint8_t> data;
  bool error = false;
};
// Files on the local clipboard when the channel became ready.
struct CopyFiles {
  std::vector<rdp::cliprdr::FileDescriptor> files;
};
struct Failure {
  std::string message;
};
}  // namespace clip

struct ClipboardCommand {
  std::variant<clip::CopyFormats, clip::FormatData, clip::PasteRequest, clip::FileContents,
               clip::CopyFiles, clip::Failure>
      kind;
};

}  // namespace tarnhollow::session_rdp
