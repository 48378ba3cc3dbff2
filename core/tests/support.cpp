#include "core/tests/support.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace th_test {

tarnhollow::Result<std::string> run_node(std::string_view script, std::string_view input) {
  char in_path[] = "/tmp/th-node-in.XXXXXX";
  char out_path[] = "/tmp/th-node-out.XXXXXX";
  int in_fd = mkstemp(in_path);
  int out_fd = mkstemp(out_path);
  if (in_fd < 0 || out_fd < 0) return tarnhollow::fail("mkstemp");
  if (write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    return tarnhollow::fail("write");
  close(in_fd);
  close(out_fd);
  std::string cmd = std::string("cd '") + TARNHOLLOW_SOURCE_DIR + "' && node '" +
                    std::string(script) + "' < '" + in_path + "' > '" + out_path + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream f(out_path);
  std::stringstream ss;
  ss << f.rdbuf();
  unlink(in_path);
  unlink(out_path);
  if (rc != 0) return tarnhollow::fail("node falhou: " + ss.str());
  return ss.str();
}

std::vector<uint8_t> p384_pkcs8() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace th_test
