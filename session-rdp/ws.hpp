// The gateway WebSocket seen as a plain byte stream: received messages become a continuous run
// of bytes, every write is sent as one binary message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.hpp"

namespace tarnhollow::session_rdp {

namespace asio = boost::asio;

// An asynchronous byte stream; used by one task at a time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes, zero at the end of the stream, or an I/O error.
  virtual asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) = 0;
  // Takes the whole slice.
  virtual asio::awaitable<Result<size_t>> write(std::span<const uint8_t> bytes) = 0;
  virtual asio::awaitable<Result<void>> flush() = 0;
  virtual asio::awaitable<Result<void>> shutdown() = 0;
  // Completes once a read would not wait (bytes, the end of the stream or an error are there).
  // It takes nothing, so a caller may race it against other waits and drop it.
  virtual asio::awaitable<void> readable() = 0;
  // The bytes already received, without waiting: zero when none are there yet, and zero with
  // `ended` set at the end of the stream.
  virtual Result<size_t> read_now(std::span<uint8_t> buffer, bool& ended) = 0;
  // Only the first non-empty slice is written, as a plain write.
  asio::awaitable<Result<size_t>> write_vectored(std::span<const std::span<const uint8_t>> slices);
};

}  // namespace tarnhollow::session_rdp
