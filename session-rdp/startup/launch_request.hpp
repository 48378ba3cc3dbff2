// The launch request on standard input: one line, read into a buffer that is wiped whole right
// after it was parsed, before any network call.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "core/session_launch.hpp"

namespace tarnhollow::session_rdp {

using session_launch::Opening;

// Room reserved before the first byte is read; a request that fits never moves.
inline constexpr size_t LAUNCH_REQUEST_RESERVE = 262144;
// The longest request read. A real one holds a login and an icon of at most 128 KiB; the
// bound keeps a launcher that never sends a line feed from exhausting memory.
inline constexpr size_t LAUNCH_REQUEST_LIMIT = size_t{1} << 20;

// A byte buffer that wipes every byte of its storage (not only those used) when it grows,
// when it is wiped and when it goes.
class WipedLineBuffer {
 public:
  explicit WipedLineBuffer(size_t reserve = LAUNCH_REQUEST_RESERVE);
  WipedLineBuffer(const WipedLineBuffer&) = delete;
  WipedLineBuffer& operator=(const WipedLineBuffer&) = delete;
  ~WipedLineBuffer();

  // Reads from `fd` up to and including the first line feed, or to the end of the input.
  // A failing read or bytes that are not UTF-8 fail with the system's description; more than
  // `limit` bytes without a line feed fail with the kind `LineTooLong`.
  Status read_line(int fd, size_t limit = LAUNCH_REQUEST_LIMIT);
  std::string_view text() const { return {storage_.get(), size_}; }
  // Overwrites the whole storage with zeros and empties the buffer.
  void wipe_all();
  // The whole storage, for checking that it was wiped.
  std::span<const char> storage() const { return {storage_.get(), capacity_}; }

 private:
  void grow();
  std::unique_ptr<char[]> storage_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// The kind of a launch request over the limit.
struct LineTooLong {
  size_t limit = 0;
};

// The first stage of the start: reads the first line of `fd` into `buffer`, parses it as the
// launch request and wipes the buffer, whether the parse succeeded or not.
Result<Opening> read_launch_request(int fd, WipedLineBuffer& buffer);

}  // namespace tarnhollow::session_rdp
