/*
 * Turns the PDUs of an active session into an ordered list of outputs: areas drawn, pointer
 * changes, frames to send and the end of the session. process() sends fast-path PDUs through
 * FastPathReader, which decompresses and joins updates, and the others through on_slow_path, which
 * splits them between share data and virtual channels. Both routes use the same decompressor,
 * palette and pointer state, so PDUs must come in the order they arrived. Error info is remembered
 * until the server ends the connection, since it explains the end better than the ultimatum does.
 */
#include "rdp/active.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "rdp/activation.hpp"
#include "rdp/errors.hpp"
#include "rdp/share.hpp"
#include "rdp/wire.hpp"

namespace tarnhollow::rdp {

namespace {

constexpr uint8_t FASTPATH_FRAGMENT_SINGLE = 0;
constexpr uint8_t FASTPATH_FRAGMENT_LAST = 1;
constexpr uint8_t FASTPATH_FRAGMENT_FIRST = 2;
// This flag and the next are compared with the top two bits of their byte after a shift by 6: a
// byte of 0x80 gives 2.
constexpr uint8_t FASTPATH_OUTPUT_COMPRESSION_USED = 0x2;
constexpr uint8_t FASTPATH_OUTPUT_ENCRYPTED = 0x2;

constexpr uint16_t UPDATETYPE_BITMAP = 1;
constexpr uint16_t UPDATETYPE_PALETTE = 2;

}  // namespace

namespace {

struct ErrorInfoText {
  uint32_t code;
  const char* text;
};
// The error info codes the session names in its end text; any other is shown by number.
constexpr ErrorInfoText kErrorInfoTexts[] = {
    {0x1, "server initiated disconnect"},
    {0x2, "server initiated logoff"},
    {0x3, "idle timeout"},
    {0x4, "logon timeout"},
    {0x5, "another user connected to the session"},
    {0xB, "disconnected by another user"},
    {0xC, "user initiated disconnect"},
};

}  // namespace

// Error info takes precedence over the ultimatum's reason. Code 0x3 gives "idle timeout" whatever
// the ultimatum says; 0x10 is not in the table and gives "server error info 0x00000010".
std::string disconnect_reason_text(uint32_t error_info, uint8_t ultimatum_reason) {
  // Without error info only the ultimatum says who ended the session.
  if (error_info == 0)
    return ultimatum_reason == mcs::RN_USER_REQUESTED ? "user initiated disconnect"
                                                      : "server initiated disconnect";
  for (const auto& t : kErrorInfoTexts)
    if (t.code == error_info) return t.text;
  return fmt::format("server error info 0x{:08X}", error_info);
}

namespace {
// The most address space set aside for joining an update before its size is known.
constexpr size_t MAX_JOIN_RESERVE = size_t{16} << 20;
}  // namespace

// Fragments may span several PDUs, so fragments_ and open_ live on between calls. The data of a
// returned update is a view, either of its own buffer or, for the last one joined, of fragments_;
// it must be used before the next call, which may clear that buffer.
Result<std::vector<FastPathUpdate>> FastPathReader::read(std::span<const uint8_t> pdu,
                                                         codec::MppcDecompressor& bulk) {
  wire::Reader r(pdu, "fast-path output");
  TH_TRY(uint8_t header, r.u8());
  if ((header & 0x03) != 0) return fail(pdu_error("fast-path output: not a fast-path PDU"));
  if ((header >> 6) & FASTPATH_OUTPUT_ENCRYPTED)
    return fail(pdu_error("fast-path output: encrypted PDUs are not expected"));
  TH_TRY(uint8_t l1, r.u8());
  // The length takes one byte, or two when the first has its high bit set. It is only stepped
  // over, because the span already bounds the loop.
  if (l1 & 0x80) TH_TRY_VOID(r.u8());
  std::vector<FastPathUpdate> out;
  // The update of this PDU whose bytes are still in the joining buffer (none: SIZE_MAX).
  size_t joined = SIZE_MAX;
  while (!r.empty()) {
    TH_TRY(uint8_t update_header, r.u8());
    // One byte holds three fields. For 0x91, the code is 1, the fragmentation is 1 (last fragment)
    // and the compression is 2, so a byte of compression flags follows.
    uint8_t code = update_header & 0x0F;
    uint8_t fragmentation = (update_header >> 4) & 0x03;
    uint8_t compression = update_header >> 6;
    uint8_t flags = 0;
    if (compression & FASTPATH_OUTPUT_COMPRESSION_USED) {
      TH_TRY(flags, r.u8());
    }
    TH_TRY(uint16_t size, r.u16());
    TH_TRY(auto data, r.bytes(size));
    std::span<const uint8_t> plain = data;
    if (compression & FASTPATH_OUTPUT_COMPRESSION_USED) {
      // Each fragment is decompressed on its own, before joining and in order of arrival: later
      // data can refer back to the history that earlier data left in the decompressor.
      auto d = bulk.decompress(data, flags);
      if (!d) return fail(std::move(d).error().context("fast-path output: bulk decompression"));
      plain = *d;
    }
    if (fragmentation == FASTPATH_FRAGMENT_SINGLE) {
      if (open_) return fail(pdu_error("fast-path output: unfinished fragmented update"));
      FastPathUpdate& u = out.emplace_back();
      u.code = code;
      // A copy, so that the update depends neither on the PDU nor on the decompressor's output,
      // which the next update may overwrite.
      u.owned.assign(plain.begin(), plain.end());
      u.data = u.owned;
      continue;
    }
    if (fragmentation == FASTPATH_FRAGMENT_FIRST) {
      if (open_) return fail(pdu_error("fast-path output: unfinished fragmented update"));
      // An update joined earlier in this PDU takes the buffer along (its bytes stay put).
      if (joined != SIZE_MAX) out[joined].owned = std::move(fragments_);
      joined = SIZE_MAX;
      // A moved-from vector has no guaranteed content, and without a move the buffer still holds
      // the last update joined; either way the new one must start empty.
      fragments_.clear();
      // Room for the largest update up front, so that joining never copies what it holds; a
      // block this large is mapped on its own, and only the pages written become memory.
      fragments_.reserve(std::min(max_update_, MAX_JOIN_RESERVE));
      open_ = true;
    } else if (!open_) {
      return fail(pdu_error("fast-path output: fragment without a first fragment"));
    }
    // Counts decompressed bytes and comes before the insert, so the buffer never grows past
    // max_update_, however many fragments the server sends.
    if (fragments_.size() + plain.size() > max_update_)
      return fail(pdu_error("fast-path output: fragmented update too large"));
    fragments_.insert(fragments_.end(), plain.begin(), plain.end());
    if (fragmentation == FASTPATH_FRAGMENT_LAST) {
      open_ = false;
      // Taken before the push, so it is the index that the new entry gets. The view of fragments_
      // is made only now, when no further bytes of this update can move the buffer.
      joined = out.size();
      out.push_back(FastPathUpdate{code, fragments_, {}});
    }
  }
  return out;
}

// The size limit is the larger of the two multifragment values. It is read from connection_, since
// the parameter has already been moved from; connection_ must therefore stay declared before
// fast_path_ in the class.
ActiveStage::ActiveStage(ConnectionResult connection)
    : connection_(std::move(connection)),
      fast_path_(std::max<size_t>(connection_.multifragment_max,
                                  size_t{connection_.activation.caps.multifragment_max})) {
  // Later code dereferences channels without a check, so a missing set becomes an empty one.
  if (!connection_.channels) connection_.channels = std::make_shared<svc::StaticChannelSet>();
  // Dechunker i belongs to channel i; on_channel uses one index for both.
  for (size_t i = 0; i < connection_.channels->size(); ++i) {
    const auto& channel = connection_.channels->at(i);
    dechunkers_.emplace_back(channel.max_message(), channel.oversized_head());
  }
}

// Takes over the identifiers of a new activation. A chunk size outside 1600 to 16256 is refused
// before anything changes. The new FastPathReader drops a half-joined update, while the
// decompressor, the palette and the dechunkers carry on as they were.
bool ActiveStage::reactivate(uint16_t io_channel, uint16_t user_channel, uint32_t share_id,
                             bool server_pointer, bool software_pointer, size_t chunk_size) {
  if (chunk_size < 1600 || chunk_size > 16256) return false;
  connection_.vc_chunk_size = chunk_size;
  connection_.io_channel = io_channel;
  connection_.user_channel = user_channel;
  connection_.share_id = share_id;
  connection_.server_pointer = server_pointer;
  connection_.software_pointer = software_pointer;
  fast_path_ = FastPathReader(std::max<size_t>(
      connection_.multifragment_max, size_t{connection_.activation.caps.multifragment_max}));
  return true;
}

namespace {
// Pointer positions move nothing in the window: the local cursor follows the local mouse.
void pointer_output(const pointer::PointerEvent& event, std::vector<ActiveOutput>& out) {
  using Kind = pointer::PointerEvent::Kind;
  switch (event.kind) {
    case Kind::Default:
      out.emplace_back(output::PointerDefault{});
      break;
    case Kind::Hidden:
      out.emplace_back(output::PointerHidden{});
      break;
    case Kind::Bitmap:
      out.emplace_back(output::PointerBitmap{event.image});
      break;
    case Kind::Position:
      break;
  }
}
}  // namespace

// An error in any update returns at once and drops the outputs already collected from this PDU,
// though what was drawn stays in the image.
Result<std::vector<ActiveOutput>> ActiveStage::process(x224::PduKind kind,
                                                       std::span<const uint8_t> pdu,
                                                       const ImageSource& image) {
  std::vector<ActiveOutput> out;
  if (kind == x224::PduKind::X224) {
    TH_TRY_VOID(on_slow_path(pdu, image, out));
    return out;
  }
  TH_TRY(auto updates, fast_path_.read(pdu, bulk_));
  for (auto& u : updates) {
    switch (u.code) {
      case FASTPATH_UPDATETYPE_BITMAP:
        TH_TRY_VOID(on_bitmap(u.data, image, out));
        break;
      case FASTPATH_UPDATETYPE_PALETTE: {
        // Produces no output by itself: the palette is kept for the bitmaps drawn after it.
        TH_TRY(auto palette, codec::parse_palette_update(u.data));
        bitmaps_.set_palette(palette);
        break;
      }
      case FASTPATH_UPDATETYPE_PTR_NULL:
        out.emplace_back(output::PointerHidden{});
        break;
      case FASTPATH_UPDATETYPE_PTR_DEFAULT:
        out.emplace_back(output::PointerDefault{});
        break;
      case pointer::FASTPATH_UPDATETYPE_PTR_POSITION:
      case pointer::FASTPATH_UPDATETYPE_COLOR:
      case pointer::FASTPATH_UPDATETYPE_CACHED:
      case pointer::FASTPATH_UPDATETYPE_POINTER:
      case pointer::FASTPATH_UPDATETYPE_LARGE_POINTER: {
        TH_TRY(auto event, pointers_.fast_path(u.code, u.data));
        pointer_output(event, out);
        break;
      }
      default:  // orders were not offered
        break;
    }
  }
  return out;
}

Result<void> ActiveStage::on_slow_path(std::span<const uint8_t> pdu, const ImageSource& image,
                                       std::vector<ActiveOutput>& out) {
  TH_TRY(auto slow, decode_slow_path(pdu));
  if (slow.kind == SlowPath::Ultimatum) {
    // The ultimatum carries only a coarse reason, so error info received earlier decides the text
    // when there is any.
    out.emplace_back(output::Terminate{disconnect_reason_text(error_info_, slow.reason)});
    return {};
  }
  if (slow.kind != SlowPath::Data) return {};
  const uint16_t channel = slow.data.channel_id;
  if (channel == connection_.io_channel) {
    TH_TRY(auto control, share::decode_share_control(slow.data.payload));
    if (control.type == share::PDUTYPE_DEACTIVATEALLPDU) {
      // Only reported here; the new identifiers come in later through reactivate().
      out.emplace_back(output::DeactivateAll{});
    } else if (control.type == share::PDUTYPE_DATAPDU) {
      TH_TRY_VOID(on_share_data(control.body, image, out));
    }
    return {};
  }
  // The position of an id in channel_ids is the channel's index. The second test keeps an id
  // without a dechunker from indexing past the end.
  for (size_t i = 0; i < connection_.channel_ids.size(); ++i)
    if (connection_.channel_ids[i] == channel && i < dechunkers_.size())
      return on_channel(i, slow.data.payload, out);
  return {};  // user or message channel: nothing the client acts on
}

// Watches for the end of the session while a new activation runs. Only an ultimatum gives a text;
// error info is stored for it, and a PDU that cannot be decoded counts as no end.
std::optional<std::string> ActiveStage::ended_while_reactivating(std::span<const uint8_t> pdu) {
  if (pdu.empty() || pdu[0] != 0x03) return std::nullopt;
  auto slow = decode_slow_path(pdu);
  if (!slow) return std::nullopt;
  if (slow->kind == SlowPath::Ultimatum) return disconnect_reason_text(error_info_, slow->reason);
  if (slow->kind != SlowPath::Data || slow->data.channel_id != connection_.io_channel)
    return std::nullopt;
  auto control = share::decode_share_control(slow->data.payload);
  if (!control || control->type != share::PDUTYPE_DATAPDU) return std::nullopt;
  auto data = share::decode_share_data(control->body);
  // A compressed body is passed over: reading it would take the decompressor and advance its
  // history.
  if (data && data->compression == 0 && data->type2 == share::PDUTYPE2_SET_ERROR_INFO_PDU)
    if (auto info = share::decode_error_info(data->data)) error_info_ = *info;
  return std::nullopt;
}

// Tells the end from error info alone, for when no ultimatum has come. The code is not zero at the
// call, so the ultimatum reason passed there has no effect on the text.
std::optional<std::string> ActiveStage::announced_end() const {
  if (error_info_ == 0) return std::nullopt;
  return disconnect_reason_text(error_info_, mcs::RN_USER_REQUESTED);
}

Result<void> ActiveStage::on_share_data(std::span<const uint8_t> body, const ImageSource& image,
                                        std::vector<ActiveOutput>& out) {
  TH_TRY(auto data, share::decode_share_data(body));
  std::span<const uint8_t> plain = data.data;
  // The flushed and at-front flags act on the decompressor's history even when the data itself is
  // not compressed, so such PDUs must pass through it too, or later ones would decompress wrongly.
  if (data.compression & codec::bulk::kCompressed ||
      data.compression & (codec::bulk::kFlushed | codec::bulk::kAtFront)) {
    auto d = bulk_.decompress(data.data, data.compression);
    if (!d) return fail(std::move(d).error().context("share data: bulk decompression"));
    plain = *d;
  }
  switch (data.type2) {
    case share::PDUTYPE2_UPDATE:
      return on_update(plain, image, out);
    case share::PDUTYPE2_POINTER: {
      TH_TRY(auto event, pointers_.slow_path(plain));
      pointer_output(event, out);
      return {};
    }
    case share::PDUTYPE2_SET_ERROR_INFO_PDU: {
      TH_TRY(uint32_t info, share::decode_error_info(plain));
      // Ends nothing yet: the text is made when the ultimatum comes. A zero here clears an earlier
      // code.
      error_info_ = info;
      return {};
    }
    case share::PDUTYPE2_SAVE_SESSION_INFO: {
      // Nothing in it changes the session (reconnection takes a fresh token), but a hostile
      // one ends it like any malformed PDU.
      TH_TRY_VOID(share::decode_save_session_info(plain));
      return {};
    }
    case share::PDUTYPE2_SHUTDOWN_DENIED: {
      // The server leaves the decision to the client: it disconnects.
      out.emplace_back(output::SendFrame{
          x224::encode_data(mcs::disconnect_provider_ultimatum(mcs::RN_USER_REQUESTED))});
      // Placed after the frame, so that a caller working in order sends the ultimatum before it
      // ends the session.
      out.emplace_back(output::Terminate{"user initiated disconnect"});
      return {};
    }
    default:
      return {};
  }
}

// The reader only peeks at the type. The parsers get the whole of data, type field included, just
// as they do for fast-path updates. Other types are ignored without an error.
Result<void> ActiveStage::on_update(std::span<const uint8_t> data, const ImageSource& image,
                                    std::vector<ActiveOutput>& out) {
  wire::Reader r(data, "update PDU");
  TH_TRY(uint16_t type, r.u16());
  if (type == UPDATETYPE_BITMAP) return on_bitmap(data, image, out);
  if (type == UPDATETYPE_PALETTE) {
    TH_TRY(auto palette, codec::parse_palette_update(data));
    bitmaps_.set_palette(palette);
  }
  return {};
}

Result<void> ActiveStage::on_bitmap(std::span<const uint8_t> data, const ImageSource& image,
                                    std::vector<ActiveOutput>& out) {
  TH_TRY(auto rects, codec::parse_bitmap_update(data));
  if (rects.empty()) return {};
  // Fetched once for all the rectangles, and only when there is something to draw.
  const ImageView view = image.get();
  for (const auto& b : rects) {
    TH_TRY(auto changed, bitmaps_.draw(view, b));
    if (changed) out.emplace_back(output::Graphics{*changed});
  }
  return {};
}

// Collects chunks until a message is whole, hands it to the channel and queues the replies as
// frames. An error from the channel ends processing with the channel's name in its context.
Result<void> ActiveStage::on_channel(size_t index, std::span<const uint8_t> pdu,
                                     std::vector<ActiveOutput>& out) {
  TH_TRY(auto message, dechunkers_[index].push(pdu));
  if (!message) return {};
  auto& channel = connection_.channels->at(index);
  // A cut message is not complete: the channel gets the part that was kept, together with the size
  // announced for the whole.
  auto replies = dechunkers_[index].cut()
                     ? channel.process_oversized(*message, dechunkers_[index].announced())
                     : channel.process(*message);
  if (!replies)
    return fail(std::move(replies).error().context(fmt::format("channel {}", channel.name())));
  for (const auto& reply : *replies)
    out.emplace_back(output::SendFrame{channel_frames(index, reply)});
  return {};
}

// Splits a message into chunks and frames each one separately; 4000 bytes with a chunk size of
// 1600 give three frames, joined in one buffer. An index without a channel id, or with id 0, gives
// an empty result.
std::vector<uint8_t> ActiveStage::channel_frames(size_t index, std::span<const uint8_t> message) {
  std::vector<uint8_t> frames;
  if (index >= connection_.channel_ids.size() || connection_.channel_ids[index] == 0) return frames;
  const auto& channel = connection_.channels->at(index);
  for (const auto& c : svc::chunk(message, connection_.vc_chunk_size, channel.show_protocol())) {
    auto f = frame_send_data(connection_.user_channel, connection_.channel_ids[index], c);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  return frames;
}

// Only asks the server to end the session. The end comes through process(), either as an ultimatum
// or as a denied shutdown, which the client answers by disconnecting.
Result<std::vector<ActiveOutput>> ActiveStage::graceful_shutdown() {
  std::vector<ActiveOutput> out;
  out.emplace_back(output::SendFrame{
      frame_send_data(connection_.user_channel, connection_.io_channel,
                      share::shutdown_request(connection_.user_channel, connection_.share_id))});
  return out;
}

}  // namespace tarnhollow::rdp
