// Audio output: format exchange over the published server list, training, both wave forms
// and their confirmations.
#include <gtest/gtest.h>

#include "rdp/rdpsnd.hpp"

namespace snd = tarnhollow::rdp::rdpsnd;
using Bytes = std::vector<uint8_t>;

namespace {

// The published example of a Server Audio Formats and Version PDU (version 5): PCM 2 × 22050
// Hz 16 bit, A-law, mu-law, MS ADPCM and IMA ADPCM.
const Bytes kServerFormats = {
    0x07, 0x2b, 0x90, 0x00, 0x08, 0xfb, 0x8b, 0x00, 0xe0, 0xf1, 0x09, 0x00, 0x70, 0x27, 0x1f,
    0x77, 0x00, 0x00, 0x05, 0x00, 0xff, 0x05, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x22, 0x56,
    0x00, 0x00, 0x88, 0x58, 0x01, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x06, 0x00, 0x02,
    0x00, 0x22, 0x56, 0x00, 0x00, 0x44, 0xac, 0x00, 0x00, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00,
    0x07, 0x00, 0x02, 0x00, 0x22, 0x56, 0x00, 0x00, 0x44, 0xac, 0x00, 0x00, 0x02, 0x00, 0x08,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x22, 0x56, 0x00, 0x00, 0x27, 0x57, 0x00, 0x00,
    0x00, 0x04, 0x04, 0x00, 0x20, 0x00, 0xf4, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x02, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x00, 0x40, 0x00, 0xf0, 0x00, 0x00, 0x00,
    0xcc, 0x01, 0x30, 0xff, 0x88, 0x01, 0x18, 0xff, 0x11, 0x00, 0x02, 0x00, 0x22, 0x56, 0x00,
    0x00, 0xb9, 0x56, 0x00, 0x00, 0x00, 0x04, 0x04, 0x00, 0x02, 0x00, 0xf9, 0x03};

const snd::PcmFormat kPcm{2, 22050, 16};

}  // namespace

TEST(Rdpsnd, KeepsOnlyPlayablePcmFormats) {
  snd::RdpsndClient client;
  auto out = client.process(kServerFormats);
  ASSERT_TRUE(out) << out.error().message();
  // One format (the PCM one, as the server wrote it), version 8; no quality mode for a
  // version 5 server.
  Bytes expected = {0x07, 0x00, 0x26, 0x00, 0x03, 0,    0,    0,    0xFF, 0xFF, 0xFF,
                    0xFF, 0,    0,    1,    0,    0x00, 0x00, 0x01, 0x00, 0x00, 0x08,
                    0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x22, 0x56, 0x00, 0x00, 0x88,
                    0x58, 0x01, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00};
  EXPECT_EQ(out->messages, (snd::Output{{expected}, {}}.messages));
  ASSERT_EQ(out->events.size(), 1u);
  EXPECT_EQ(std::get<snd::FormatsAgreed>(out->events[0]).formats,
            std::vector<snd::PcmFormat>{kPcm});

  // A version 6 server also gets the quality mode.
  Bytes v6 = kServerFormats;
  v6[21] = 6;
  out = client.process(v6);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->messages.size(), 2u);
  EXPECT_EQ(out->messages[1], (Bytes{0x0C, 0, 4, 0, 2, 0, 0, 0}));
}

TEST(Rdpsnd, AFormatListThatFailsChangesNothing) {
  snd::RdpsndClient client;
  // A list without PCM: nothing agreed.
  Bytes adpcm = {0x07, 0, 38, 0,    0, 0, 0, 0,    0,    0, 0, 0,    0,    0, 0, 0, 0, 0,  1, 0, 0,
                 6,    0, 0,  0x02, 0, 2, 0, 0x22, 0x56, 0, 0, 0x88, 0x58, 1, 0, 4, 0, 16, 0, 0, 0};
  auto out = client.process(adpcm);
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::get<snd::FormatsAgreed>(out->events[0]).formats.empty());
  // Two formats announced, the first PCM, the second cut short: refused as a whole.
  Bytes cut = {0x07, 0, 40,   0,    0, 0, 0, 0, 0,  0,    0, 0, 0,    0,    0,
               0,    0, 0,    2,    0, 0, 6, 0, 0,  0x01, 0, 2, 0,    0x22, 0x56,
               0,    0, 0x88, 0x58, 1, 0, 4, 0, 16, 0,    0, 0, 0x01, 0};
  ASSERT_FALSE(client.process(cut));
  auto wave = client.process(Bytes{0x0d, 0, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_FALSE(wave);
  EXPECT_EQ(wave.error().message(), "audio wave PDU: unknown format");
}

TEST(Rdpsnd, TrainingAndWaves) {
  snd::RdpsndClient client;
  ASSERT_TRUE(client.process(kServerFormats));

  auto out = client.process(Bytes{0x06, 0x00, 0x04, 0x00, 0x34, 0x12, 0x00, 0x04});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->messages, (snd::Output{{{0x06, 0, 4, 0, 0x34, 0x12, 0x00, 0x04}}, {}}.messages));

  // WaveInfo announcing 10 audio bytes (body size 18), then the Wave PDU whose first four
  // bytes are padding.
  out = client.process(Bytes{0x02, 0x00, 18, 0x00, 0x10, 0x00, 0x00, 0x00, 7, 0, 0, 0, 1, 2, 3, 4});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->events.empty());
  out = client.process(Bytes{0, 0, 0, 0, 5, 6, 7, 8, 9, 10});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->events.size(), 1u);
  const auto& wave = std::get<snd::Wave>(out->events[0]);
  EXPECT_EQ(wave.pcm, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(wave.format, kPcm);
  EXPECT_EQ(out->messages, (snd::Output{{{0x05, 0, 4, 0, 0x10, 0x00, 7, 0}}, {}}.messages));

  // Wave2, the header of the published example with our format number and 4 data bytes.
  out = client.process(Bytes{0x0d, 0x00, 0x10, 0x00, 0x16, 0xa1, 0x00, 0x00, 0x02, 0,
                             0,    0,    0xc2, 0xb8, 0xac, 0x0d, 0xAA, 0xBB, 0xCC, 0xDD});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(std::get<snd::Wave>(out->events[0]).pcm, (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(out->messages, (snd::Output{{{0x05, 0, 4, 0, 0x16, 0xa1, 2, 0}}, {}}.messages));
}

TEST(Rdpsnd, RefusedPdus) {
  struct Case {
    bool with_formats;
    std::vector<Bytes> pdus;
    const char* text;
  };
  const Case cases[] = {
      {false,
       {{0x0d, 0, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
       "audio wave PDU: unknown format"},
      {true,
       {{0x0d, 0, 12, 0, 0, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
       "audio wave PDU: unknown format"},
      {true,
       {{0x02, 0, 11, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
       "audio WaveInfo PDU: bad body size"},
      {true,
       {{0x02, 0, 100, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1}},
       "audio wave PDU: truncated"},
      {true, {{0x06, 0, 40, 0, 0, 0}}, "audio PDU: truncated"},
      {true, {{0x0A, 0, 0, 0}}, "audio PDU: unsupported message type"},
  };
  for (const auto& c : cases) {
    snd::RdpsndClient client;
    if (c.with_formats) {
      ASSERT_TRUE(client.process(kServerFormats));
    }
    tarnhollow::Result<snd::Output> r = snd::Output{};
    for (const auto& p : c.pdus) r = client.process(p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}
