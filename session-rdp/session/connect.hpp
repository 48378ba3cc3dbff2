// The RDCleanPath exchange through the open gateway and network-level authentication with
// CredSSP (NTLM only) over the same transport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "rdp/connector.hpp"
#include "session-rdp/session/framed.hpp"

namespace tarnhollow::session_rdp {

// The gateway reaches the RDP server on the device's own loopback address.
inline constexpr char RDCLEANPATH_DESTINATION[] = "127.0.0.1:3389";

struct Credential {
  std::string username;
  std::string domain;  // empty for none
  SecretString password;
};

// Makes the clipboard channel's processor for one connection attempt.
using ClipboardChannelFactory = std::function<std::unique_ptr<rdp::svc::StaticChannel>()>;

class DesktopGate;

struct ConnectionParams {
  std::string proxy_address;  // the gateway address
  SecretString token;         // proves the right to connect, sent only inside RDCleanPath
  Credential credential;
  std::optional<std::string> alternate_shell;
  uint32_t keyboard_layout = 0;
  uint32_t desktop_scale_factor = 100;
  uint16_t desktop_width = 1024;
  uint16_t desktop_height = 768;
  bool printing = false;
  // Present when the clipboard backend could be created.
  ClipboardChannelFactory clipboard;
  // Present when the window settles the desktop size, the scale and the clipboard while the
  // first attempt runs (desktop_gate.hpp): every attempt then takes them from the gate, not
  // from the three fields above.
  std::shared_ptr<DesktopGate> desktop_gate;
};

// Answers the network requests an authentication package may make: with NTLM only, there is
// no key distribution centre to reach.
struct NoKdcClient {
  Result<std::vector<uint8_t>> send(std::span<const uint8_t> request) const;
};

// The server name of the authentication: the destination up to its first ':'.
std::string server_name_of(std::string_view destination);

// The RDCleanPath exchange, network-level authentication and the rest of the connection
// sequence. `printer` is the device-redirection channel when printing is allowed. Errors are
// passed up unchanged; the transport stays with the caller.
asio::awaitable<Result<rdp::ConnectionResult>> connect_session(
    std::unique_ptr<rdp::svc::StaticChannel> printer, const ConnectionParams& params,
    Framed& transport);
// The same towards another destination, for test drivers.
asio::awaitable<Result<rdp::ConnectionResult>> connect_session(
    std::unique_ptr<rdp::svc::StaticChannel> printer, const ConnectionParams& params,
    Framed& transport, std::string destination);

// Drives a connector whose security exchange is over (CredSSP run when it asks for it) to the
// end of the connection sequence, reading and writing whole PDUs on the transport.
asio::awaitable<Result<rdp::ConnectionResult>> connect_sequence(
    rdp::ClientConnector& connector, Framed& transport, const std::string& server_name,
    const std::vector<uint8_t>& server_public_key, const Credential& credential);

// Runs CredSSP on a connector that expects it; failures are connection errors ("CredSSP" with
// the server's NTSTATUS, "write all", "read frame by hint", "sem KDC (só NTLM)").
asio::awaitable<Result<void>> run_credssp(Framed& transport, rdp::ClientConnector& connector,
                                          const std::string& server_name,
                                          const std::vector<uint8_t>& server_public_key,
                                          const Credential& credential, const NoKdcClient& network);

}  // namespace tarnhollow::session_rdp
