/*
 * Reduces a gathered write to one write call, so the count returned may cover only part.
 */
#include "session-rdp/ws.hpp"

namespace tarnhollow::session_rdp {

asio::awaitable<Result<size_t>> ByteStream::write_vectored(
    std::span<const std::span<const uint8_t>> slices) {
  for (auto s : slices)
    if (!s.empty()) co_return co_await write(s);
  co_return co_await write({});
}

}  // namespace tarnhollow::session_rdp
