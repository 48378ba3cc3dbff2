// The bound on the window thread's waits on the X server: a stretch that never comes back ends
// the process through the end it was given, with the display's text and exit code 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "session-rdp/window/display_watch.hpp"

namespace sr = tarnhollow::session_rdp;

namespace {

void write_end(const std::string& text) {
  std::fprintf(stderr, "end: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

TEST(DisplayWatchDeathTest, AStretchWithoutAnAnswerEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Stuck for good, as inside Xlib on a stopped server.
  EXPECT_EXIT(
      {
        ::setenv("DISPLAY", ":77", 1);
        sr::DisplayWatch watch(std::chrono::milliseconds(200), write_end);
        sr::DisplayWatch::Watched watched(watch);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(1), "end: sem janela: o display X :77 não respondeu em 0.2 s");
}
