// The RDCleanPath exchange through the open gateway and network-level authentication with
// CredSSP (NTLM only) over the same transport.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "rdp/connector.hpp"
#include "session-rdp/src/session/framed.hpp"

namespace tarnhollow::session_rdp {

// The gateway reaches the RDP server on the device's own loopback address.
inline constexpr char RDCLEANPATH_DESTINATION[] = "127.0.0.1:3389";

struct Credential {
  std::string username;
  std::string domain;  // empty for none
  SecretString password;
};

struct ConnectionParams {
  SecretString token;  // proves the right to connect, sent only inside RDCleanPath
  Credential credential;
};

// Answers the network requests an authentication package may make: with NTLM only, there is
// no key distribution centre to reach.
struct NoKdcClient {
  Result<std::vector<uint8_t>> send(std::span<const uint8_t> request) const;
};

// The connection once network-level authentication is over.
struct Authenticated {
  rdp::ClientConnector connector;
  std::vector<uint8_t> server_public_key;
};

// The server name of the authentication: the destination up to its first ':'.
std::string server_name_of(std::string_view destination);

// Errors are passed up unchanged; the transport stays with the caller.
asio::awaitable<Result<Authenticated>> connect_session(const ConnectionParams& params,
                                                       Framed& transport);
// The same towards another destination, for test drivers.
asio::awaitable<Result<Authenticated>> connect_session(const ConnectionParams& params,
                                                       Framed& transport, std::string destination);

// Runs CredSSP on a connector that expects it; failures are connection errors ("CredSSP" with
// the server's NTSTATUS, "write all", "read frame by hint", "sem KDC (só NTLM)").
asio::awaitable<Result<void>> run_credssp(Framed& transport, rdp::ClientConnector& connector,
                                          const std::string& server_name,
                                          const std::vector<uint8_t>& server_public_key,
                                          const Credential& credential, const NoKdcClient& network);

}  // namespace tarnhollow::session_rdp
