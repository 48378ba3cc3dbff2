#include <gtest/gtest.h>

#include <SDL.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "session-rdp/session/audio.hpp"

namespace sr = tarnhollow::session_rdp;
using Bytes = std::vector<uint8_t>;

namespace {

// Server Audio Formats and Version: one format, PCM 2 x 22050 Hz, 16 bit.
Bytes server_formats() {
  return {0x07, 0, 38, 0,    0, 0, 0, 0,    0,    0, 0, 0,    0,    0, 0, 0, 0, 0,  1, 0, 0,
          6,    0, 0,  0x01, 0, 2, 0, 0x22, 0x56, 0, 0, 0x88, 0x58, 1, 0, 4, 0, 16, 0, 0, 0};
}

Bytes wave2(uint16_t timestamp, const Bytes& pcm) {
  Bytes b = {0x0d,
             0,
             uint8_t(12 + pcm.size()),
             uint8_t((12 + pcm.size()) >> 8),
             uint8_t(timestamp),
             uint8_t(timestamp >> 8),
             0,
             0,
             1,
             0,
             0,
             0,
             0,
             0,
             0,
             0};
  b.insert(b.end(), pcm.begin(), pcm.end());
  return b;
}

}  // namespace

// SDL's disk driver writes what it plays to a file: the samples played are the PCM sent.
TEST(AudioOutput, PlaysTheServersPcm) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tarnhollow-audio-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "out.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "0", 1);

  Bytes sent;
  {
    std::shared_ptr<sr::AudioOutput> output = sr::make_sdl_audio_output();
    sr::RdpsndChannel channel(sr::audio_sink(output));
    auto agreed = channel.process(server_formats());
    ASSERT_TRUE(agreed) << agreed.error().chain();
    ASSERT_FALSE(agreed->empty());  // the client's formats
    for (uint16_t block = 0; block < 4; ++block) {
      Bytes pcm(1000);
      for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = uint8_t(1 + (i * 7 + block * 13) % 255);  // never silence
      auto confirm = channel.process(wave2(uint16_t(block * 100), pcm));
      ASSERT_TRUE(confirm) << confirm.error().chain();
      ASSERT_EQ(confirm->size(), 1u);  // the wave confirmation
      sent.insert(sent.end(), pcm.begin(), pcm.end());
    }
    // The server closes the channel: what is queued plays out, on the output's own thread.
    ASSERT_TRUE(channel.process(Bytes{0x01, 0, 0, 0}));
    ASSERT_TRUE(output->wait_idle(std::chrono::seconds(30)));
  }
  std::ifstream in(file, std::ios::binary);
  Bytes played((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The device plays silence (zero bytes) whenever its queue runs dry, before, between or after
  // the blocks; without it, the samples are exactly those sent, in order.
  std::erase(played, uint8_t{0});
  EXPECT_EQ(played, sent);
  std::filesystem::remove_all(dir);
}

// A device that plays 4 KB a second while the server sends megabytes: the sound held stays
// within the output's bounds, and neither a change of format nor a Close waits for the device
// to drain (the old sound is still held when they return).
TEST(AudioOutput, FloodsAreBoundedAndNothingWaitsForTheDevice) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tarnhollow-audio2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (dir / "out.raw").c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "1000", 1);  // one 4 KB buffer a second

  auto output = sr::make_sdl_audio_output();
  const tarnhollow::rdp::rdpsnd::PcmFormat cd{2, 44100, 16}, low{1, 8000, 8};
  const Bytes pcm(60000, 7);
  size_t most = 0;
  for (int i = 0; i < 400; ++i) {  // 24 MB
    ASSERT_TRUE(output->play(cd, pcm));
    most = std::max(most, output->held());
  }
  ASSERT_TRUE(output->wait_idle(std::chrono::seconds(60)));
  most = std::max(most, output->held());
  EXPECT_LE(most, size_t(8u << 20));
  EXPECT_GT(output->held(), 0u);

  ASSERT_TRUE(output->play(low, Bytes(800, 9)));
  EXPECT_GT(output->held(), 0u) << "a change of format drained the device in the caller";
  output->close();
  EXPECT_GT(output->held(), 0u) << "a Close drained the device in the caller";
  output.reset();  // the session ends: nothing more is played
  unsetenv("SDL_DISKAUDIODELAY");
  std::filesystem::remove_all(dir);
}
