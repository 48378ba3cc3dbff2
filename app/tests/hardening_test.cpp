// The desktop program as other processes of the same user see it while its window runs: the
// catalog library inside holds the login and the access token for the whole run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process_hygiene.hpp"

namespace {

namespace th = tarnhollow;

TEST(AppProgramProcess, NotDumpableAndWithoutCoreFiles) {
  // The program with the stand-in library beside it, where it loads the library from.
  th::testing::ReachableCopy copy({TARNHOLLOW_APP_PROGRAM, TARNHOLLOW_STANDIN_LIBRARY});
  const std::string program = copy / "tarnhollow-app";
  // A home and a script folder the program's user may write to (its data folder, its log and
  // the stand-in's log).
  const std::string home = copy.dir().string() + "/home";
  for (const std::string& dir : {home, home + "/script", home + "/runtime"}) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), dir.ends_with("runtime") ? 0700 : 0777);
  }
  std::vector<std::string> env{
      "PATH=/usr/bin:/bin", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
      "XDG_CONFIG_HOME=" + home + "/config", "TARNHOLLOW_STANDIN_DIR=" + home + "/script",
      // No display is needed to see the process: the window is drawn
      // off screen, as in the other program tests.
      "QT_QPA_PLATFORM=offscreen"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  th::testing::HeldProgram app(program, {}, env);
  ASSERT_GT(app.pid(), 0);
  EXPECT_TRUE(th::testing::wait_for([&] {
    return th::testing::runs_non_dumpable(app.pid(), program);
  })) << "uid "
      << th::testing::process_uid(app.pid());
  EXPECT_EQ(th::testing::core_limits(app.pid()), "0 0");
}

}  // namespace
