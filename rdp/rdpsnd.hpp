// The audio output channel "rdpsnd": the format exchange (the client keeps only the PCM
// formats it can play), the training answer, the wave PDUs (WaveInfo + Wave, and Wave2) turned
// into PCM events, each confirmed, and the volume and close notices.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "rdp/wire.hpp"

namespace tarnhollow::rdp::rdpsnd {

inline constexpr const char* CHANNEL_NAME = "rdpsnd";
// Most formats read from the server's list.
inline constexpr uint16_t MAX_SERVER_FORMATS = 256;

struct PcmFormat {
  uint16_t channels = 0;
  uint32_t samples_per_sec = 0;
  uint16_t bits_per_sample = 0;  // 8 (unsigned) or 16 (signed, little-endian)
  bool operator==(const PcmFormat&) const = default;
};

// The formats the client announced; wave PDUs refer to them by index.
struct FormatsAgreed {
  std::vector<PcmFormat> formats;
};
// One block of audio to play.
struct Wave {
  uint16_t format_no = 0;
  PcmFormat format;
  std::vector<uint8_t> pcm;
};
// Volume of each channel, 0..0xFFFF.
struct Volume {
  uint16_t left = 0;
  uint16_t right = 0;
};
struct Closed {};
using Event = std::variant<FormatsAgreed, Wave, Volume, Closed>;

struct Output {
  wire::Messages messages;  // to send on "rdpsnd", in order
  std::vector<Event> events;
};

// The client side of the channel.
class RdpsndClient {
 public:
  // One reassembled PDU of the channel.
  Result<Output> process(std::span<const uint8_t> pdu);

 private:
  Result<Output> formats(wire::Reader& r);
  Result<Output> wave_data(uint16_t timestamp, uint16_t format_no, uint8_t block,
                           std::vector<uint8_t> data);
  struct PendingWave {
    uint16_t timestamp = 0;
    uint16_t format_no = 0;
    uint8_t block = 0;
    uint16_t body_size = 0;
    uint8_t first[4] = {};
  };
  std::optional<PendingWave> pending_;  // a WaveInfo waiting for its Wave PDU
  std::vector<PcmFormat> formats_;
  uint16_t server_version_ = 0;
};

}  // namespace tarnhollow::rdp::rdpsnd
