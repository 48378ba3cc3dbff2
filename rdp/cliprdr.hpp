// The clipboard channel "cliprdr": capability exchange, Monitor Ready, format lists and their
// responses, format data, file contents, lock and unlock, and the time-outs of locks and of
// unanswered pastes. PDUs in, PDUs and events out; the local clipboard lives elsewhere.
// Time is passed in by the caller as milliseconds of a monotonic clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "rdp/svc.hpp"
#include "rdp/wire.hpp"

namespace tarnhollow::rdp::cliprdr {

inline constexpr const char* CHANNEL_NAME = "cliprdr";

// General capability flags.
inline constexpr uint32_t CB_USE_LONG_FORMAT_NAMES = 0x02;
inline constexpr uint32_t CB_STREAM_FILECLIP_ENABLED = 0x04;
inline constexpr uint32_t CB_FILECLIP_NO_FILE_PATHS = 0x08;
inline constexpr uint32_t CB_CAN_LOCK_CLIPDATA = 0x10;
inline constexpr uint32_t CB_HUGE_FILE_SUPPORT_ENABLED = 0x20;
// File Contents Request flags.
inline constexpr uint32_t FILECONTENTS_SIZE = 0x1;
inline constexpr uint32_t FILECONTENTS_RANGE = 0x2;
// File attributes of the descriptors.
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t CF_HDROP = 15;

// Limits on what the server can make us hold.
inline constexpr size_t MAX_FORMATS = 256;            // per format list
inline constexpr size_t MAX_FORMAT_NAME_UNITS = 256;  // UTF-16 units of one name
inline constexpr size_t MAX_LOCKS = 64;               // clip data ids locked at once
inline constexpr size_t MAX_FILES = 1000;             // descriptors of one file list
inline constexpr size_t MAX_FILE_NAME_UNITS = 259;    // UTF-16 units of a descriptor name
inline constexpr size_t MAX_RANGE = 16u << 20;        // bytes of one File Contents answer
// A repeated Monitor Ready is taken again only this long after the last one taken.
inline constexpr uint64_t MONITOR_READY_INTERVAL_MS = 5'000;
// One Format Data Response, either way: what fits in the longest message the channel takes
// whole after the clipboard header; a longer answer is cut by the channel and refused.
inline constexpr size_t MAX_FORMAT_DATA = svc::MAX_MESSAGE - 8;

inline constexpr const char* FILE_GROUP_DESCRIPTOR_W = "FileGroupDescriptorW";
inline constexpr const char* FILE_CONTENTS = "FileContents";

struct Format {
  uint32_t id = 0;
  std::string name;  // empty for the predefined formats
  bool operator==(const Format&) const = default;
};

struct FileDescriptor {
  uint32_t attributes = FILE_ATTRIBUTE_NORMAL;
  std::optional<uint64_t> last_write_time;  // FILETIME
  std::optional<uint64_t> size;
  std::string name;  // relative directory, backslash and name; the name alone at the top
};

struct FileContentsRequest {
  uint32_t stream_id = 0;
  int32_t index = 0;
  uint32_t flags = 0;
  uint64_t position = 0;
  uint32_t requested = 0;
  std::optional<uint32_t> clip_data_id;
};

struct Settings {
  uint32_t client_flags = 0;  // added to CB_USE_LONG_FORMAT_NAMES
  uint64_t lock_inactivity_ms = 60'000;
  uint64_t lock_lifetime_ms = 7'200'000;
  uint64_t transfer_timeout_ms = 60'000;
};

// Events for the local clipboard side.
struct NegotiatedCapabilities {
  uint32_t flags = 0;
};
struct FormatListRequested {};  // Monitor Ready: announce the local formats
struct Ready {};                // initialisation complete
struct RemoteCopy {
  std::vector<Format> formats;
};
struct FormatDataRequested {
  uint32_t format_id = 0;
};
struct FormatDataReceived {  // answer to our request, or its time-out (ok false)
  uint32_t format_id = 0;
  bool ok = false;
  std::vector<uint8_t> data;
};
struct FileContentsRequested {
  FileContentsRequest request;
};
struct Locked {
  uint32_t clip_data_id = 0;
};
struct Unlocked {
  uint32_t clip_data_id = 0;
  bool expired = false;  // released by the time-out, not by the server
};
using Event =
    std::variant<NegotiatedCapabilities, FormatListRequested, Ready, RemoteCopy,
                 FormatDataRequested, FormatDataReceived, FileContentsRequested, Locked, Unlocked>;

struct Output {
  wire::Messages messages;
  std::vector<Event> events;
};

// The File Contents Response answering a size request: 8 bytes, little-endian.
std::vector<uint8_t> file_size_answer(uint32_t stream_id, uint64_t size);
// The FILEGROUPDESCRIPTORW data of a file list.
Result<std::vector<uint8_t>> encode_file_group_descriptor(std::span<const FileDescriptor> files);

class CliprdrClient {
 public:
  explicit CliprdrClient(Settings settings) : settings_(settings) {}

  // One reassembled PDU of the channel.
  Result<Output> process(std::span<const uint8_t> pdu, uint64_t now_ms);

  // Announces local formats (a local copy). Drops any file list offered before.
  Result<wire::Messages> announce_formats(std::span<const Format> formats);
  // Announces a local file list; the server then reads the descriptors by format data and
  // the files by File Contents. Needs file streaming negotiated.
  Result<wire::Messages> announce_files(std::span<const FileDescriptor> files);
  // Asks for the remote data in one format (a local paste).
  wire::Messages request_data(uint32_t format_id, uint64_t now_ms);
  wire::Messages respond_data(bool ok, std::span<const uint8_t> data);
  wire::Messages respond_file_contents(uint32_t stream_id, bool ok, std::span<const uint8_t> data);
  // Releases locks idle or held too long and gives up a paste left unanswered too long.
  Output sweep(uint64_t now_ms);
  // Gives up the paste in progress at once (its answer could not be read); nothing when none.
  std::optional<FormatDataReceived> give_up_request();

  uint32_t negotiated_flags() const { return negotiated_; }
  // Monitor Ready PDUs left unanswered because they came too soon after the last one.
  uint64_t ignored_monitor_ready() const { return ignored_ready_; }
  // Format id under which the file list is offered.
  static constexpr uint32_t FILE_GROUP_DESCRIPTOR_ID = 0xC0A0;
  static constexpr uint32_t FILE_CONTENTS_ID = 0xC0A1;

 private:
  Result<Output> format_list(wire::Reader& r, uint16_t flags);
  std::vector<uint8_t> encode_format_list(std::span<const Format> formats) const;
  struct Lock {
    uint64_t created = 0;
    uint64_t used = 0;
  };
  Settings settings_;
  uint32_t server_flags_ = 0;
  uint32_t negotiated_ = 0;
  std::optional<std::vector<uint8_t>> file_group_;  // encoded descriptors of the offered list
  std::map<uint32_t, Lock> locks_;
  std::optional<uint64_t> last_ready_ms_;
  uint64_t ignored_ready_ = 0;
  struct Pending {
    uint32_t format_id = 0;
    uint64_t since = 0;
  };
  std::optional<Pending> pending_;
};

}  // namespace tarnhollow::rdp::cliprdr
