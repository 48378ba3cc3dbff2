#include <gtest/gtest.h>

#include "session-rdp/window/x11_startup.hpp"

namespace tarnhollow::session_rdp {
namespace {

// The token is kept whole; only a well-formed, non-zero number after the last "_TIME" is a
// time, since time 0 would tell the window manager never to focus the window.
TEST(StartupNote, TokenAndTime) {
  struct Case {
    const char* value;
    std::optional<uint32_t> time;
  } cases[] = {
      {"launcher-1-host_TIME12345", 12345u},
      {"a_TIMEb_TIME77", 77u},
      {"launcher-1-host_TIME4294967295", 4294967295u},
      {"tarnhollow-session-10-1-host", std::nullopt},
      {"x_TIME0", std::nullopt},
      {"x_TIME", std::nullopt},
      {"x_TIME12ab", std::nullopt},
      {"x_TIME-5", std::nullopt},
      {"x_TIME4294967296", std::nullopt},
  };
  for (const auto& c : cases) {
    auto note = parse_startup_note(c.value);
    ASSERT_TRUE(note) << c.value;
    EXPECT_EQ(note->id, c.value);
    EXPECT_EQ(note->time, c.time) << c.value;
  }
  EXPECT_FALSE(parse_startup_note(""));
}

}  // namespace
}  // namespace tarnhollow::session_rdp
