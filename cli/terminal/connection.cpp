/*
 * Opens a WebSocket to the gateway, sends the token and a HELLO, and then exchanges sealed frames
 * over it. terminal_connect checks its inputs and derives the frame keys before it dials, and
 * hands back a connection only once the codec reports the gateway's hello complete. After that,
 * Impl drives an io_context by hand on the calling thread: sends run it until the write finishes,
 * while a read may stay pending from one call to the next. Messages read go into the codec, and
 * next_event takes its queued frames out, sending replies on the way. close_terminal ends the
 * session, and the connection cannot be used after it.
 */
#include "cli/terminal/connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "base/ws_dial_asio.hpp"

namespace tarnhollow::terminal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// The wait of the terminal_frame_open overload without arguments, and the unit of the closing
// wait.
constexpr auto kReadTimeout = std::chrono::milliseconds(200);
// Bounds the TCP connection, TLS and the upgrade of the opening.
constexpr auto kOpenTimeout = std::chrono::seconds(30);
// With kReadTimeout this gives close() 10 x 200 ms = 2 s to finish the close exchange.
constexpr int kCloseReads = 10;
// A binary message may carry many frames; bound what one message may hold.
constexpr size_t kMaxMessage = size_t{8} << 20;

std::string reason_of(const error_code& ec) {
  return ec.message();
}

// Text for the error raised when the gateway closes before HELLO_OK. Code 1000 with reason "bye"
// gives `Some(CloseFrame { code: 1000, reason: "bye" })`; "None" needs both a missing code and an
// empty reason.
std::string close_diagnostic(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none && reason.reason.empty()) return "None";
  return "Some(CloseFrame { code: " + std::to_string(static_cast<unsigned>(reason.code)) +
         ", reason: \"" + std::string(reason.reason.data(), reason.reason.size()) + "\" })";
}

// Errors that mean the peer or the connection is gone. next_event turns them into a Closed event
// instead of a failure, including a TLS stream cut off without its closing alert
// (stream_truncated).
bool is_closed_error(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::ssl::error::stream_truncated;
}

// The WebSocket, over plain TCP or TLS, behind one interface.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual error_code write_sync(asio::const_buffer bytes) = 0;
  virtual error_code read_sync(beast::flat_buffer& buffer) = 0;
  virtual bool got_text() const = 0;
  virtual websocket::close_reason reason() const = 0;
  // The buffer must stay alive and untouched until `done` runs; Impl keeps it as a member because
  // a read can outlast the call that started it.
  virtual void async_read(beast::flat_buffer& buffer,
                          std::function<void(error_code, size_t)> done) = 0;
  // The bytes are not copied, so they must live until `done` runs. WebSocket writes must not
  // overlap either; Impl::send meets both rules by waiting for completion.
  virtual void async_write(asio::const_buffer bytes,
                           std::function<void(error_code, size_t)> done) = 0;
  virtual void async_close(std::function<void(error_code)> done) = 0;
  // Drops the TCP connection without a close frame; operations still pending then complete with an
  // error.
  virtual void shutdown_socket() = 0;
};

// One implementation for both stream types: connect_with instantiates it with whichever
// alternative the dial returned, and the rest of the code sees only Socket.
template <class Stream>
class SocketOf final : public Socket {
 public:
  explicit SocketOf(Stream ws) : ws_(std::move(ws)) {
    // Options hold for the whole connection: outgoing messages are binary, a read of a message
    // above 8 MiB (8 << 20 = 8388608 bytes) fails, and each write leaves as a single WebSocket
    // frame.
    ws_.binary(true);
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
  }
  error_code write_sync(asio::const_buffer bytes) override {
    error_code ec;
    ws_.write(bytes, ec);
    return ec;
  }
  error_code read_sync(beast::flat_buffer& buffer) override {
    error_code ec;
    ws_.read(buffer, ec);
    return ec;
  }
  bool got_text() const override { return ws_.got_text(); }
  websocket::close_reason reason() const override { return ws_.reason(); }
  void async_read(beast::flat_buffer& buffer,
                  std::function<void(error_code, size_t)> done) override {
    ws_.async_read(buffer, std::move(done));
  }
  void async_write(asio::const_buffer bytes,
                   std::function<void(error_code, size_t)> done) override {
    ws_.async_write(bytes, std::move(done));
  }
  void async_close(std::function<void(error_code)> done) override {
    ws_.async_close(websocket::close_reason(), std::move(done));
  }
  void shutdown_socket() override {
    error_code ec;
    // The lowest layer is the TCP stream, below any TLS. Errors are ignored because the socket may
    // already be disconnected, and this also runs from a destructor.
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(asio::socket_base::shutdown_both, ec);
    socket.close(ec);
  }

 private:
  Stream ws_;
};

}  // namespace

struct TerminalConnection::Impl {
  // Members are destroyed in reverse order, so the socket goes before the TLS context and the
  // io_context it was opened with. Keep these three in this order.
  asio::io_context io;
  std::shared_ptr<asio::ssl::context> tls;
  std::unique_ptr<Socket> socket;
  std::optional<FrameCodec> codec;
  beast::flat_buffer buffer;
  // A read that outlives one 200 ms wait stays pending for the next call.
  bool read_pending = false;
  // Set when a read has finished but next_event has not yet taken its result. send() can cause
  // this too, since it runs whatever handler is ready on the shared io_context.
  bool read_done = false;
  error_code read_ec;
  // Set when the peer is found gone or close() begins; from then on send() refuses and next_event
  // reports Closed once the codec's queue is empty.
  bool closed = false;

  ~Impl() {
    if (socket) socket->shutdown_socket();
  }

  // Call only when no read is pending, because it clears the buffer that read would be filling.
  // The handler keeps `this`, which stays valid when a TerminalConnection is moved, since only the
  // pointer to Impl moves.
  void start_read() {
    read_pending = true;
    read_done = false;
    buffer.clear();
    socket->async_read(buffer, [this](error_code ec, size_t) {
      read_ec = ec;
      read_done = true;
      read_pending = false;
    });
  }

  // Writes one message and returns once it is complete, so the caller's frame needs to live no
  // longer than the call.
  Status send(std::span<const uint8_t> frame) {
    if (closed) return fail("enviar frame: conexão encerrada");
    bool done = false;
    error_code ec;
    socket->async_write(asio::buffer(frame.data(), frame.size()), [&](error_code e, size_t) {
      ec = e;
      done = true;
    });
    // A context that has run out of work is stopped, and run_one would return 0 at once; restart
    // clears that state.
    io.restart();
    // run_one may run the pending read's handler instead of the write's, so the loop goes by
    // `done` and not by the number of handlers run. A read finished here is kept in read_done for
    // next_event.
    while (!done) {
      if (io.run_one() == 0) {
        if (done) break;
        return fail("enviar frame: operação interrompida");
      }
      io.restart();
    }
    if (ec) return fail("enviar frame: " + reason_of(ec));
    return {};
  }

  // Waits on the descriptors a caller wants to hear from, beside the socket. Each one is
  // watched through the reactor for the length of one wait and handed back untouched.
  struct Wakers {
    std::vector<asio::posix::stream_descriptor> watched;
    // Shared with the handlers, so that one completing after this object is gone still writes to
    // live memory.
    std::shared_ptr<bool> woken = std::make_shared<bool>(false);

    Wakers(asio::io_context& io, std::span<const int> fds) {
      watched.reserve(fds.size());
      for (int fd : fds) {
        auto& d = watched.emplace_back(io);
        error_code ec;
        d.assign(fd, ec);
        if (ec) {
          // A descriptor the reactor cannot watch (a plain file) is always ready to read.
          *woken = true;
          continue;
        }
        // Any completion except a cancellation counts as a wake-up, errors included: the caller
        // then looks at the descriptor itself.
        d.async_wait(asio::posix::descriptor_base::wait_read, [woken = woken](error_code e) {
          if (e != asio::error::operation_aborted) *woken = true;
        });
      }
    }
    ~Wakers() {
      for (auto& d : watched) {
        if (!d.is_open()) continue;
        error_code ec;
        // Cancel ends the wait, and release gives up the descriptor without closing it; the
        // destructor of stream_descriptor would otherwise close a descriptor that belongs to the
        // caller.
        d.cancel(ec);
        (void)d.release();
      }
    }
  };

  // Returns one event per call. Queued frames come first, then the result of a read already
  // finished, and only then a wait. A default TerminalEvent means nothing complete arrived; the
  // read stays pending and the next call picks it up.
  Result<TerminalEvent> next_event(std::span<const int> wake, std::chrono::milliseconds wait) {
    // Fixed once for the call: a message that completes no frame sends the loop round again
    // without extending the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::optional<Wakers> wakers;
    // The cancelled waits complete inside the io_context; run them out before the descriptors
    // go back to the caller, so no handler outlives this call.
    struct Drain {
      std::optional<Wakers>& w;
      asio::io_context& io;
      // Runs on every return. It is declared after `wakers` and so destroyed first, while the
      // optional it resets still exists. The poll may also complete the socket read, which
      // read_done keeps for the next call.
      ~Drain() {
        if (!w) return;
        w.reset();
        io.restart();
        io.poll();
      }
    } drain{wakers, io};
    while (true) {
      // One message can hold several frames, so the queue is emptied before the socket is read
      // again. A reply the codec asks for is sent before the event that came with it is returned.
      while (codec->has_queued()) {
        TH_TRY(Incoming incoming, codec->next());
        if (!incoming.reply.empty()) TH_TRY_VOID(send(incoming.reply));
        if (incoming.event) return std::move(*incoming.event);
      }
      if (closed) return TerminalEvent{TerminalEvent::Kind::Closed, {}, {}, {}};
      // A read left pending by an earlier call, or finished while send() ran, must not be started
      // again: its data would be lost when the buffer is cleared.
      if (!read_pending && !read_done) start_read();
      if (!wakers && !wake.empty()) wakers.emplace(io, wake);
      io.restart();
      while (!read_done) {
        // Tested before the deadline and before each wait, so a descriptor that could not be
        // watched ends the call without blocking.
        if (wakers && *wakers->woken) return TerminalEvent{};
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return TerminalEvent{};
        if (io.run_one_for(deadline - now) == 0 && !read_done) {
          if (std::chrono::steady_clock::now() >= deadline) return TerminalEvent{};
          io.restart();
        }
      }
      // Marks the result as taken; otherwise the next turn would process the same buffer again.
      read_done = false;
      if (read_ec) {
        if (is_closed_error(read_ec)) {
          closed = true;
          return TerminalEvent{TerminalEvent::Kind::Closed, {}, {}, {}};
        }
        return fail("terminal: erro no WebSocket: " + reason_of(read_ec));
      }
      if (socket->got_text()) return fail("terminal: frame de texto inesperado");
      auto data = buffer.cdata();
      TH_TRY_VOID(codec->receive({static_cast<const uint8_t*>(data.data()), data.size()}));
      buffer.clear();
    }
  }

  // Does nothing if the connection is already marked closed. `closed` is set before the exchange
  // starts, so no send can follow the close frame.
  void close() {
    if (closed || !socket) return;
    closed = true;
    bool close_done = false;
    socket->async_close([&](error_code) { close_done = true; });
    // The close completes when the gateway's close is read, by the pending read or by the
    // close itself; bounded by ten read time-outs.
    const auto deadline = std::chrono::steady_clock::now() + kCloseReads * kReadTimeout;
    io.restart();
    while (!close_done || read_pending) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (io.run_one_for(deadline - now) == 0) {
        if (io.stopped()) io.restart();
      }
      // The close handshake needs the incoming stream read up to the gateway's close frame, so a
      // finished read without an error is discarded and another one started.
      if (read_done && !read_ec && !close_done) {
        // A data message while waiting: skipped, read on.
        read_done = false;
        start_read();
      } else if (read_done) {
        read_pending = false;
      }
    }
    // After the deadline the close or the read can still be pending. Closing the socket aborts
    // them, and the poll below runs their handlers now, while `close_done`, which one of them
    // holds by reference, still exists.
    socket->shutdown_socket();
    io.restart();
    io.poll();
  }
};

// Impl is complete only in this file, and the unique_ptr needs that to delete it, which is why the
// destructor and the moves are defined here.
TerminalConnection::TerminalConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TerminalConnection::TerminalConnection(TerminalConnection&&) noexcept = default;
TerminalConnection& TerminalConnection::operator=(TerminalConnection&&) noexcept = default;
TerminalConnection::~TerminalConnection() = default;

uint64_t TerminalConnection::send_counter() const {
  return impl_->codec->send_counter();
}

// The one path by which session frames leave: the codec seals the payload, then Impl::send writes
// it as one message. impl_ must be set, so call this neither after close_terminal nor on a
// moved-from connection.
Status TerminalConnection::seal_frame(FrameType type, std::span<const uint8_t> payload) {
  auto frame = impl_->codec->seal(type, payload);
  if (!frame) return fail("selar frame: " + frame.error().message());
  return impl_->send(*frame);
}

Status TerminalConnection::send_exec_request(const ExecRequest& request) {
  std::string json = exec_request_json(request);
  // A command the command line accepts can grow past one frame once escaped; refuse it here
  // with a way out instead of a frame the agent must reject.
  if (json.size() > kMaxSealedPayload) {
    wipe(json);
    return fail(
        "O comando não cabe num pedido de execução do terminal depois de escapado. Mande o "
        "script pelo stdin, ex.: `tarnhollow connect <acesso> -c 'bash -s' < script.sh`.");
  }
  auto status =
      seal_frame(FrameType::Exec, {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
  // The JSON holds the command, so it is wiped whether or not the send succeeded.
  wipe(json);
  return status;
}

// Splits the bytes into frames of at most kMaxSealedPayload, called M here: 2M + 5 bytes go out as
// M, M and 5. Empty input sends nothing and succeeds. A failure stops the loop, with the earlier
// pieces already sent.
Status TerminalConnection::send_data_frames(std::span<const uint8_t> bytes) {
  for (size_t pos = 0; pos < bytes.size(); pos += kMaxSealedPayload) {
    TH_TRY_VOID(seal_frame(FrameType::Data,
                           bytes.subspan(pos, std::min(kMaxSealedPayload, bytes.size() - pos))));
  }
  return {};
}

Status TerminalConnection::send_terminal_resize(uint16_t cols, uint16_t rows) {
  std::string json = resize_json(cols, rows);
  return seal_frame(FrameType::Resize,
                    {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

Status TerminalConnection::send_ping() {
  return seal_frame(FrameType::Ping, {});
}

Status TerminalConnection::send_stdin_eof() {
  return seal_frame(FrameType::StdinEof, {});
}

Result<TerminalEvent> TerminalConnection::terminal_frame_open() {
  return impl_->next_event({}, std::chrono::duration_cast<std::chrono::milliseconds>(kReadTimeout));
}

Result<TerminalEvent> TerminalConnection::terminal_frame_open(std::span<const int> wake,
                                                              std::chrono::milliseconds wait) {
  return impl_->next_event(wake, wait);
}

// Can be called twice or on a moved-from connection, because it tests the pointer first. When the
// peer has already closed, Impl::close returns at once and the reset drops the socket.
void TerminalConnection::close_terminal() {
  if (impl_) impl_->close();
  impl_.reset();
}

namespace {

Result<TerminalConnection> connect_with(EphemeralKey& key, std::string_view proxy_address,
                                        std::string_view origin, const SecretString& token,
                                        std::string_view grant, std::string_view agent_public_key) {
  // All key work comes before the dial, so a malformed grant or agent key fails without any
  // network traffic. The jti read here becomes the salt of the frame keys.
  TH_TRY(std::string jti, check_grant_jwt(grant));
  TH_TRY(AgentPublicKey agent, decode_agent_public_key(agent_public_key));
  TH_TRY(SecretBytes shared, agent_shared_secret(key, agent));
  TH_TRY(FrameKeys keys, derive_frame_keys(shared, jti));

  auto parsed = ws::parse_address(proxy_address);
  if (!parsed) return fail("proxyAddress inválido: " + parsed.error().message());
  const ws::Address& address = *parsed;
  // The origin becomes an HTTP header value, where a CR or LF would end the line. Tab is the one
  // control byte allowed; bytes from 128 up pass.
  for (unsigned char c : origin) {
    if ((c < 32 && c != '\t') || c == 127)
      return fail("Origin inválida: byte de controle no valor do cabeçalho");
  }
  if (address.host.empty()) return fail("proxyAddress sem host");
  const std::string& scheme = address.scheme;
  const char* const plain_refused =
      "proxyAddress: ws sem TLS só é aceito para localhost, 127.0.0.1 ou [::1]";
  bool tls = false;
  if (scheme == "wss") {
    tls = true;
  } else if (scheme == "ws") {
    // Without TLS the token and the grant would cross the network in the clear, so ws is limited
    // to loopback names.
    if (!address.is_loopback_name()) return fail(plain_refused);
  } else {
    return fail("proxyAddress: esquema não suportado: " + scheme);
  }
  const uint16_t port = address.port.value_or(tls ? 443 : 80);

  auto impl = std::make_unique<TerminalConnection::Impl>();
  auto dialed = ws::dial_blocking(impl->io, address, port,
                                  {.origin = std::string(origin), .timeout = kOpenTimeout});
  if (!dialed) {
    const Error& e = dialed.error();
    const auto* failure = e.kind<ws::DialFailure>();
    // An error that carries no DialFailure is reported as a connection failure.
    switch (failure ? failure->stage : ws::DialStage::Connect) {
      case ws::DialStage::TlsContext:
        return fail("TLS: " + e.message());
      case ws::DialStage::TlsName:
        return fail(e.message());
      case ws::DialStage::PlainRefused:
        return fail(plain_refused);
      case ws::DialStage::TlsHandshake:
      case ws::DialStage::Upgrade:
        return fail("handshake com o gateway: " + e.message());
      default:
        return fail("conectar no gateway: " + e.message());
    }
  }
  impl->tls = std::move(dialed->tls);
  // Moves the dialed stream into the SocketOf for its own type; from here on, plain TCP and TLS
  // are handled alike.
  impl->socket = std::visit(
      [](auto& ws) -> std::unique_ptr<Socket> {
        return std::make_unique<SocketOf<std::decay_t<decltype(ws)>>>(std::move(ws));
      },
      dialed->socket);

  // The order is fixed: the raw token as a message of its own, then HELLO as a plain frame. Sealed
  // frames start only after the gateway's hello.
  error_code ec = impl->socket->write_sync(asio::buffer(token.data(), token.size()));
  if (ec) return fail("enviar token: " + reason_of(ec));
  // HELLO carries the grant: both of its copies are wiped once sent.
  std::string hello_text = hello_json(grant, key.point_base64());
  auto hello = encode_plain_frame(hello_text);
  wipe(hello_text);
  if (!hello) return fail(hello.error());
  ec = impl->socket->write_sync(asio::buffer(*hello));
  wipe(*hello);
  if (ec) return fail("enviar HELLO: " + reason_of(ec));

  impl->codec.emplace(std::move(keys));
  // The hello may be spread over several messages: each is fed to the codec until it reports
  // completion.
  while (true) {
    impl->buffer.clear();
    ec = impl->socket->read_sync(impl->buffer);
    if (ec == websocket::error::closed)
      return fail("terminal: gateway fechou antes do HELLO_OK (" +
                  close_diagnostic(impl->socket->reason()) + ")");
    // These errors mean no message yet, so the read is tried again with an emptied buffer.
    if (ec == asio::error::interrupted || ec == asio::error::would_block ||
        ec == asio::error::try_again || ec == asio::error::timed_out)
      continue;
    if (ec) return fail("terminal: erro no WebSocket antes do HELLO_OK: " + reason_of(ec));
    if (impl->socket->got_text()) return fail("terminal: frame de texto inesperado");
    auto data = impl->buffer.cdata();
    TH_TRY(bool complete,
           impl->codec->receive_hello({static_cast<const uint8_t*>(data.data()), data.size()}));
    if (complete) break;
  }
  impl->buffer.clear();
  return TerminalConnection(std::move(impl));
}

}  // namespace

Result<TerminalConnection> terminal_connect(EphemeralKey& key, std::string_view proxy_address,
                                            std::string_view origin, const SecretString& token,
                                            std::string_view grant,
                                            std::string_view agent_public_key) {
  // connect_with has many early returns; keeping them behind this one call lets a single wipe
  // cover success and failure alike.
  auto connection = connect_with(key, proxy_address, origin, token, grant, agent_public_key);
  key.wipe();
  return connection;
}

}  // namespace tarnhollow::terminal
