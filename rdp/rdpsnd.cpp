/*
 * Handles the server's audio messages: agrees on PCM formats, echoes training, and turns wave
 * messages into `Wave` events with a confirmation for each. The format exchange must come first,
 * since waves name their format by index into `formats_`. A wave arrives either whole as Wave2 or
 * split in two, in which case `pending_` carries the first half to the next call of `process`.
 * Both paths end in `wave_data`.
 */
#include "rdp/rdpsnd.hpp"

#include "rdp/errors.hpp"

namespace tarnhollow::rdp::rdpsnd {

namespace {

constexpr uint8_t SNDC_CLOSE = 0x01;
constexpr uint8_t SNDC_WAVE = 0x02;
constexpr uint8_t SNDC_SETVOLUME = 0x03;
constexpr uint8_t SNDC_SETPITCH = 0x04;
constexpr uint8_t SNDC_WAVECONFIRM = 0x05;
constexpr uint8_t SNDC_TRAINING = 0x06;
constexpr uint8_t SNDC_FORMATS = 0x07;
constexpr uint8_t SNDC_CRYPTKEY = 0x08;
constexpr uint8_t SNDC_QUALITYMODE = 0x0C;
constexpr uint8_t SNDC_WAVE2 = 0x0D;
constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
constexpr uint32_t TSSNDCAPS_ALIVE = 0x00000001;
constexpr uint32_t TSSNDCAPS_VOLUME = 0x00000002;
// Version 8 brings Wave2; the quality mode PDU is due from version 6 on.
constexpr uint16_t CLIENT_VERSION = 8;
constexpr uint16_t HIGH_QUALITY = 0x0002;

// The timestamp and block number are returned unchanged, so that the server can tell which wave is
// meant.
std::vector<uint8_t> confirm(uint16_t timestamp, uint8_t block) {
  wire::Writer w(8);
  w.u8(SNDC_WAVECONFIRM).u8(0).u16(4).u16(timestamp).u8(block).u8(0);
  return w.take();
}

// Accepts plain PCM whose block alignment agrees with its other fields: 2 channels of 16 bits need
// an alignment of 4. Both rate limits are inclusive.
bool playable(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t align, uint16_t bits) {
  return tag == WAVE_FORMAT_PCM && (channels == 1 || channels == 2) && (bits == 8 || bits == 16) &&
         rate >= 4000 && rate <= 192000 && align == channels * bits / 8;
}

}  // namespace

Result<Output> RdpsndClient::process(std::span<const uint8_t> pdu) {
  // This has to come before any header parsing, because the second half of a split wave has no
  // header; its first bytes would otherwise be taken for a message type.
  if (pending_) {
    // The Wave PDU: its first four bytes are padding standing for the four audio bytes that
    // travelled in the WaveInfo PDU.
    PendingWave p = *pending_;
    // Cleared before the size check, so a truncated wave does not make the next message look like
    // audio as well.
    pending_.reset();
    // A body size of 1032 means 1024 audio bytes. WaveInfo is accepted only from 12 up, so the
    // result is at least 4 and the copy of the first four bytes fits.
    const size_t size = size_t(p.body_size) - 8;
    if (pdu.size() < size) return fail(pdu_error("audio wave PDU: truncated"));
    std::vector<uint8_t> data(pdu.begin(), pdu.begin() + size);
    std::copy(p.first, p.first + 4, data.begin());
    return wave_data(p.timestamp, p.format_no, p.block, std::move(data));
  }
  wire::Reader h(pdu, "audio PDU");
  TH_TRY(uint8_t type, h.u8());
  TH_TRY_VOID(h.skip(1));
  TH_TRY(uint16_t body_size, h.u16());
  // Handled before the body is cut out below, because this size also counts audio that comes in
  // the next PDU and reading that many bytes here would fail.
  if (type == SNDC_WAVE) {
    // Here the body size counts the whole audio block plus 8; the WaveInfo itself has 12.
    wire::Reader r(h.rest(), "audio WaveInfo PDU");
    if (body_size < 12) return r.error("bad body size");
    PendingWave p;
    p.body_size = body_size;
    TH_TRY(p.timestamp, r.u16());
    TH_TRY(p.format_no, r.u16());
    TH_TRY(p.block, r.u8());
    TH_TRY_VOID(r.skip(3));
    TH_TRY(auto first, r.bytes(4));
    std::copy(first.begin(), first.end(), p.first);
    // Checked before `pending_` is set, so a rejected WaveInfo leaves no half-finished wave
    // behind.
    if (p.format_no >= formats_.size()) return r.error("unknown format");
    pending_ = p;
    return Output{};
  }
  // From here on the parser sees only the declared body; bytes after it are ignored.
  TH_TRY(auto body, h.bytes(body_size));
  wire::Reader r(body, "audio PDU");
  switch (type) {
    case SNDC_FORMATS:
      return formats(r);
    case SNDC_TRAINING: {
      TH_TRY(uint16_t timestamp, r.u16());
      TH_TRY(uint16_t pack_size, r.u16());
      wire::Writer w(8);
      w.u8(SNDC_TRAINING).u8(0).u16(4).u16(timestamp).u16(pack_size);
      Output out;
      out.messages.push_back(w.take());
      return out;
    }
    case SNDC_WAVE2: {
      TH_TRY(uint16_t timestamp, r.u16());
      TH_TRY(uint16_t format_no, r.u16());
      TH_TRY(uint8_t block, r.u8());
      TH_TRY_VOID(r.skip(3 + 4));  // padding, audio time stamp
      auto data = r.rest();
      return wave_data(timestamp, format_no, block, std::vector<uint8_t>(data.begin(), data.end()));
    }
    case SNDC_SETVOLUME: {
      TH_TRY(uint32_t v, r.u32());
      Output out;
      // The low word goes first: 0x80004000 gives 0x4000 and then 0x8000.
      out.events.push_back(Volume{uint16_t(v), uint16_t(v >> 16)});
      return out;
    }
    case SNDC_CLOSE: {
      Output out;
      out.events.push_back(Closed{});
      return out;
    }
    case SNDC_SETPITCH:
    case SNDC_CRYPTKEY:
      return Output{};  // pitch is unused; the key serves UDP transport, which we never offer
    default:
      return r.error("unsupported message type");
  }
}

// Reads the server's list and answers with the playable part of it. `kept` and `list` grow
// together, so an index into the list sent back is also an index into `formats_`: if the server's
// first format is skipped, its second becomes number 0.
Result<Output> RdpsndClient::formats(wire::Reader& r) {
  TH_TRY_VOID(r.skip(4 + 4 + 4 + 2));  // flags, volume, pitch, datagram port
  TH_TRY(uint16_t count, r.u16());
  TH_TRY_VOID(r.skip(1));  // last block confirmed
  TH_TRY(uint16_t version, r.u16());
  TH_TRY_VOID(r.skip(1));
  if (count > MAX_SERVER_FORMATS) return r.error("too many formats");
  // The list takes effect only once the whole PDU has been read.
  std::vector<PcmFormat> kept;
  wire::Writer list;
  for (uint16_t i = 0; i < count; ++i) {
    TH_TRY(uint16_t tag, r.u16());
    TH_TRY(uint16_t channels, r.u16());
    TH_TRY(uint32_t rate, r.u32());
    TH_TRY(uint32_t avg, r.u32());
    TH_TRY(uint16_t align, r.u16());
    TH_TRY(uint16_t bits, r.u16());
    TH_TRY(uint16_t cb_size, r.u16());
    // The extra bytes are read even for a format about to be skipped, otherwise the next entry
    // would start at the wrong place.
    TH_TRY(auto extra, r.bytes(cb_size));
    if (!playable(tag, channels, rate, align, bits)) continue;
    kept.push_back(PcmFormat{channels, rate, bits});
    // Our list repeats the server's format as it was given (a subset of its list).
    list.u16(tag).u16(channels).u32(rate).u32(avg).u16(align).u16(bits);
    list.u16(cb_size).bytes(extra);
  }
  formats_ = std::move(kept);
  server_version_ = version;
  wire::Writer w;
  // The body size is left at zero until the list is in place, then patched at offset 2 without the
  // four header bytes. One format with no extra bytes gives 20 + 18 = 38.
  w.u8(SNDC_FORMATS).u8(0).u16(0);
  w.u32(TSSNDCAPS_ALIVE | TSSNDCAPS_VOLUME).u32(0xFFFFFFFF).u32(0x00010000).u16(0);
  w.u16(uint16_t(formats_.size())).u8(0).u16(CLIENT_VERSION).u8(0);
  w.bytes(list.view());
  w.put_u16_at(2, uint16_t(w.size() - 4));
  Output out;
  out.messages.push_back(w.take());
  // Queued after the format reply, so the server receives the two in that order.
  if (server_version_ >= 6) {
    wire::Writer q(8);
    q.u8(SNDC_QUALITYMODE).u8(0).u16(4).u16(HIGH_QUALITY).u16(0);
    out.messages.push_back(q.take());
  }
  // The list may be empty if nothing was playable; any later wave then fails as an unknown format.
  out.events.push_back(FormatsAgreed{formats_});
  return out;
}

Result<Output> RdpsndClient::wave_data(uint16_t timestamp, uint16_t format_no, uint8_t block,
                                       std::vector<uint8_t> data) {
  // Wave2 reaches this point with its format number unchecked, so this test protects the lookup
  // below.
  if (format_no >= formats_.size()) return fail(pdu_error("audio wave PDU: unknown format"));
  Output out;
  out.events.push_back(Wave{format_no, formats_[format_no], std::move(data)});
  // The confirmation is queued together with the event, so it does not wait for the audio to be
  // played.
  out.messages.push_back(confirm(timestamp, block));
  return out;
}

}  // namespace tarnhollow::rdp::rdpsnd
