// Audio output ("rdpsnd"): offers PCM 2 x 22050 Hz 16 bit plus a format the client cannot play,
// and once the client answered with its formats sends half a second of a known PCM pattern in
// Wave2 PDUs of 0.1 s.
//   --sound FILE   enables the feature; FILE receives the PCM exactly as sent
// Order (control FIFO): "sound flood N" sends N more Wave2 PDUs of 0.1 s at once, far faster
// than they can be played (a server flooding the client's audio).
// Record lines: "sound client formats N pcm-index I", "sound sent BYTES", "sound flood sent N".
#include <fcntl.h>
#include <unistd.h>

#include <freerdp/server/rdpsnd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {
namespace {

class AudioOutput : public Feature {
 public:
  std::string_view name() const override { return "sound"; }
  void add_options(Options& o) override {
    o.value("--sound", "send a PCM pattern on rdpsnd; FILE gets what was sent", &dump_);
  }
  void on_configure(Peer& p) override { record_ = p.record; }
  void on_activated(Peer& p) override {
    if (dump_.empty() || context_ || !p.channel_joined("rdpsnd")) return;
    context_ = rdpsnd_server_context_new(p.vcm);
    if (!context_) {
      p.record->line("sound context failed");
      return;
    }
    formats_[0] = {WAVE_FORMAT_PCM, 2, 22050, 22050 * 4, 4, 16, 0, nullptr};
    // An ADPCM format: the client leaves it out of its list.
    formats_[1] = {0x0011, 2, 22050, 22244, 2048, 4, 0, nullptr};
    context_->data = this;
    context_->rdpcontext = p.context;
    context_->server_formats = formats_;
    context_->num_server_formats = 2;
    context_->src_format = &formats_[0];
    context_->latency = 50;
    context_->Activated = on_client_formats;
    if (context_->Initialize(context_, TRUE) != CHANNEL_RC_OK) p.record->line("sound open failed");
  }
  bool on_command(Peer& p, std::string_view line) override {
    unsigned long n = 0;
    if (!context_ || std::sscanf(std::string(line).c_str(), "sound flood %lu", &n) != 1)
      return false;
    if (index_ < 0) {
      p.record->line("sound flood without a format");
      return true;
    }
    std::vector<uint8_t> piece(2205 * 4);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = uint8_t(i * 31 + 7);
    for (unsigned long i = 0; i < n; ++i) {
      if (context_->SendSamples2(context_, UINT16(index_), piece.data(), piece.size(), UINT16(i),
                                 0) != CHANNEL_RC_OK) {
        p.record->linef("sound flood failed at %lu", i);
        return true;
      }
    }
    p.record->linef("sound flood sent %lu", n);
    return true;
  }
  void on_closed(Peer&) override {
    if (!context_) return;
    context_->Stop(context_);
    rdpsnd_server_context_free(context_);
    context_ = nullptr;
  }

 private:
  // On the channel's own thread.
  static void on_client_formats(RdpsndServerContext* context) {
    auto* self = static_cast<AudioOutput*>(context->data);
    int index = -1;
    for (UINT16 i = 0; i < context->num_client_formats; ++i) {
      const auto& f = context->client_formats[i];
      if (f.wFormatTag == WAVE_FORMAT_PCM && f.nChannels == 2 && f.nSamplesPerSec == 22050 &&
          f.wBitsPerSample == 16 && index < 0)
        index = i;
    }
    self->record_->linef("sound client formats %u pcm-index %d", context->num_client_formats,
                         index);
    if (index < 0) return;
    self->index_ = index;
    // Half a second, both channels different and never silent.
    std::vector<uint8_t> pcm;
    for (uint32_t i = 0; i < 11025; ++i)
      for (uint32_t c = 0; c < 2; ++c) {
        const int16_t v = int16_t(int32_t((i * 7919 + c * 104729) % 60000) - 30000);
        pcm.push_back(uint8_t(v));
        pcm.push_back(uint8_t(uint16_t(v) >> 8));
      }
    const size_t piece = 2205 * 4;
    for (size_t at = 0; at < pcm.size(); at += piece) {
      const size_t n = std::min(piece, pcm.size() - at);
      if (context->SendSamples2(context, UINT16(index), pcm.data() + at, n, UINT16(at / 88), 0) !=
          CHANNEL_RC_OK) {
        self->record_->line("sound send failed");
        return;
      }
    }
    int fd = ::open(self->dump_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, pcm.data(), pcm.size());
      ::close(fd);
    }
    self->record_->linef("sound sent %zu", pcm.size());
  }

  std::string dump_;
  Record* record_ = nullptr;
  RdpsndServerContext* context_ = nullptr;
  std::atomic<int> index_{-1};  // the client's PCM format, set on the channel's thread
  AUDIO_FORMAT formats_[2]{};
};

}  // namespace

std::unique_ptr<Feature> make_audio_output_feature() {
  return std::make_unique<AudioOutput>();
}

}  // namespace tarnhollow::test_rdp_server
