// WsByteStream over the WebSocket streams of the gateway opening (plain or TLS underneath).
// Only the opening and the tests include this heavy header.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstring>
#include <vector>

#include "rdp/errors.hpp"
#include "session-rdp/src/ws.hpp"

namespace tarnhollow::session_rdp {

namespace beast = boost::beast;

// Every WebSocket error becomes an I/O error of the generic kind that carries its text.
inline Error websocket_error(const boost::system::error_code& ec) {
  return rdp::io_error(rdp::IoErrorKind::Other, ec.message());
}

template <class WebSocket>
class WsByteStream final : public ByteStream {
 public:
  explicit WsByteStream(WebSocket ws) : ws_(std::move(ws)) { ws_.binary(true); }
  WebSocket& websocket() { return ws_; }

  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) override {
    using asio::as_tuple, asio::use_awaitable;
    while (leftover_pos_ >= leftover_.size()) {
      leftover_.clear();
      leftover_pos_ = 0;
      beast::flat_buffer message;
      auto [ec, n] = co_await ws_.async_read(message, as_tuple(use_awaitable));
      if (ec == beast::websocket::error::closed || ec == asio::error::eof ||
          ec == asio::ssl::error::stream_truncated)
        co_return size_t{0};
      if (ec) co_return fail(websocket_error(ec));
      // Text messages count like binary ones; pings and pongs never reach here. An empty
      // message would read as the end of the stream, so it is skipped.
      auto data = message.cdata();
      const auto* p = static_cast<const uint8_t*>(data.data());
      leftover_.assign(p, p + data.size());
    }
    size_t n = std::min(buffer.size(), leftover_.size() - leftover_pos_);
    if (n) std::memcpy(buffer.data(), leftover_.data() + leftover_pos_, n);
    leftover_pos_ += n;
    co_return n;
  }

  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> bytes) override {
    using asio::as_tuple, asio::use_awaitable;
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), as_tuple(use_awaitable));
    if (ec) co_return fail(websocket_error(ec));
    co_return bytes.size();
  }

  // Writes complete only once the message is handed to the socket: nothing is left queued.
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }

  asio::awaitable<Result<void>> shutdown() override {
    using asio::as_tuple, asio::use_awaitable;
    if (!ws_.is_open()) co_return Result<void>{};
    auto [ec] =
        co_await ws_.async_close(beast::websocket::close_code::normal, as_tuple(use_awaitable));
    if (ec && ec != beast::websocket::error::closed) co_return fail(websocket_error(ec));
    co_return Result<void>{};
  }

 private:
  WebSocket ws_;
  std::vector<uint8_t> leftover_;
  size_t leftover_pos_ = 0;
};

}  // namespace tarnhollow::session_rdp
