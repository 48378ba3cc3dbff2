// Fast-path input encoding and the pressed-state tracker.
#include <gtest/gtest.h>

#include "rdp/input.hpp"

namespace in = tarnhollow::rdp::input;
using Bytes = std::vector<uint8_t>;

TEST(FastPathInput, EventEncodings) {
  struct Case {
    const char* name;
    in::Event event;
    Bytes pdu;
  };
  std::vector<Case> cases = {
      {"key down", in::Scancode{0x1E}, {0x04, 0x04, 0x00, 0x1E}},
      {"extended key up", in::Scancode{0x48, true, false, true}, {0x04, 0x04, 0x03, 0x48}},
      {"pause (E1)", in::Scancode{0x1D, false, true, false}, {0x04, 0x04, 0x04, 0x1D}},
      {"unicode up", in::Unicode{0x00E9, true}, {0x04, 0x05, 0x81, 0xE9, 0x00}},
      {"mouse move",
       in::Mouse{in::PTRFLAGS_MOVE, 0x0102, 0x0304},
       {0x04, 0x09, 0x20, 0x00, 0x08, 0x02, 0x01, 0x04, 0x03}},
      {"left down",
       in::Mouse{in::PTRFLAGS_DOWN | in::PTRFLAGS_BUTTON1, 5, 6},
       {0x04, 0x09, 0x20, 0x00, 0x90, 5, 0, 6, 0}},
      {"x button 2",
       in::MouseX{in::PTRXFLAGS_DOWN | in::PTRXFLAGS_BUTTON2, 1, 2},
       {0x04, 0x09, 0x40, 0x02, 0x80, 1, 0, 2, 0}},
      {"sync num+caps", in::Sync{in::SYNC_NUM_LOCK | in::SYNC_CAPS_LOCK}, {0x04, 0x03, 0x66}},
  };
  for (const auto& c : cases) {
    in::Event one[] = {c.event};
    EXPECT_EQ(in::encode_fast_path_input(one), c.pdu) << c.name;
  }
  EXPECT_TRUE(in::encode_fast_path_input({}).empty());
}

TEST(FastPathInput, CountByteLongLengthAndSplitting) {
  // 16 events: the header count is 0 and a count byte follows the length.
  std::vector<in::Event> keys(16, in::Scancode{0x10});
  Bytes pdu = in::encode_fast_path_input(keys);
  ASSERT_EQ(pdu.size(), 3u + 32);
  EXPECT_EQ(pdu[0], 0x00);
  EXPECT_EQ(pdu[1], 35);
  EXPECT_EQ(pdu[2], 16);

  // 20 mouse events, 140 bytes of events: a two-byte length (0x80 | high, low).
  std::vector<in::Event> moves(20, in::Mouse{in::PTRFLAGS_MOVE, 1, 1});
  pdu = in::encode_fast_path_input(moves);
  ASSERT_EQ(pdu.size(), 4u + 140);
  EXPECT_EQ(pdu[1], 0x80);
  EXPECT_EQ(pdu[2], 144);
  EXPECT_EQ(pdu[3], 20);

  // 300 events become two PDUs of 255 and 45 events.
  std::vector<in::Event> many(300, in::Scancode{0x10});
  pdu = in::encode_fast_path_input(many);
  const size_t first = (size_t(pdu[1] & 0x7F) << 8) | pdu[2];
  EXPECT_EQ(first, 4u + 510);
  EXPECT_EQ(pdu[3], 255);
  EXPECT_EQ(pdu[first + 2], 45);  // second PDU: header, one-byte length 93, count 45
  EXPECT_EQ(pdu.size(), first + 3 + 90);
}

TEST(PressedState, ReleasesEverythingStillDown) {
  in::PressedState s;
  std::vector<in::Event> sent = {
      in::Scancode{0x2A},        // shift down
      in::Scancode{0x1D, true},  // right ctrl down
      in::Scancode{0x1E},
      in::Scancode{0x1E, false, false, true},  // a down and up
      in::Unicode{0x263A},
      in::Mouse{in::PTRFLAGS_DOWN | in::PTRFLAGS_BUTTON2, 10, 20},
      in::Mouse{in::PTRFLAGS_WHEEL | 0x78, 11, 21},  // wheel bits are no button
      in::MouseX{in::PTRXFLAGS_DOWN | in::PTRXFLAGS_BUTTON1, 12, 22},
  };
  for (const auto& e : sent) s.record(e);
  EXPECT_FALSE(s.empty());
  auto released = s.release_all();
  // Keys in the order of their ids: shift (0x2A) before right ctrl (0x1D | extended).
  std::vector<in::Event> expected = {
      in::Scancode{0x2A, false, false, true}, in::Scancode{0x1D, true, false, true},
      in::Unicode{0x263A, true}, in::Mouse{in::PTRFLAGS_BUTTON2, 12, 22},
      in::MouseX{in::PTRXFLAGS_BUTTON1, 12, 22}};
  EXPECT_EQ(released, expected);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.release_all().empty());
}
