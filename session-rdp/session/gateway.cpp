/*
 * Turns a gateway address into a Framed that owns the opened connection. The address is parsed and
 * checked first, so a bad one fails before anything is dialed. The dialer then yields a socket of
 * one of several types, which is wrapped as a byte stream and handed to the Framed.
 */
#include "session-rdp/session/gateway.hpp"

#include <fmt/format.h>

#include <memory>
#include <variant>

#include "base/ws_dial_asio.hpp"
#include "session-rdp/startup/logon_context.hpp"
#include "session-rdp/ws_stream.hpp"

namespace tarnhollow::session_rdp {

namespace {

Error url_error(std::string text) {
  return Error(fmt::format("URL error: {}", text));
}

}  // namespace

Result<GatewayRequest> parse_gateway_request(std::string_view address) {
  auto parsed = ws::parse_address(address);
  if (!parsed) return fail(url_error(parsed.error().message()));
  if (parsed->has_user_info)
    return fail(url_error("user information in the address is not supported"));
  return std::move(*parsed);
}

asio::awaitable<Result<Framed>> open_gateway_websocket(std::string address) {
  auto parsed = parse_gateway_request(address);
  if (!parsed) co_return fail(std::move(parsed).error());
  // Read before `parsed` is moved into the dial call below; an address without a port gives 443.
  const uint16_t port = parsed->effective_port();
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await expression.
  ws::DialOptions options{.origin = GATEWAY_ORIGIN, .timeout = {}};
  auto opening = ws::dial(std::move(*parsed), port, std::move(options));
  auto dialed = co_await std::move(opening);
  if (!dialed) {
    const auto* failure = dialed.error().kind<ws::DialFailure>();
    if (failure && failure->stage == ws::DialStage::PlainRefused)
      co_return fail(gateway_refused(address));
    co_return fail(std::move(dialed).error());
  }
  // Each socket type gets its own WsByteStream instantiation; Framed sees only the ByteStream
  // pointer, so the code above it need not know which was dialed.
  co_return std::visit(
      [&](auto& socket) {
        using Socket = std::decay_t<decltype(socket)>;
        return Framed(std::make_unique<WsByteStream<Socket>>(std::move(socket), dialed->tls));
      },
      dialed->socket);
}

}  // namespace tarnhollow::session_rdp
