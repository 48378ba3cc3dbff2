/*
 * Plays the remote session's PCM sound through SDL's audio queue. The sink routes channel events
 * to an output whose ownership it shares: waves are played, volume changes passed on, and a close
 * shuts the device. The device is opened by the first wave and reopened when the format changes,
 * so no separate opening call is needed.
 */
#include "session-rdp/src/session/audio.hpp"

#include <SDL.h>

#include <optional>
#include <string>

#include "base/log.hpp"

namespace tarnhollow::session_rdp {

namespace {

constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::session";

class SdlAudioOutput : public AudioOutput {
 public:
  ~SdlAudioOutput() override { shut(); }

  Result<void> play(const rdp::rdpsnd::PcmFormat& format, std::span<const uint8_t> pcm) override {
    // The stored format means something only while a device is open, so the device is tested
    // first.
    if (!device_ || !(format_ == format)) {
      shut();
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return fail(Error(std::string("áudio: ") + SDL_GetError()));
      // Recorded before the device is opened, so that a failed opening is still balanced by the
      // next shut.
      subsystem_ = true;
      SDL_AudioSpec want{};
      want.freq = int(format.samples_per_sec);
      want.format = format.bits_per_sample == 8 ? AUDIO_U8 : AUDIO_S16LSB;
      want.channels = uint8_t(format.channels);
      want.samples = 1024;
      // Exactly the server's format: SDL converts for the device when it must.
      device_ = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
      if (device_ == 0) return fail(Error(std::string("áudio: ") + SDL_GetError()));
      format_ = format;
      // SDL opens devices paused; without this the queue would never drain.
      SDL_PauseAudioDevice(device_, 0);
    }
    if (SDL_QueueAudio(device_, pcm.data(), uint32_t(pcm.size())) != 0)
      return fail(Error(std::string("áudio: ") + SDL_GetError()));
    return {};
  }

  void set_volume(uint16_t, uint16_t) override {
    // The server scales its own samples as well; the local mixer keeps the person's level.
  }

  void close() override { shut(); }

 private:
  void shut() {
    // Waits at most 200 * 10 ms, or two seconds. A format change comes through here too, so play
    // can block that long.
    if (device_) {
      // Let what is queued play out, but never hang the session on a stuck device.
      for (int i = 0; i < 200 && SDL_GetQueuedAudioSize(device_) > 0; ++i) SDL_Delay(10);
      SDL_CloseAudioDevice(device_);
      device_ = 0;
    }
    if (subsystem_) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      subsystem_ = false;
    }
  }

  SDL_AudioDeviceID device_ = 0;
  bool subsystem_ = false;
  rdp::rdpsnd::PcmFormat format_;
};

}  // namespace

std::unique_ptr<AudioOutput> make_sdl_audio_output() {
  return std::make_unique<SdlAudioOutput>();
}

RdpsndChannel::Sink audio_sink(std::shared_ptr<AudioOutput> output) {
  // Held by pointer so that copies of the sink share it. The first failure is logged once and
  // later waves are dropped, even after a close event.
  auto failed = std::make_shared<bool>(false);
  return [output = std::move(output), failed](rdp::rdpsnd::Event e) {
    if (!output) return;
    if (auto* w = std::get_if<rdp::rdpsnd::Wave>(&e)) {
      if (*failed) return;
      if (auto played = output->play(w->format, w->pcm); !played) {
        *failed = true;
        log::warn(LOG_TARGET, "sem saída de áudio", {{"error", played.error().chain()}});
      }
    } else if (auto* v = std::get_if<rdp::rdpsnd::Volume>(&e)) {
      output->set_volume(v->left, v->right);
    } else if (std::holds_alternative<rdp::rdpsnd::Closed>(e)) {
      output->close();
    }
  };
}

}  // namespace tarnhollow::session_rdp
