/*
 * Takes one connection attempt from an open gateway transport to a finished RDP connection.
 * connect_session sends the X.224 request inside RDCleanPath, takes the server's public key from
 * the answer, runs CredSSP with it, waits for the window's terms when there is a gate, registers
 * the static channels and hands over to connect_sequence. One connector carries the state through
 * all of this, so its calls must keep this order. The first failure ends the attempt.
 */
#include "session-rdp/session/connect.hpp"

#include <fmt/format.h>

#include <variant>

#include "base/log.hpp"
#include "rdp/credssp.hpp"
#include "rdp/der.hpp"
#include "rdp/errors.hpp"
#include "rdp/rdcleanpath.hpp"
#include "rdp/x224.hpp"
#include "rdp/x509.hpp"
#include "session-rdp/session/config.hpp"
#include "session-rdp/session/desktop_gate.hpp"

namespace tarnhollow::session_rdp {

namespace rcp = rdp::rdcleanpath;

namespace {
constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::session";
}  // namespace

Result<std::vector<uint8_t>> NoKdcClient::send(std::span<const uint8_t>) const {
  return fail(rdp::connection_error(rdp::ConnectionError{rdp::ConnectionErrorKind::General},
                                    "sem KDC (só NTLM)"));
}

std::string server_name_of(std::string_view destination) {
  return std::string(destination.substr(0, destination.find(':')));
}

asio::awaitable<Result<void>> run_credssp(Framed& transport, rdp::ClientConnector& connector,
                                          const std::string& server_name,
                                          const std::vector<uint8_t>& server_public_key,
                                          const Credential& credential, const NoKdcClient&) {
  using rdp::ConnectionError, rdp::ConnectionErrorKind;
  rdp::credssp::Client client(
      rdp::ntlm::Identity{credential.username, credential.domain, credential.password}, server_name,
      server_public_key);
  // Owns the bytes that current points at, so it must stay unchanged until step has returned. It
  // is empty in the first round, where the client speaks first.
  std::optional<std::vector<uint8_t>> server_message;
  for (;;) {
    std::optional<std::span<const uint8_t>> current;
    if (server_message) current = *server_message;
    auto out = client.step(current);
    if (!out) co_return fail(std::move(out).error());
    if (!out->send.empty()) {
      auto w = co_await transport.write_all(out->send);
      // The message can carry authentication data, so it is wiped before the write's result is
      // looked at, which covers a failed write too.
      wipe(out->send);
      if (!w)
        co_return fail(rdp::connection_error(ConnectionError{ConnectionErrorKind::Io}, "write all",
                                             w.error()));
    }
    // Tested after the write because the last message still has to go out. Only then may the
    // connector leave its CredSSP state.
    if (!out->expects_reply) {
      auto done = connector.mark_credssp_done();
      if (!done) co_return fail(std::move(done).error());
      co_return Result<void>{};
    }
    // CredSSP messages are DER structures with no outer framing, so the length in the DER header
    // tells where each one ends.
    auto frame = co_await transport.read_by_hint(rdp::der::detect_length);
    if (!frame)
      co_return fail(rdp::connection_error(ConnectionError{ConnectionErrorKind::Io},
                                           "read frame by hint", frame.error()));
    server_message = std::move(*frame);
  }
}

asio::awaitable<Result<rdp::ConnectionResult>> connect_session(
    std::unique_ptr<rdp::svc::StaticChannel> printer, const ConnectionParams& params,
    Framed& transport) {
  co_return co_await connect_session(std::move(printer), params, transport,
                                     RDCLEANPATH_DESTINATION);
}

asio::awaitable<Result<rdp::ConnectionResult>> connect_sequence(
    rdp::ClientConnector& connector, Framed& transport, const std::string& server_name,
    const std::vector<uint8_t>& server_public_key, const Credential& credential) {
  using rdp::ConnectionError, rdp::ConnectionErrorKind, rdp::PduHint;
  // After connect_session this is already done and the state has moved on; the branch serves
  // callers that arrive with CredSSP still to run.
  if (connector.state() == rdp::ClientConnector::State::Credssp) {
    auto nla = co_await run_credssp(transport, connector, server_name, server_public_key,
                                    credential, NoKdcClient{});
    if (!nla) co_return fail(std::move(nla).error());
    log::info(LOG_TARGET, "CredSSP concluído");
  }
  while (!connector.connected()) {
    std::vector<uint8_t> input;
    switch (connector.next_pdu_hint()) {
      // Nothing to read: step runs with empty input, so the connector can produce its next message
      // by itself.
      case PduHint::None:
        break;
      case PduHint::Rdp: {
        auto pdu = co_await transport.read_pdu();
        if (!pdu)
          co_return fail(rdp::connection_error(ConnectionError{ConnectionErrorKind::Io}, "read PDU",
                                               pdu.error()));
        input = std::move(pdu->bytes);
        break;
      }
      case PduHint::EarlyAuthorization: {
        auto result = co_await transport.read_by_hint(
            [](std::span<const uint8_t>) -> Result<std::optional<size_t>> {
              // The result has a fixed size and no length field, so the hint answers four bytes
              // whatever has arrived so far.
              return std::optional<size_t>{4};
            });
        if (!result)
          co_return fail(rdp::connection_error(ConnectionError{ConnectionErrorKind::Io},
                                               "read early user authorization result",
                                               result.error()));
        auto ok = connector.early_authorization(*result);
        if (!ok) co_return fail(std::move(ok).error());
        // early_authorization has already consumed these bytes; going on to step would feed the
        // connector an empty input in a state that may not expect one.
        continue;
      }
      case PduHint::External:
        // The security upgrade and CredSSP belong to the caller and are over by now, so another
        // outside step could never be answered here and the loop would not end.
        co_return fail(rdp::connection_error(ConnectionError{ConnectionErrorKind::General},
                                             "the connector waits for a step of its caller"));
    }
    auto out = connector.step(input);
    if (!out) co_return fail(std::move(out).error());
    if (!out->empty()) {
      auto w = co_await transport.write_all(*out);
      if (!w)
        co_return fail(rdp::connection_error(ConnectionError{ConnectionErrorKind::Io}, "write all",
                                             w.error()));
    }
  }
  co_return connector.result();
}

// params and transport are references used across suspensions, so the caller must keep both alive
// until the awaitable finishes. destination is taken by value and lives in the coroutine itself.
asio::awaitable<Result<rdp::ConnectionResult>> connect_session(
    std::unique_ptr<rdp::svc::StaticChannel> printer, const ConnectionParams& params,
    Framed& transport, std::string destination) {
  auto config = build_connector_config(params);
  if (!config) co_return fail(std::move(config).error());
  rdp::ClientConnector connector(std::move(*config));
  // Made before anything is sent, because it travels inside the RDCleanPath request instead of
  // going to the server as its own message.
  auto x224_request = connector.connection_request();
  if (!x224_request) co_return fail(std::move(x224_request).error());

  {
    auto request = rcp::encode(rcp::request(destination, params.token, std::move(*x224_request)));
    auto w = co_await transport.write_all(request);
    // The encoded request contains the token in the clear, so the buffer is wiped before the
    // write's result can end the function.
    wipe(request);
    if (!w) co_return fail(std::move(w).error());
    auto f = co_await transport.flush();
    if (!f) co_return fail(std::move(f).error());
  }

  auto answer = co_await transport.read_by_hint(rcp::detect_length);
  if (!answer) co_return fail(std::move(answer).error());
  auto pdu = rcp::decode(*answer);
  if (!pdu) co_return fail(std::move(pdu).error());
  auto form = rcp::classify(std::move(*pdu));
  if (!form) co_return fail(std::move(form).error());
  if (auto* e = std::get_if<rcp::ErrorInfo>(&*form))
    co_return fail(Error(fmt::format("o gateway recusou a conexão: {}", rcp::describe(*e))));
  if (std::holds_alternative<rcp::NegotiationError>(*form))
    co_return fail(Error("o alvo recusou a negociação RDP"));
  // Points into form, which therefore has to stay in place while response is used below.
  auto* response = std::get_if<rcp::Response>(&*form);
  if (!response) co_return fail(Error("resposta RDCleanPath inesperada"));

  // The gateway has reached the server and holds the TLS session with it.
  log::info(LOG_TARGET, "RDCleanPath respondido");
  auto confirmed = connector.connection_confirm(response->x224_connection_response);
  if (!confirmed) co_return fail(std::move(confirmed).error());

  if (response->server_cert_chain.empty()) co_return fail(Error("cadeia do alvo vazia"));
  // The chain's first certificate is the server's own. CredSSP ties the logon to this key, so it
  // must be the one the server uses in its TLS session with the gateway.
  auto key = rdp::x509::subject_public_key(response->server_cert_chain.front());
  if (!key) co_return fail(std::move(key).error());
  // CredSSP works on the key as whole bytes; a bit string with unused trailing bits would not fit
  // that.
  if (key->unused_bits != 0) co_return fail(Error("chave pública do alvo desalinhada"));

  // The gateway holds the TLS session with the server: no handshake runs in the transport.
  auto upgraded = connector.mark_security_upgrade_done();
  if (!upgraded) co_return fail(std::move(upgraded).error());

  const std::string server_name = server_name_of(destination);
  if (connector.state() == rdp::ClientConnector::State::Credssp) {
    auto nla = co_await run_credssp(transport, connector, server_name, key->bytes,
                                    params.credential, NoKdcClient{});
    if (!nla) co_return fail(std::move(nla).error());
    log::info(LOG_TARGET, "CredSSP concluído");
  }

  // The size, the scale and the channels go out first in the MCS connect: with a gate, the
  // window settles them while the exchanges above run.
  ClipboardChannelFactory clipboard = params.clipboard;
  if (params.desktop_gate) {
    auto terms = co_await params.desktop_gate->wait();
    // A cancelled wait gives no terms. The attempt ends here instead of falling back to the sizes
    // in params.
    if (!terms) co_return fail(Error("a janela não ficou pronta"));
    connector.set_desktop(terms->desktop_width, terms->desktop_height, terms->desktop_scale_factor);
    // Replaces the factory from params even when the window's is empty, which leaves the clipboard
    // channel out.
    clipboard = std::move(terms->clipboard);
  }
  // Has to come before connect_sequence, whose first message announces the channels, and after the
  // gate, which decides on the clipboard.
  build_static_channels(connector, clipboard, std::move(printer));

  co_return co_await connect_sequence(connector, transport, server_name, key->bytes,
                                      params.credential);
}

}  // namespace tarnhollow::session_rdp
