// Dynamic virtual channels: capabilities, open and close, reassembly, splitting, and the
// display control channel's monitor layout.
#include <gtest/gtest.h>

#include "rdp/display_control.hpp"
#include "rdp/drdynvc.hpp"

namespace dvc = tarnhollow::rdp::dvc;
namespace disp = tarnhollow::rdp::disp;
namespace wire = tarnhollow::rdp::wire;
using Bytes = std::vector<uint8_t>;
using tarnhollow::Result;

namespace {

// Records each message and answers it with "ok".
struct Echo : dvc::DvcProcessor {
  std::vector<Bytes> got;
  bool closed = false;
  Result<wire::Messages> start(uint32_t) override { return wire::Messages{{'h', 'i'}}; }
  Result<wire::Messages> process(uint32_t, std::span<const uint8_t> m) override {
    got.emplace_back(m.begin(), m.end());
    return wire::Messages{{'o', 'k'}};
  }
  void close(uint32_t) override { closed = true; }
};

Bytes create_req(uint8_t id, const std::string& name) {
  // 0x10 holds the create command in its high four bits; the low two bits are 0, which means a
  // one-byte channel id. The name follows and ends with a zero byte.
  Bytes b = {0x10, id};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  return b;
}

}  // namespace

TEST(Drdynvc, CapabilitiesAnswerAtMostVersionTwo) {
  struct Case {
    Bytes request, response;
  };
  // The version is the little-endian number in bytes 2 and 3: 1 is answered with 1, 2 with 2, and
  // 3 is brought down to 2. The eight bytes after it in the longer requests have no counterpart in
  // the reply.
  const Case cases[] = {
      {{0x50, 0x00, 0x01, 0x00}, {0x50, 0x00, 0x01, 0x00}},
      {{0x50, 0x00, 0x02, 0x00, 0x33, 0x33, 0x11, 0x11, 0x3D, 0x0A, 0xA7, 0x04},
       {0x50, 0x00, 0x02, 0x00}},
      {{0x50, 0x00, 0x03, 0x00, 0x33, 0x33, 0x11, 0x11, 0x3D, 0x0A, 0xA7, 0x04},
       {0x50, 0x00, 0x02, 0x00}},
  };
  for (const auto& c : cases) {
    dvc::DrdynvcClient client;
    auto out = client.process(c.request);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, wire::Messages{c.response});
    EXPECT_TRUE(client.ready());
  }
}

TEST(Drdynvc, OpenDataReassemblyAndClose) {
  dvc::DrdynvcClient client;
  auto echo = std::make_shared<Echo>();
  client.attach("echo", echo);
  ASSERT_TRUE(client.process(Bytes{0x50, 0x00, 0x01, 0x00}));

  // Unknown name: refused with the no-listener status.
  auto out = client.process(create_req(4, "nobody"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (wire::Messages{{0x10, 0x04, 0x01, 0x00, 0x00, 0xC0}}));

  out = client.process(create_req(3, "echo"));
  ASSERT_TRUE(out);
  // Status 0 confirms the channel first, and only then comes the processor's start message, as a
  // Data PDU on the new id.
  EXPECT_EQ(*out, (wire::Messages{{0x10, 0x03, 0, 0, 0, 0}, {0x30, 0x03, 'h', 'i'}}));
  EXPECT_EQ(client.channel_id("echo"), 3u);

  // A single Data PDU (the header's unused bits set, as servers do).
  Bytes data = {0x34, 0x03};
  data.insert(data.end(), 0x71, 0x71);
  out = client.process(data);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (wire::Messages{{0x30, 0x03, 'o', 'k'}}));
  EXPECT_EQ(echo->got.back(), Bytes(0x71, 0x71));

  // Data First announcing 5 bytes (two-byte length), then Data with the rest.
  out = client.process(Bytes{0x24, 0x03, 0x05, 0x00, 'a', 'b'});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  out = client.process(Bytes{0x30, 0x03, 'c', 'd', 'e'});
  ASSERT_TRUE(out);
  EXPECT_EQ(echo->got.back(), (Bytes{'a', 'b', 'c', 'd', 'e'}));

  // More than announced is an error.
  ASSERT_TRUE(client.process(Bytes{0x20, 0x03, 0x02, 'a'}));
  auto over = client.process(Bytes{0x30, 0x03, 'b', 'c'});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "dynamic channel PDU: data longer than announced");

  // The failed message leaves the channel open, so the close is still answered with the same PDU
  // and reaches the processor.
  out = client.process(Bytes{0x40, 0x03});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (wire::Messages{{0x40, 0x03}}));
  EXPECT_TRUE(echo->closed);
  EXPECT_FALSE(client.channel_id("echo"));
  // Data for a closed channel is dropped.
  out = client.process(Bytes{0x30, 0x03, 'x'});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

TEST(Drdynvc, RefusedPdus) {
  struct Case {
    Bytes pdu;
    const char* text;
  };
  // Channel 3 is never opened here, yet its PDUs fail instead of being dropped, so these checks do
  // not depend on an open channel. 0x13 carries 3 in its id size bits, which stands for no valid
  // size, and the length 0x02000000 is 32 MiB, twice the largest message.
  const Case cases[] = {
      {{0x60, 0x03, 0x00}, "dynamic channel PDU: compressed data was not negotiated"},
      {{0x70, 0x03, 0x00}, "dynamic channel PDU: compressed data was not negotiated"},
      {{0x13, 0x03}, "dynamic channel PDU: bad field size"},
      {{0x10, 0x03, 'a', 'b'}, "dynamic channel PDU: channel name without terminator"},
      {{0x28, 0x03, 0x00, 0x00, 0x00, 0x02, 'a'}, "dynamic channel PDU: message too large"},
      {{0x20, 0x03, 0x01, 'a', 'b'}, "dynamic channel PDU: data longer than announced"},
      {{0x80}, "dynamic channel PDU: unsupported command"},
      {{}, "dynamic channel PDU: truncated"},
  };
  for (const auto& c : cases) {
    dvc::DrdynvcClient client;
    client.attach("a", std::make_shared<Echo>());
    auto r = client.process(c.pdu);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// 64 channels each starting a 16 MiB message: only two are buffered for; the others' bytes are
// counted and dropped, and the channels work again once their message has passed.
TEST(Drdynvc, ReassemblyIsBoundedAcrossChannels) {
  dvc::DrdynvcClient client;
  // One Echo serves all the channels, so got collects whatever any of them delivers.
  auto echo = std::make_shared<Echo>();
  client.attach("echo", echo);
  ASSERT_TRUE(client.process(Bytes{0x50, 0x00, 0x01, 0x00}));
  const uint8_t channels = uint8_t(dvc::MAX_OPEN_CHANNELS);
  for (uint8_t id = 1; id <= channels; ++id) {
    ASSERT_TRUE(client.process(create_req(id, "echo")));
    // Data First announcing 16 MiB (four-byte length) with one byte.
    auto out = client.process(Bytes{0x28, id, 0x00, 0x00, 0x00, 0x01, 'a'});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
  // Room is counted by announced size, not by bytes received: 2 × 16 MiB are taken although each
  // channel has sent one byte. Ids 1 and 2 hold it, which leaves 64 - 2 = 62 messages dropped.
  EXPECT_EQ(client.reassembling(), dvc::MAX_REASSEMBLY_TOTAL);
  EXPECT_EQ(client.dropped(), channels - 2u);

  // A dropped message is read to its end, then the channel delivers again.
  const uint8_t dropped = 3;
  Bytes rest = {0x30, dropped};
  rest.resize(2 + 1400, 'b');
  // One byte of the 16 MiB came with Data First. The loop sends 1400 bytes at a time while more
  // than that is left, and the shorter last PDU ends the message exactly, so the 'z' after it
  // counts as a new message.
  size_t left = dvc::MAX_MESSAGE_SIZE - 1;
  for (; left > 1400; left -= 1400) ASSERT_TRUE(client.process(rest));
  rest.resize(2 + left);
  ASSERT_TRUE(client.process(rest));
  ASSERT_TRUE(client.process(Bytes{0x30, dropped, 'z'}));
  EXPECT_EQ(echo->got, (std::vector<Bytes>{{'z'}}));
  EXPECT_EQ(client.reassembling(), dvc::MAX_REASSEMBLY_TOTAL);

  // Closing a channel under reassembly gives its room to the next message.
  ASSERT_TRUE(client.process(Bytes{0x40, 0x01}));
  EXPECT_EQ(client.reassembling(), dvc::MAX_MESSAGE_SIZE);
  // With 16 MiB free again, the two-byte message on channel 3 is buffered and delivered, and the
  // dropped count stays at 62.
  ASSERT_TRUE(client.process(Bytes{0x24, dropped, 0x02, 0x00, 'x'}));
  ASSERT_TRUE(client.process(Bytes{0x30, dropped, 'y'}));
  EXPECT_EQ(echo->got.back(), (Bytes{'x', 'y'}));
  EXPECT_EQ(client.dropped(), channels - 2u);
}

TEST(Drdynvc, LongMessagesAreSplitWithinThePduLimit) {
  dvc::DrdynvcClient client;
  Bytes message(4000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 7);
  // No channel has to be open for encoding. Both the id 0x1234 and the size 4000 exceed 255, so
  // each takes two bytes: the first header is 1 + 2 + 2 = 5 bytes, and the later ones, without the
  // length, are 3.
  auto pdus = client.encode_message(0x1234, message);
  ASSERT_EQ(pdus.size(), 3u);
  EXPECT_EQ(pdus[0][0], 0x25);  // Data First, two-byte length, two-byte id
  EXPECT_EQ(pdus[0][3] | pdus[0][4] << 8, 4000);
  Bytes joined(pdus[0].begin() + 5, pdus[0].end());
  for (size_t i = 1; i < pdus.size(); ++i) {
    EXPECT_EQ(pdus[i][0], 0x31);
    joined.insert(joined.end(), pdus[i].begin() + 3, pdus[i].end());
  }
  for (const auto& p : pdus) EXPECT_LE(p.size(), dvc::MAX_PDU_SIZE);
  EXPECT_EQ(joined, message);
}

TEST(DisplayControl, LayoutAfterCapabilities) {
  dvc::DrdynvcClient client;
  auto display = std::make_shared<disp::DisplayControl>();
  client.attach(disp::CHANNEL_NAME, display);
  // Not open yet: nothing.
  EXPECT_FALSE(disp::encode_monitor_layout(client, *display, 1920, 1080, 100, std::nullopt));
  ASSERT_TRUE(client.process(Bytes{0x50, 0x00, 0x01, 0x00}));
  ASSERT_TRUE(client.process(create_req(7, disp::CHANNEL_NAME)));
  // Open but no capabilities: still nothing.
  EXPECT_FALSE(disp::encode_monitor_layout(client, *display, 1920, 1080, 100, std::nullopt));
  // Caps: 16 monitors, 3840 × 2160 each.
  ASSERT_TRUE(client.process(Bytes{0x30, 0x07, 0x05, 0,    0,    0, 0x14, 0,    0,    0, 0x10,
                                   0,    0,    0,    0x00, 0x0F, 0, 0,    0x70, 0x08, 0, 0}));
  ASSERT_TRUE(display->capabilities());
  // The outer optional is empty while the channel cannot send a layout; once it can, the inner
  // result holds either the messages or the reason for a refusal.
  auto layout = disp::encode_monitor_layout(client, *display, 1920, 1080, 150, std::nullopt);
  ASSERT_TRUE(layout && *layout);
  // After the two-byte Data header, 0x38 = 56 is the length of the layout PDU and 0x28 = 40 that
  // of its one monitor entry. 0x0780 and 0x0438 are 1920 and 1080; 0x96 is the scale 150, and the
  // 0x8C after it is a separate factor of 140.
  Bytes expected = {0x30, 0x07, 0x02, 0,    0,    0,    0x38, 0, 0, 0,    0x28, 0, 0, 0, 0x01,
                    0,    0,    0,    0x01, 0,    0,    0,    0, 0, 0,    0,    0, 0, 0, 0,
                    0x80, 0x07, 0,    0,    0x38, 0x04, 0,    0, 0, 0,    0,    0, 0, 0, 0,
                    0,    0,    0,    0,    0,    0x96, 0,    0, 0, 0x8C, 0,    0, 0};
  EXPECT_EQ(**layout, wire::Messages{expected});

  struct Bad {
    uint32_t w, h, scale;
    const char* text;
  };
  // Each row breaks one rule: 1367 is in range but odd, 198 is even but too small, and the others
  // keep a valid width so that the height or the scale is what fails.
  const Bad bad[] = {
      {1367, 768, 100, "monitor layout: width 1367 is not an even number within 200..8192"},
      {198, 768, 100, "monitor layout: width 198 is not an even number within 200..8192"},
      {1366, 8193, 100, "monitor layout: height 8193 is not within 200..8192"},
      {1366, 768, 501, "monitor layout: scale 501 is not within 100..500"},
  };
  for (const auto& b : bad) {
    auto r = disp::encode_monitor_layout(client, *display, b.w, b.h, b.scale, std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r) << b.text;
    EXPECT_EQ(r->error().message(), b.text);
  }
  // Beyond the server's area.
  disp::Capabilities small{1, 1024, 768};
  // This overload takes the limits directly and returns a plain result with no outer optional.
  // 1280 × 1024 = 1310720 pixels is more than 1 × 1024 × 768 = 786432, though both sides are
  // within 200..8192.
  auto r = disp::encode_monitor_layout(small, 1280, 1024, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "monitor layout: the area exceeds the server's limit");
}
