/*
 * Runs node scripts through the shell, captures the log in a temporary file and makes key material
 * for tests. A LogCapture points the shared log at its own file from construction to destruction,
 * and its readers open that file afresh at each call, so they see what has reached it by then.
 */
#include "core/tests/support.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "tests/support/openssl_pkcs8.hpp"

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
  // The cd makes a script path relative to the source tree work from any directory. 2>&1 follows
  // the output redirection, so error output lands in the same file: a failure can quote it, and a
  // success returns it too.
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

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/th-log.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  path_ = tmpl;
  tarnhollow::log::init(path_);
}

LogCapture::~LogCapture() {
  // The log is shut down first, so it is off before its file is unlinked.
  tarnhollow::log::shutdown();
  unlink(path_.c_str());
}

std::vector<std::string> LogCapture::lines() const {
  std::ifstream f(path_);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    // "<time> <level>..." : drop the time stamp.
    auto sp = line.find(' ');
    // The blank itself stays: "12:00 WARN x" becomes " WARN x". A line without a blank is kept
    // whole.
    out.push_back(sp == std::string::npos ? line : line.substr(sp));
  }
  return out;
}

size_t LogCapture::count(std::string_view tail) const {
  size_t n = 0;
  // Only line ends are compared, so the blank left by lines() does not matter. The size test comes
  // first because the subtraction would wrap for a line shorter than `tail`.
  for (const auto& l : lines())
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
  return n;
}

std::vector<uint8_t> p384_pkcs8() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  auto out = tarnhollow::testing::openssl_pkcs8(key);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace th_test
