#include "base/tls_peer.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tarnhollow::tls {

Status expect_peer(SSL* ssl, const std::string& host) {
  unsigned char buf[16];
  const bool ip =
      inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return fail("nome do host inválido para verificação");
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return fail("não foi possível indicar o nome do servidor");
  return {};
}

}  // namespace tarnhollow::tls
