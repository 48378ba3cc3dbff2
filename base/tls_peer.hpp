// The server name a TLS client checks, shared by every dialer of the program.
#pragma once

#include <string>

#include "base/result.hpp"

typedef struct ssl_st SSL;

namespace tarnhollow::tls {

// Sets, before the handshake, the name the server's certificate must carry: an IP literal
// (without brackets) is checked against the certificate's IP addresses, any other host against
// its DNS names and sent as the server name indication. Fails when the library refuses any of
// it, so that no handshake runs without the check. Failure texts: "nome do host inválido para
// verificação", "não foi possível indicar o nome do servidor".
Status expect_peer(SSL* ssl, const std::string& host);

}  // namespace tarnhollow::tls
