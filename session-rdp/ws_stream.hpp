// WsByteStream over the WebSocket streams of the dialer (plain or TLS underneath).
// Only the opening and the tests include this heavy header.
//
// One long-lived reader task owns the WebSocket's read side and queues what arrives, so a read
// of the byte stream only waits on that queue: a read that its caller abandons (a race lost
// to a command, a tick or a deadline) takes nothing away and leaves the WebSocket intact.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/ws_dial_asio.hpp"
#include "rdp/errors.hpp"
#include "session-rdp/ws.hpp"

namespace tarnhollow::session_rdp {

namespace beast = boost::beast;

// Every WebSocket error becomes an I/O error of the generic kind that carries its text.
inline Error websocket_error(const boost::system::error_code& ec) {
  return rdp::io_error(rdp::IoErrorKind::Other, ec.message());
}

// How long the closing handshake may wait for the peer's close before the socket is torn
// down; the stream's shutdown itself does not wait for it.
inline constexpr std::chrono::milliseconds DEFAULT_CLOSE_WAIT{2000};

template <class WebSocket>
class WsByteStream final : public ByteStream {
 public:
  // Bytes queued ahead of the reader of the stream before the reader task pauses.
  static constexpr size_t MAX_QUEUED = size_t{8} << 20;

  explicit WsByteStream(WebSocket ws, std::shared_ptr<void> keep = {},
                        std::chrono::milliseconds close_wait = DEFAULT_CLOSE_WAIT)
      : state_(std::make_shared<State>(std::move(ws), std::move(keep))) {
    auto& ws_ref = state_->ws;
    ws_ref.binary(true);
    beast::websocket::stream_base::timeout t{};
    t.handshake_timeout = close_wait;  // bounds the closing handshake
    t.idle_timeout = beast::websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_ref.set_option(t);
    std::weak_ptr<State> weak = state_;
    beast::get_lowest_layer(ws_ref).rate_policy().on_write = [weak] {
      if (auto s = weak.lock()) {
        ++s->writes;
        s->write_signal.cancel();
      }
    };
    asio::co_spawn(ws_ref.get_executor(), reader(state_), asio::detached);
  }

  ~WsByteStream() override {
    // Abandons whatever is still pending: the reader and a closing handshake end with the
    // socket.
    boost::system::error_code ec;
    beast::get_lowest_layer(state_->ws).socket().close(ec);
    state_->data_signal.cancel();
    state_->room_signal.cancel();
    state_->write_signal.cancel();
  }

  WsByteStream(const WsByteStream&) = delete;
  WsByteStream& operator=(const WsByteStream&) = delete;

  WebSocket& websocket() { return state_->ws; }

  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) override {
    using asio::as_tuple, asio::use_awaitable;
    State& s = *state_;
    while (leftover_pos_ >= leftover_.size()) {
      if (!s.queue.empty()) {
        Item& front = s.queue.front();
        if (front.kind == Item::End) co_return size_t{0};
        if (front.kind == Item::Failed) co_return fail(front.error);
        leftover_ = std::move(front.bytes);
        leftover_pos_ = 0;
        s.queued_bytes -= leftover_.size();
        s.queue.pop_front();
        s.room_signal.cancel();
        continue;
      }
      s.data_signal.expires_at(asio::steady_timer::time_point::max());
      co_await s.data_signal.async_wait(as_tuple(use_awaitable));
      // An abandoned read must not take bytes that the next read is owed.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return fail(rdp::io_error(rdp::IoErrorKind::Other, "read abandoned"));
    }
    size_t n = std::min(buffer.size(), leftover_.size() - leftover_pos_);
    if (n) std::memcpy(buffer.data(), leftover_.data() + leftover_pos_, n);
    leftover_pos_ += n;
    co_return n;
  }

  asio::awaitable<void> readable() override {
    using asio::as_tuple, asio::use_awaitable;
    State& s = *state_;
    while (leftover_pos_ >= leftover_.size() && s.queue.empty()) {
      s.data_signal.expires_at(asio::steady_timer::time_point::max());
      co_await s.data_signal.async_wait(as_tuple(use_awaitable));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

  Result<size_t> read_now(std::span<uint8_t> buffer, bool& ended) override {
    State& s = *state_;
    ended = false;
    size_t total = 0;
    while (total < buffer.size()) {
      if (leftover_pos_ < leftover_.size()) {
        size_t n = std::min(buffer.size() - total, leftover_.size() - leftover_pos_);
        std::memcpy(buffer.data() + total, leftover_.data() + leftover_pos_, n);
        leftover_pos_ += n;
        total += n;
        continue;
      }
      if (s.queue.empty()) break;
      Item& front = s.queue.front();
      if (front.kind == Item::End) {
        ended = total == 0;
        break;
      }
      if (front.kind == Item::Failed) {
        if (total) break;
        return fail(front.error);
      }
      leftover_ = std::move(front.bytes);
      leftover_pos_ = 0;
      s.queued_bytes -= leftover_.size();
      s.queue.pop_front();
      s.room_signal.cancel();
    }
    return total;
  }

  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> bytes) override {
    using asio::as_tuple, asio::use_awaitable;
    if (state_->close_started)
      co_return fail(rdp::io_error(rdp::IoErrorKind::Other, "the WebSocket is closing"));
    auto [ec, n] = co_await state_->ws.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                   as_tuple(use_awaitable));
    if (ec) co_return fail(websocket_error(ec));
    co_return bytes.size();
  }

  // Writes complete only once the message is handed to the socket: nothing is left queued.
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }

  // Sends the close frame and completes once it is written; the peer's answer is read by the
  // reader task (it ends the stream) within the close wait.
  asio::awaitable<Result<void>> shutdown() override {
    using asio::as_tuple, asio::use_awaitable;
    auto s = state_;
    if (!s->close_started) {
      s->close_started = true;
      s->writes_before_close = s->writes;
      if (!s->ws.is_open()) {
        s->close_done = true;
      } else {
        asio::co_spawn(
            s->ws.get_executor(),
            [s]() -> asio::awaitable<void> {
              auto [ec] = co_await s->ws.async_close(beast::websocket::close_code::normal,
                                                     as_tuple(use_awaitable));
              s->close_done = true;
              s->close_error = ec;
              s->write_signal.cancel();
            },
            asio::detached);
      }
    }
    while (!s->close_done && s->writes == s->writes_before_close) {
      s->write_signal.expires_at(asio::steady_timer::time_point::max());
      co_await s->write_signal.async_wait(as_tuple(use_awaitable));
    }
    if (s->writes == s->writes_before_close && s->close_error &&
        s->close_error != beast::websocket::error::closed)
      co_return fail(websocket_error(s->close_error));
    co_return Result<void>{};
  }

 private:
  struct Item {
    enum Kind { Data, End, Failed } kind = Data;
    std::vector<uint8_t> bytes;
    Error error;
  };

  struct State {
    State(WebSocket w, std::shared_ptr<void> k)
        : keep(std::move(k)),
          ws(std::move(w)),
          data_signal(ws.get_executor()),
          room_signal(ws.get_executor()),
          write_signal(ws.get_executor()) {}
    std::shared_ptr<void> keep;  // what the WebSocket relies on (the TLS context)
    WebSocket ws;
    std::deque<Item> queue;
    size_t queued_bytes = 0;
    asio::steady_timer data_signal;   // cancelled when an item is queued
    asio::steady_timer room_signal;   // cancelled when queued bytes are taken
    asio::steady_timer write_signal;  // cancelled when a write reaches the socket
    uint64_t writes = 0;
    uint64_t writes_before_close = 0;
    bool close_started = false;
    bool close_done = false;
    boost::system::error_code close_error;
  };

  static void push(State& s, Item item) {
    s.queued_bytes += item.bytes.size();
    s.queue.push_back(std::move(item));
    s.data_signal.cancel();
  }

  static asio::awaitable<void> reader(std::shared_ptr<State> sp) {
    using asio::as_tuple, asio::use_awaitable;
    State& s = *sp;
    for (;;) {
      while (s.queued_bytes > MAX_QUEUED) {
        s.room_signal.expires_at(asio::steady_timer::time_point::max());
        co_await s.room_signal.async_wait(as_tuple(use_awaitable));
        if (!beast::get_lowest_layer(s.ws).socket().is_open()) co_return;
      }
      beast::flat_buffer message;
      auto [ec, n] = co_await s.ws.async_read(message, as_tuple(use_awaitable));
      if (ec == beast::websocket::error::closed || ec == asio::error::eof ||
          ec == asio::ssl::error::stream_truncated) {
        push(s, Item{Item::End, {}, {}});
        co_return;
      }
      if (ec) {
        push(s, Item{Item::Failed, {}, websocket_error(ec)});
        co_return;
      }
      // Text messages count like binary ones; pings and pongs never reach here. An empty
      // message would read as the end of the stream, so it is skipped.
      auto data = message.cdata();
      if (data.size() == 0) continue;
      const auto* p = static_cast<const uint8_t*>(data.data());
      push(s, Item{Item::Data, std::vector<uint8_t>(p, p + data.size()), {}});
    }
  }

  std::shared_ptr<State> state_;
  std::vector<uint8_t> leftover_;
  size_t leftover_pos_ = 0;
};

}  // namespace tarnhollow::session_rdp
