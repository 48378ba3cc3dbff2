#include <gtest/gtest.h>

#include "session-rdp/messages.hpp"

namespace th = tarnhollow;
namespace sr = tarnhollow::session_rdp;

namespace {
struct RecordingProxy : sr::EventProxy {
  bool open = true;
  std::vector<sr::UserEvent> events;
  bool post(sr::UserEvent e) override {
    if (!open) return false;
    events.push_back(std::move(e));
    return true;
  }
};
}  // namespace

TEST(RemoteFrame, DesktopSizeResetsTheFrameAndTellsTheWindow) {
  sr::RemoteFrame frame;
  frame.dirty.push_back({0, 0, 1, 1});
  RecordingProxy proxy;
  sr::report_desktop_size(frame, 3, 2, proxy);
  EXPECT_EQ(frame.pixels, std::vector<uint32_t>(6, 0));
  EXPECT_TRUE(frame.dirty.empty());
  EXPECT_TRUE(frame.full);
  ASSERT_EQ(proxy.events.size(), 1u);
  auto* size = std::get_if<sr::event::DesktopSize>(&proxy.events[0]);
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->width, 3);
  EXPECT_EQ(size->height, 2);

  // 0 x 0 gives an empty frame and is still posted; a closed window is ignored.
  sr::report_desktop_size(frame, 0, 0, proxy);
  EXPECT_TRUE(frame.pixels.empty());
  EXPECT_EQ(proxy.events.size(), 2u);
  proxy.open = false;
  sr::report_desktop_size(frame, 4, 4, proxy);
  EXPECT_EQ(frame.pixels.size(), 16u);
}

TEST(RemoteFrame, CopyIntoTheFrameClipsAndChecksTheSize) {
  th::rdp::DecodedImage image = th::rdp::new_decoded_image(th::rdp::PixelFormat::Rgba32, 3, 2);
  for (size_t i = 0; i < 6; ++i) {
    image.data[4 * i] = static_cast<uint8_t>(i);
    image.data[4 * i + 1] = 0x10;
    image.data[4 * i + 2] = 0x20;
    image.data[4 * i + 3] = 0xff;
  }
  std::vector<uint32_t> pixels(6, 0xdeadbeef);
  th::rdp::copy_rect_into_frame(image, {1, 0, 9, 9}, pixels);  // cut at the edges
  EXPECT_EQ(pixels, (std::vector<uint32_t>{0xdeadbeef, 0x011020, 0x021020, 0xdeadbeef, 0x041020,
                                           0x051020}));
  std::vector<uint32_t> untouched(6, 7);
  th::rdp::copy_rect_into_frame(image, {2, 0, 1, 1}, untouched);  // left > right
  std::vector<uint32_t> wrong_size(5, 7);
  th::rdp::copy_rect_into_frame(image, {0, 0, 2, 1}, wrong_size);  // size not yet reported
  EXPECT_EQ(untouched, std::vector<uint32_t>(6, 7));
  EXPECT_EQ(wrong_size, std::vector<uint32_t>(5, 7));
}
