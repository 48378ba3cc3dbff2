// The session's framing of the gateway byte stream, however the stream splits its bytes: RDP
// PDUs (TPKT or fast-path) read waiting and without waiting, and DER and RDCleanPath values
// delimited by their length hints. No input may crash it or hand out a value over the frame
// limit. Input: one byte choosing the reader and the size of the stream's chunks, then the
// stream.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "rdp/der.hpp"
#include "rdp/rdcleanpath.hpp"
#include "session-rdp/session/framed.hpp"

namespace sr = tarnhollow::session_rdp;
namespace asio = boost::asio;
using tarnhollow::Result;

namespace {

// Hands out the input in chunks of a fixed size, then the end of the stream.
class ChunkedStream final : public sr::ByteStream {
 public:
  ChunkedStream(std::span<const uint8_t> bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) override {
    co_return take(buffer);
  }
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> bytes) override {
    co_return bytes.size();
  }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
  asio::awaitable<void> readable() override { co_return; }
  Result<size_t> read_now(std::span<uint8_t> buffer, bool& ended) override {
    ended = bytes_.empty();
    return take(buffer);
  }

 private:
  size_t take(std::span<uint8_t> buffer) {
    size_t n = std::min({buffer.size(), chunk_, bytes_.size()});
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_ = bytes_.subspan(n);
    return n;
  }
  std::span<const uint8_t> bytes_;
  size_t chunk_;
};

asio::awaitable<void> read_all(sr::Framed& framed, int mode) {
  for (int values = 0; values < 64; ++values) {
    if (mode == 0) {
      auto pdu = co_await framed.read_pdu();
      if (!pdu) co_return;
      if (pdu->bytes.size() > sr::Framed::MAX_FRAME) std::abort();
    } else if (mode == 1) {
      co_await framed.readable();
      auto pdu = framed.try_read_pdu();
      if (!pdu) co_return;
      if (*pdu && (*pdu)->bytes.size() > sr::Framed::MAX_FRAME) std::abort();
    } else {
      auto value = co_await framed.read_by_hint(
          mode == 2 ? sr::LengthHint(tarnhollow::rdp::der::detect_length)
                    : sr::LengthHint(tarnhollow::rdp::rdcleanpath::detect_length));
      if (!value) co_return;
      if (value->size() > sr::Framed::MAX_FRAME) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  const size_t chunk = 1 + data[0] / 4;
  sr::Framed framed(std::make_unique<ChunkedStream>(std::span(data + 1, size - 1), chunk));
  asio::io_context io(1);
  asio::co_spawn(io, read_all(framed, mode), asio::detached);
  io.run();
  return 0;
}
