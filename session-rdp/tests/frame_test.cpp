#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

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
  ASSERT_NE(frame.pixels, nullptr);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(frame.at(x, y), 0u);
  EXPECT_TRUE(frame.dirty.empty());
  EXPECT_TRUE(frame.full);
  ASSERT_EQ(proxy.events.size(), 1u);
  auto* size = std::get_if<sr::event::DesktopSize>(&proxy.events[0]);
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->width, 3);
  EXPECT_EQ(size->height, 2);

  // 0 x 0 gives an empty frame and is still posted; a closed window is ignored.
  sr::report_desktop_size(frame, 0, 0, proxy);
  EXPECT_EQ(frame.pixels, nullptr);
  EXPECT_EQ(proxy.events.size(), 2u);
  proxy.open = false;
  sr::report_desktop_size(frame, 4, 4, proxy);
  EXPECT_EQ(frame.width, 4u);
  ASSERT_NE(frame.pixels, nullptr);
  EXPECT_EQ(frame.at(3, 3), 0u);
}

// A frame in memory of its own has it put in place a step at a time while the session has
// time, and all of it before a picture is decoded into it, so that the first picture is not
// slowed by first touching every page; putting it in place never changes a pixel.
TEST(RemoteFrame, OwnMemoryIsInPlaceBeforeAnyPictureAndKeepsItsPixels) {
  sr::RemoteFrame frame;
  RecordingProxy proxy;
  sr::report_desktop_size(frame, 1024, 768, proxy);
  ASSERT_FALSE(frame.in_window_buffer());
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t bytes = size_t{1024} * 768 * 4;
  ASSERT_EQ(frame.own_bytes(), bytes);
  auto missing_pages = [&] {
    std::vector<unsigned char> resident((bytes + page - 1) / page);
    EXPECT_EQ(::mincore(frame.pixels, bytes, resident.data()), 0);
    return std::count_if(resident.begin(), resident.end(),
                         [](unsigned char r) { return !(r & 1); });
  };

  // One step puts that much in place, and no more than the frame.
  EXPECT_TRUE(frame.prepare(64 * page));
  EXPECT_LE(missing_pages(), static_cast<long>(bytes / page - 64));

  // The decoder's view puts the rest in place before anything is written.
  th::rdp::ImageView image = frame.image();
  EXPECT_EQ(missing_pages(), 0);
  size_t lit = 0;
  for (uint32_t y = 0; y < 768; ++y)
    for (uint32_t x = 0; x < 1024; ++x) lit += frame.at(x, y) != 0u;
  EXPECT_EQ(lit, 0u);
  for (uint32_t y = 0; y < 768; ++y)
    std::fill_n(reinterpret_cast<uint32_t*>(image.data + size_t{y} * image.stride), 1024,
                0x00a1b2c3u);
  EXPECT_FALSE(frame.prepare(bytes));
  size_t changed = 0;
  for (uint32_t y = 0; y < 768; ++y)
    for (uint32_t x = 0; x < 1024; ++x) changed += frame.at(x, y) != 0x00a1b2c3u;
  EXPECT_EQ(changed, 0u);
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

// The window lends its buffer: the picture moves into it only when the sizes agree, survives
// being taken back, and a size report while it is lent clears it in place.
TEST(RemoteFrame, PictureMovesIntoTheLentBufferAndBack) {
  struct Case {
    const char* name;
    uint32_t w, h, stride;  // the lent buffer
    bool moves_in;
  };
  const Case cases[] = {
      {"same size", 3, 2, 3, true},
      {"padded rows", 3, 2, 5, true},
      {"wider window", 4, 2, 4, false},
      {"shorter window", 3, 1, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sr::RemoteFrame frame;
    frame.reset(3, 2);
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 3; ++x) frame.at(x, y) = 0x010000 * x + y + 1;
    std::vector<uint32_t> buffer(size_t{c.stride} * c.h, 0xdeadbeef);
    frame.lend(buffer.data(), c.w, c.h, c.stride);
    EXPECT_EQ(frame.in_window_buffer(), c.moves_in);
    EXPECT_EQ(frame.pixels == buffer.data(), c.moves_in);
    // What the session decodes now lands where the picture lives.
    frame.at(2, 1) = 0x123456;
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 3; ++x) {
        const uint32_t want = x == 2 && y == 1 ? 0x123456 : 0x010000 * x + y + 1;
        EXPECT_EQ(frame.at(x, y), want);
        if (c.moves_in) {
          EXPECT_EQ(buffer[y * c.stride + x], want);
        }
      }
    if (c.moves_in && c.stride > 3) {
      EXPECT_EQ(buffer[3], 0xdeadbeefu);  // padding untouched
    }
    // A picture in the window's buffer leaves no copy of itself behind.
    EXPECT_EQ(frame.own_bytes() == 0, c.moves_in);

    frame.take_back();
    EXPECT_FALSE(frame.in_window_buffer());
    EXPECT_NE(frame.pixels, buffer.data());
    EXPECT_EQ(frame.at(2, 1), 0x123456u);
    EXPECT_EQ(frame.at(0, 0), 1u);
  }
}

TEST(RemoteFrame, SizeReportWhileLentClearsTheWindowBuffer) {
  sr::RemoteFrame frame;
  RecordingProxy proxy;
  std::vector<uint32_t> buffer(4 * 3, 0xdeadbeef);
  frame.lend(buffer.data(), 4, 3, 4);
  sr::report_desktop_size(frame, 4, 3, proxy);  // the window's size: into its buffer, black
  EXPECT_TRUE(frame.in_window_buffer());
  EXPECT_EQ(buffer, std::vector<uint32_t>(12, 0));
  EXPECT_TRUE(frame.full);
  sr::report_desktop_size(frame, 2, 2, proxy);  // another size: the frame's own memory
  EXPECT_FALSE(frame.in_window_buffer());
  EXPECT_EQ(frame.at(1, 1), 0u);
  sr::report_desktop_size(frame, 4, 3, proxy);  // back to the window's size: the buffer again
  EXPECT_TRUE(frame.in_window_buffer());
  EXPECT_EQ(frame.own_bytes(), 0u);
  // The same buffer lent again changes nothing; another one of the same size takes the
  // picture over only when the first was taken back (else the picture was lost with it).
  frame.at(0, 0) = 7;
  frame.full = false;
  frame.lend(buffer.data(), 4, 3, 4);
  EXPECT_FALSE(frame.full);
  std::vector<uint32_t> other(4 * 3, 0xdeadbeef);
  frame.take_back();
  frame.lend(other.data(), 4, 3, 4);
  EXPECT_EQ(frame.pixels, other.data());
  EXPECT_EQ(other[0], 7u);
}
