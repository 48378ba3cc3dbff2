// The command-line program as other processes of the same user see it while it waits for the
// browser's sign-in callback: from then on it holds the login.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/process_hygiene.hpp"

namespace th = tarnhollow;

TEST(CliProgramProcess, NotDumpableAndWithoutCoreFiles) {
  th::testing::ReachableCopy copy({TARNHOLLOW_CLI_PROGRAM});
  const std::string program = copy / "tarnhollow";
  // A home the program's user may write to: the program starts its log there.
  const std::string home = copy.dir().string() + "/home";
  std::filesystem::create_directories(home);
  ::chmod(home.c_str(), 0777);
  std::vector<std::string> env{"PATH=/usr/bin:/bin",
                               "HOME=" + home,
                               "XDG_DATA_HOME=" + home + "/data",
                               "BROWSER=/bin/true",
                               "TARNHOLLOW_API_URL=http://127.0.0.1:9",
                               "TARNHOLLOW_ISSUER=http://127.0.0.1:9/realms/t"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  th::testing::HeldProgram cli(program, {"login"}, env);
  ASSERT_GT(cli.pid(), 0);
  EXPECT_TRUE(th::testing::wait_for([&] {
    return th::testing::runs_non_dumpable(cli.pid(), program);
  })) << "uid "
      << th::testing::process_uid(cli.pid());
  EXPECT_EQ(th::testing::core_limits(cli.pid()), "0 0");
}
