// The active stage of a connection: server PDUs (slow-path and fast-path) in, outputs out:
// frames to send, rectangles of the decoded image that changed, pointer changes, the end of
// the session and Deactivate All. It draws bitmap updates into the caller's image; static
// channel messages go to their channel's processor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "rdp/codec/bitmap.hpp"
#include "rdp/codec/mppc.hpp"
#include "rdp/connector.hpp"
#include "rdp/image.hpp"
#include "rdp/pointer.hpp"
#include "rdp/svc.hpp"
#include "rdp/x224.hpp"

namespace tarnhollow::rdp {

namespace output {
struct SendFrame {
  std::vector<uint8_t> bytes;
};
struct Graphics {
  Rect rect;
};
struct PointerDefault {};
struct PointerHidden {};
struct PointerBitmap {
  std::shared_ptr<const pointer::PointerImage> image;
};
struct Terminate {
  std::string reason;
};
struct DeactivateAll {};
}  // namespace output

using ActiveOutput =
    std::variant<output::SendFrame, output::Graphics, output::PointerDefault, output::PointerHidden,
                 output::PointerBitmap, output::Terminate, output::DeactivateAll>;

// The end text of a session the server ended: the last error info it set (0 for none) names
// the reason; without one, the ultimatum's reason tells a user's disconnection from the
// server's.
std::string disconnect_reason_text(uint32_t error_info, uint8_t ultimatum_reason);

// Fast-path output: the updates of one PDU, with their fragments joined and bulk compression
// undone.
struct FastPathUpdate {
  uint8_t code = 0;
  // The update's bytes: in `owned`, or in the reader's joining buffer until its next read.
  std::span<const uint8_t> data;
  std::vector<uint8_t> owned;
};
class FastPathReader {
 public:
  explicit FastPathReader(size_t max_update) : max_update_(max_update) {}
  // Takes one whole fast-path output PDU; returns its complete updates in order, valid until
  // the next read.
  Result<std::vector<FastPathUpdate>> read(std::span<const uint8_t> pdu,
                                           codec::MppcDecompressor& bulk);

 private:
  size_t max_update_;
  // Joins the fragments of an update. It keeps its memory from one update to the next: a
  // large update is megabytes, and growing a buffer for each would copy it several times.
  std::vector<uint8_t> fragments_;
  bool open_ = false;
};

inline constexpr uint8_t FASTPATH_UPDATETYPE_ORDERS = 0x0;
inline constexpr uint8_t FASTPATH_UPDATETYPE_BITMAP = 0x1;
inline constexpr uint8_t FASTPATH_UPDATETYPE_PALETTE = 0x2;
inline constexpr uint8_t FASTPATH_UPDATETYPE_SYNCHRONIZE = 0x3;
inline constexpr uint8_t FASTPATH_UPDATETYPE_PTR_NULL = 0x5;
inline constexpr uint8_t FASTPATH_UPDATETYPE_PTR_DEFAULT = 0x6;

// The image that bitmaps are drawn into, asked for only by a PDU that carries some: its owner
// may have work to finish before it can be drawn into, which other PDUs need not wait for.
class ImageSource {
 public:
  ImageSource(ImageView image) : view_(image) {}      // NOLINT(google-explicit-constructor)
  ImageSource(DecodedImage& image) : view_(image) {}  // NOLINT(google-explicit-constructor)
  // `make` (an ImageView()) must outlive the source.
  template <class Make>
  static ImageSource deferred(Make& make) {
    ImageSource source{ImageView{}};
    source.make_ = [](void* f) { return (*static_cast<Make*>(f))(); };
    source.context_ = &make;
    return source;
  }
  ImageView get() const { return make_ ? make_(context_) : view_; }

 private:
  ImageView view_;
  ImageView (*make_)(void*) = nullptr;
  void* context_ = nullptr;
};

class ActiveStage {
 public:
  explicit ActiveStage(ConnectionResult connection);

  // One whole PDU from the server, drawn into `image`.
  Result<std::vector<ActiveOutput>> process(x224::PduKind kind, std::span<const uint8_t> pdu,
                                            const ImageSource& image);
  // The client's Shutdown Request.
  Result<std::vector<ActiveOutput>> graceful_shutdown();
  // Frames that carry one message on a static channel (by its registration index).
  std::vector<uint8_t> channel_frames(size_t channel_index, std::span<const uint8_t> message);

  // Adopts the values of a finished reactivation; false, changing nothing, when the chunk
  // size is outside 1600..16256 bytes.
  bool reactivate(uint16_t io_channel, uint16_t user_channel, uint32_t share_id,
                  bool server_pointer, bool software_pointer, size_t chunk_size);

  // While a reactivation runs, the server may end the session instead (its disconnection
  // starts with Deactivate All too): notes the error info it sets and, on its ultimatum, gives
  // the reason's text. PDUs it cannot read are left to the activation sequence.
  std::optional<std::string> ended_while_reactivating(std::span<const uint8_t> pdu);
  // The reason of the error info the server set, when it set one: a server that then closes
  // the connection without its ultimatum still ended the session for that reason.
  std::optional<std::string> announced_end() const;

  const ConnectionResult& connection() const { return connection_; }

 private:
  Result<void> on_slow_path(std::span<const uint8_t> pdu, const ImageSource& image,
                            std::vector<ActiveOutput>& out);
  Result<void> on_share_data(std::span<const uint8_t> body, const ImageSource& image,
                             std::vector<ActiveOutput>& out);
  Result<void> on_update(std::span<const uint8_t> data, const ImageSource& image,
                         std::vector<ActiveOutput>& out);
  Result<void> on_bitmap(std::span<const uint8_t> data, const ImageSource& image,
                         std::vector<ActiveOutput>& out);
  Result<void> on_channel(size_t index, std::span<const uint8_t> pdu,
                          std::vector<ActiveOutput>& out);

  ConnectionResult connection_;
  // Sized as the pointer capability set announces it.
  pointer::PointerProcessor pointers_{25};
  codec::MppcDecompressor bulk_;
  codec::BitmapDecoder bitmaps_;
  FastPathReader fast_path_;
  std::vector<svc::Dechunker> dechunkers_;
  uint32_t error_info_ = 0;
};

}  // namespace tarnhollow::rdp
