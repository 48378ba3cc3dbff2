// Bulk decompression of slow-path and fast-path data: MPPC with an 8 KB or 64 KB history.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::rdp::codec {

// Bits of the compression flags that come with each packet.
namespace bulk {
constexpr uint8_t kTypeMask = 0x0F;
constexpr uint8_t kType8K = 0x00;
constexpr uint8_t kType64K = 0x01;
constexpr uint8_t kCompressed = 0x20;
constexpr uint8_t kAtFront = 0x40;
constexpr uint8_t kFlushed = 0x80;
}  // namespace bulk

// The receiving side of one connection's bulk compression; its history lives across packets.
class MppcDecompressor {
 public:
  MppcDecompressor();

  // Decompresses one packet. The result points into the history (or into `input` for a packet
  // that was sent uncompressed) and stays valid until the next call. Fails on a malformed
  // packet, a reference outside the history, a packet that overflows the history, or a
  // compression type other than 8K and 64K; the history is then reset, as the stream cannot
  // be trusted any more.
  Result<std::span<const uint8_t>> decompress(std::span<const uint8_t> input, uint8_t flags);

  void reset();

 private:
  // The history before the write position is in `history_`; from the write position on it is
  // in `behind_`, which keeps the history as it was when the write position last went back to
  // the front (zeros after a flush). So copies may write whole words past their end.
  std::vector<uint8_t> history_;
  std::vector<uint8_t> behind_;
  std::vector<uint8_t> packet_;  // the packet with zero padding for the bit reader
  size_t size_ = 0;              // history size of the current type
  size_t pos_ = 0;               // where the next packet's output starts
};

// For tests: decode as on a processor without the newer bit instructions (the decoder picks
// the faster build of its loop where the processor has them).
void use_portable_mppc_decoder(bool portable);

}  // namespace tarnhollow::rdp::codec
