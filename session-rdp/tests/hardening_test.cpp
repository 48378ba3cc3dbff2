// The session window program as other processes of the same user see it while it waits for
// its launch request: it holds the login and the credential from then on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/process_hygiene.hpp"

namespace {

namespace th = tarnhollow;

std::vector<std::string> sanitizer_environment() {
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "XDG_DATA_HOME=/nonexistent/th-data"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

}  // namespace

TEST(SessionProgramProcess, NotDumpableAndWithoutCoreFiles) {
  th::testing::ReachableCopy copy({TARNHOLLOW_SESSION_PROGRAM});
  const std::string program = copy / "tarnhollow-session";
  th::testing::HeldProgram session(
      program,
      {"--api-url", "http://127.0.0.1:9", "--issuer", "http://127.0.0.1:9/realms/t",
       "--workspace", "acme", "--connection", "desk-01"},
      sanitizer_environment());
  ASSERT_GT(session.pid(), 0);
  EXPECT_TRUE(th::testing::wait_for(
      [&] { return th::testing::runs_non_dumpable(session.pid(), program); }))
      << "uid " << th::testing::process_uid(session.pid());
  EXPECT_EQ(th::testing::core_limits(session.pid()), "0 0");
}
