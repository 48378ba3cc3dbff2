// Audio output of the session: the "rdpsnd" channel's processor plays the PCM the server
// sends through the platform's audio output (SDL's audio, PulseAudio or PipeWire underneath).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "rdp/rdpsnd.hpp"
#include "session-rdp/session/channels.hpp"

namespace tarnhollow::session_rdp {

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Queues `pcm` in `format`; a change of format reopens the device. Never waits for the
  // device; sound beyond the output's bounds is dropped.
  virtual Result<void> play(const rdp::rdpsnd::PcmFormat& format, std::span<const uint8_t> pcm) = 0;
  // 0..0xFFFF per side.
  virtual void set_volume(uint16_t left, uint16_t right) = 0;
  // The server closed the channel: what is queued plays out, then the device closes; the call
  // itself does not wait for either.
  virtual void close() = 0;
  // Bytes of sound held: waiting to be queued and queued in the device.
  virtual size_t held() const { return 0; }
  // Waits until everything asked so far is done (for tests); false after `limit`.
  virtual bool wait_idle(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

// The output through SDL's audio subsystem, opened on the first wave.
std::unique_ptr<AudioOutput> make_sdl_audio_output();

// What the "rdpsnd" channel asks to play, played on `output`. An audio failure is logged once
// and the sound dropped: the session goes on without it.
RdpsndChannel::Sink audio_sink(std::shared_ptr<AudioOutput> output);

}  // namespace tarnhollow::session_rdp
