#include "session-rdp/session/audio.hpp"

#include <SDL.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace tarnhollow::session_rdp {

namespace {

constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::session";

// The device is driven by its own thread: opening, draining and closing it can take seconds on
// a slow or stuck device, and the session thread must keep reading the server meanwhile. What
// the server sends faster than it plays is dropped past these bounds (each about 20 s of CD
// quality sound): the waves waiting for the thread, and the audio queued in the device.
constexpr size_t MAX_WAITING = 4u << 20;
constexpr size_t MAX_DEVICE_QUEUE = 4u << 20;
// What is queued may play out after a Close or before a change of format, for at most this long.
constexpr int DRAIN_STEPS = 200;
constexpr auto DRAIN_STEP = std::chrono::milliseconds(10);

class SdlAudioOutput : public AudioOutput {
 public:
  SdlAudioOutput() : worker_([this](std::stop_token stop) { run(stop); }) {}

  ~SdlAudioOutput() override {
    // The session is over: queued sound is dropped, not played out.
    worker_.request_stop();
    worker_.join();
  }

  Result<void> play(const rdp::rdpsnd::PcmFormat& format, std::span<const uint8_t> pcm) override {
    std::lock_guard lock(mu_);
    if (error_) return fail(Error(*error_));
    if (waiting_bytes_ + pcm.size() > MAX_WAITING) {
      dropping("fila");
      return {};
    }
    waiting_bytes_ += pcm.size();
    jobs_.push_back({false, format, std::vector<uint8_t>(pcm.begin(), pcm.end())});
    cv_.notify_all();
    return {};
  }

  void set_volume(uint16_t, uint16_t) override {
    // The server scales its own samples as well; the local mixer keeps the person's level.
  }

  void close() override {
    std::lock_guard lock(mu_);
    jobs_.push_back({true, {}, {}});
    cv_.notify_all();
  }

  size_t held() const override {
    std::lock_guard lock(mu_);
    return waiting_bytes_ + device_queued_;
  }

  bool wait_idle(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, limit, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  struct Job {
    bool close = false;
    rdp::rdpsnd::PcmFormat format;
    std::vector<uint8_t> pcm;
  };

  // Called with mu_ held; one WARN line per output.
  void dropping(const char* where) {
    if (warned_) return;
    warned_ = true;
    log::warn(LOG_TARGET, "áudio chega mais rápido do que toca, descartado", {{"onde", where}});
  }

  void run(std::stop_token stop) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        busy_ = false;
        idle_cv_.notify_all();
        cv_.wait(lock, stop, [this] { return !jobs_.empty(); });
        if (stop.stop_requested()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        waiting_bytes_ -= job.pcm.size();
        busy_ = true;
      }
      if (job.close) {
        drain(stop);
        shut();
      } else {
        queue(job, stop);
      }
      std::lock_guard lock(mu_);
      device_queued_ = device_ ? SDL_GetQueuedAudioSize(device_) : 0;
    }
    shut();
    // SDL keeps per-thread data (its error text) that it frees only for threads it started.
    SDL_TLSCleanup();
    std::lock_guard lock(mu_);
    device_queued_ = 0;
    busy_ = false;
    idle_cv_.notify_all();
  }

  void queue(const Job& job, const std::stop_token& stop) {
    if (!device_ || !(format_ == job.format)) {
      drain(stop);
      shut();
      if (auto opened = open(job.format); !opened) {
        std::lock_guard lock(mu_);
        error_ = opened.error().message();
        jobs_.clear();
        waiting_bytes_ = 0;
        return;
      }
    }
    if (SDL_GetQueuedAudioSize(device_) + job.pcm.size() > MAX_DEVICE_QUEUE) {
      std::lock_guard lock(mu_);
      dropping("dispositivo");
      return;
    }
    if (SDL_QueueAudio(device_, job.pcm.data(), uint32_t(job.pcm.size())) != 0) {
      std::lock_guard lock(mu_);
      error_ = std::string("áudio: ") + SDL_GetError();
    }
  }

  Result<void> open(const rdp::rdpsnd::PcmFormat& format) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
      return fail(Error(std::string("áudio: ") + SDL_GetError()));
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
    SDL_PauseAudioDevice(device_, 0);
    return {};
  }

  // Lets what is queued play out, but never longer than the bound, and not once the output is
  // being destroyed.
  void drain(const std::stop_token& stop) {
    if (!device_) return;
    for (int i = 0; i < DRAIN_STEPS && !stop.stop_requested(); ++i) {
      const uint32_t left = SDL_GetQueuedAudioSize(device_);
      {
        std::lock_guard lock(mu_);
        device_queued_ = left;
      }
      if (left == 0) break;
      std::this_thread::sleep_for(DRAIN_STEP);
    }
  }

  void shut() {
    if (device_) {
      SDL_ClearQueuedAudio(device_);
      SDL_CloseAudioDevice(device_);
      device_ = 0;
    }
    if (subsystem_) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      subsystem_ = false;
    }
  }

  // Worker thread only.
  SDL_AudioDeviceID device_ = 0;
  bool subsystem_ = false;
  rdp::rdpsnd::PcmFormat format_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any idle_cv_;
  std::deque<Job> jobs_;              // guarded by mu_
  size_t waiting_bytes_ = 0;          // guarded by mu_: PCM in jobs_
  size_t device_queued_ = 0;          // guarded by mu_: last seen queue of the device
  bool busy_ = true;                  // guarded by mu_: a job is being done
  bool warned_ = false;               // guarded by mu_
  std::optional<std::string> error_;  // guarded by mu_: the device failed; nothing more plays
  std::jthread worker_;               // last: it starts using the members above at once
};

}  // namespace

std::unique_ptr<AudioOutput> make_sdl_audio_output() {
  return std::make_unique<SdlAudioOutput>();
}

RdpsndChannel::Sink audio_sink(std::shared_ptr<AudioOutput> output) {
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
