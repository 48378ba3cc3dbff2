// The RDP stack's framing over the gateway byte stream: whole PDUs (TPKT or fast-path) or
// values whose length a hint function detects (DER), with the bytes read beyond them kept
// for the next read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "rdp/x224.hpp"
#include "session-rdp/ws.hpp"

namespace tarnhollow::session_rdp {

// Size of the value at the front of the bytes, nothing while more bytes are needed.
using LengthHint = std::function<Result<std::optional<size_t>>(std::span<const uint8_t>)>;

struct Pdu {
  rdp::x224::PduKind kind = rdp::x224::PduKind::X224;
  std::vector<uint8_t> bytes;
};

class Framed {
 public:
  // Values larger than this are refused rather than buffered.
  static constexpr size_t MAX_FRAME = 1 << 20;

  explicit Framed(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  Framed(Framed&&) noexcept = default;
  Framed& operator=(Framed&&) noexcept = default;

  // One whole value as the hint delimits it. The end of the stream before it is complete is
  // an unexpected-end-of-file error "not enough bytes".
  asio::awaitable<Result<std::vector<uint8_t>>> read_by_hint(LengthHint hint);
  // One whole RDP PDU.
  asio::awaitable<Result<Pdu>> read_pdu();
  // Completes once `try_read_pdu` has something to say (a whole PDU, or new bytes, the end of
  // the stream or an error); takes nothing, so it may be raced and dropped.
  asio::awaitable<void> readable();
  // Without waiting: one whole PDU, or nothing while it is incomplete. The end of the stream
  // is the error "not enough bytes".
  Result<std::optional<Pdu>> try_read_pdu();
  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> bytes);
  asio::awaitable<Result<void>> flush();
  asio::awaitable<Result<void>> shutdown();

  // Bytes already received and not yet handed out.
  std::span<const uint8_t> buffered() const { return buffer_; }
  ByteStream& stream() { return *stream_; }

 private:
  asio::awaitable<Result<void>> fill();
  Result<std::optional<Pdu>> split_pdu();
  std::unique_ptr<ByteStream> stream_;
  std::vector<uint8_t> buffer_;
};

}  // namespace tarnhollow::session_rdp
