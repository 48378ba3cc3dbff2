/*
 * Cuts a byte stream into whole values, with one buffer shared by the different reads. Bytes are
 * appended at the back of `buffer_` and leave from the front once a complete value is there, so
 * leftovers open the next read. The waiting reads loop over fill() until they have enough, while
 * try_read_pdu() takes only what the stream has ready and relies on readable() for the wait.
 * Writes go straight to the stream, past the buffer.
 */
#include "session-rdp/session/framed.hpp"

#include <fmt/format.h>

#include "rdp/errors.hpp"

namespace tarnhollow::session_rdp {

asio::awaitable<Result<void>> Framed::fill() {
  uint8_t chunk[16384];
  auto n = co_await stream_->read(chunk);
  if (!n) co_return fail(std::move(n).error());
  // A read of zero bytes is the end of the stream; as an error it also stops the loops of
  // read_by_hint() and read_pdu(), which would otherwise spin.
  if (*n == 0) co_return fail(rdp::io_error(rdp::IoErrorKind::UnexpectedEof, "not enough bytes"));
  buffer_.insert(buffer_.end(), chunk, chunk + *n);
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<uint8_t>>> Framed::read_by_hint(LengthHint hint) {
  for (;;) {
    auto len = hint(buffer_);
    if (!len)
      co_return fail(
          rdp::io_error(rdp::IoErrorKind::Other, len.error().chain()).context("detection failed"));
    // Checked as soon as the length is known, before the body is awaited: 1048576 bytes pass,
    // 1048577 are refused.
    if (*len && **len > MAX_FRAME)
      co_return fail(rdp::io_error(rdp::IoErrorKind::Other,
                                   fmt::format("frame of {} bytes is too large", **len)));
    // With 10 bytes buffered and a length of 7, the first 7 leave and 3 stay for the next call.
    if (*len && buffer_.size() >= **len) {
      std::vector<uint8_t> frame(buffer_.begin(), buffer_.begin() + long(**len));
      buffer_.erase(buffer_.begin(), buffer_.begin() + long(**len));
      co_return frame;
    }
    auto r = co_await fill();
    if (!r) co_return fail(std::move(r).error());
  }
}

Result<std::optional<Pdu>> Framed::split_pdu() {
  auto info = rdp::x224::detect_pdu(buffer_);
  if (!info) return fail(rdp::io_error(rdp::IoErrorKind::Other, info.error().chain()));
  if (*info && (*info)->length > MAX_FRAME)
    return fail(rdp::io_error(rdp::IoErrorKind::Other,
                              fmt::format("frame of {} bytes is too large", (*info)->length)));
  // An empty optional means incomplete, not failed, and leaves the buffer as it was.
  if (!*info || buffer_.size() < (*info)->length) return std::optional<Pdu>{};
  Pdu pdu{(*info)->kind,
          std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + long((*info)->length))};
  buffer_.erase(buffer_.begin(), buffer_.begin() + long((*info)->length));
  return std::optional<Pdu>{std::move(pdu)};
}

asio::awaitable<void> Framed::readable() {
  // A whole PDU or a bad header is already an answer; only an incomplete one waits.
  auto info = rdp::x224::detect_pdu(buffer_);
  if (!info || (*info && buffer_.size() >= (*info)->length)) co_return;
  co_await stream_->readable();
}

Result<std::optional<Pdu>> Framed::try_read_pdu() {
  for (;;) {
    auto whole = split_pdu();
    if (!whole || *whole) return whole;
    uint8_t chunk[16384];
    bool ended = false;
    auto n = stream_->read_now(chunk, ended);
    if (!n) return fail(std::move(n).error());
    if (ended) return fail(rdp::io_error(rdp::IoErrorKind::UnexpectedEof, "not enough bytes"));
    // Zero bytes without `ended` just means nothing is ready now; what was buffered stays for a
    // later call.
    if (*n == 0) return std::optional<Pdu>{};
    buffer_.insert(buffer_.end(), chunk, chunk + *n);
  }
}

asio::awaitable<Result<Pdu>> Framed::read_pdu() {
  for (;;) {
    auto info = rdp::x224::detect_pdu(buffer_);
    if (!info) co_return fail(rdp::io_error(rdp::IoErrorKind::Other, info.error().chain()));
    if (*info && buffer_.size() >= (*info)->length) {
      Pdu pdu{(*info)->kind,
              std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + long((*info)->length))};
      buffer_.erase(buffer_.begin(), buffer_.begin() + long((*info)->length));
      co_return pdu;
    }
    auto r = co_await fill();
    if (!r) co_return fail(std::move(r).error());
  }
}

asio::awaitable<Result<void>> Framed::write_all(std::span<const uint8_t> bytes) {
  auto n = co_await stream_->write(bytes);
  if (!n) co_return fail(std::move(n).error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Framed::flush() {
  co_return co_await stream_->flush();
}
asio::awaitable<Result<void>> Framed::shutdown() {
  co_return co_await stream_->shutdown();
}

}  // namespace tarnhollow::session_rdp
