// The terminal frame protocol without any I/O: the connection's key agreement, plain and
// sealed frames, the cutting of received bytes into frames and the decoding of what the agent
// sends. The connection code feeds it bytes and sends what it returns.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::terminal {

// Allocates like std::allocator but leaves bytes added by growing (resize, sized construction)
// uninitialised: a frame's bytes are all written by the cipher right after, and zero-filling
// 32 KiB first costs several per cent of the cipher's own time.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The bytes of a frame or of a payload opened from one.
using FrameBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// Largest body a frame may declare: a sealed Data frame (type, counter, payload, tag).
inline constexpr uint32_t kMaxFrameLength = 1 + 8 + 32768 + 16;
// Largest payload of a sealed frame, and the size Data is cut at.
inline constexpr size_t kMaxSealedPayload = 32768;
// Bound of plain frames, HELLO answers and control payloads.
inline constexpr size_t kMaxJsonBytes = 16384;
inline constexpr size_t kSealedHeader = 9;
inline constexpr size_t kTagSize = 16;

enum class FrameType : uint8_t {
  Exec = 1,
  Data = 2,
  Resize = 3,
  Control = 4,
  Ping = 6,
  Pong = 7,
  ExecConfirmed = 8,
  Stderr = 9,
  StdinEof = 10,
};

// The client's key of one connection: a P-256 scalar and its uncompressed public point.
struct EphemeralKey {
  SecretBytes secret;                // 32 bytes, big-endian
  std::array<uint8_t, 65> point{};   // 04 || x || y
  std::string point_base64() const;  // standard base64 with padding, 88 characters
  void wipe() { tarnhollow::wipe(secret.data(), secret.size()); }
};

// The agent's public key, checked to be on the curve and kept in uncompressed form.
struct AgentPublicKey {
  std::array<uint8_t, 65> point{};
};

// The two sealing keys with their prepared AES-256-GCM contexts.
class FrameKeys {
 public:
  FrameKeys(FrameKeys&&) noexcept;
  FrameKeys& operator=(FrameKeys&&) noexcept;
  ~FrameKeys();

  // Bytes 0-31 seal from the client to the agent, bytes 32-63 from the agent to the client.
  static Result<FrameKeys> from_material(std::span<const uint8_t> material64);

  const SecretBytes& client_to_agent() const { return c2a_; }
  const SecretBytes& agent_to_client() const { return a2c_; }

  struct Ciphers;

 private:
  FrameKeys();
  SecretBytes c2a_;
  SecretBytes a2c_;
  std::unique_ptr<Ciphers> ciphers_;
  friend class FrameCodec;
};

Result<EphemeralKey> new_ephemeral_key();
// The grant's `jti` claim; the rest of the token is not examined.
Result<std::string> check_grant_jwt(std::string_view grant);
// Decodes `agentPublicKey` (standard base64) and parses the point.
Result<AgentPublicKey> decode_agent_public_key(std::string_view base64_text);
Result<AgentPublicKey> parse_agent_public_key(std::span<const uint8_t> sec1);
// Plain ECDH: the x coordinate of secret times the agent's point.
Result<SecretBytes> agent_shared_secret(const EphemeralKey& key, const AgentPublicKey& agent);
// HKDF-SHA256, salt = jti, info = the protocol label, 64 bytes. Wipes `shared` once read.
Result<FrameKeys> derive_frame_keys(SecretBytes& shared, std::string_view jti);

// A whole plain frame (length prefix included) around compact JSON text.
Result<std::vector<uint8_t>> encode_plain_frame(std::string_view compact_json);
// A whole sealed frame from its parts; `sealed` is the ciphertext followed by its tag.
std::vector<uint8_t> build_sealed_frame(uint8_t type, uint64_t counter,
                                        std::span<const uint8_t> sealed);
// Appends `received` to `buffer` and cuts out every complete frame body, in order; the buffer
// keeps the start of an incomplete frame.
Result<std::vector<std::vector<uint8_t>>> take_frame(std::vector<uint8_t>& buffer,
                                                     std::span<const uint8_t> received);

struct ExecRequest {
  uint16_t cols = 80;
  uint16_t rows = 24;
  std::string term;
  std::string sealed_credential;
  std::optional<std::string> command;
  bool tty = false;
};

std::string exec_request_json(const ExecRequest& request);
std::string resize_json(uint16_t cols, uint16_t rows);
std::string hello_json(std::string_view grant, std::string_view bpk);

struct ControlInfo {
  std::optional<int64_t> exit;
  std::string code;  // empty when missing or not a string
};
Result<ControlInfo> decode_control(std::span<const uint8_t> payload);

// Judges the gateway's answer to HELLO: refusal, acceptance or an invalid answer.
Status check_hello_answer(std::span<const uint8_t> body);

struct TerminalEvent {
  enum class Kind { Control, Stdout, Stderr, ExecConfirmed, NoFrame, Closed };
  Kind kind = Kind::NoFrame;
  FrameBytes bytes;             // Stdout, Stderr
  std::optional<int64_t> exit;  // Control
  std::string code;             // Control
};

// Which end of the connection a codec serves: the client seals towards the agent and opens
// what the agent sealed; the agent role mirrors that (used to exercise the client).
enum class Role { Client, Agent };

struct OpenedFrame {
  uint8_t type = 0;
  FrameBytes payload;
};

// What handling the next received frame gives: an event, or a frame to send back at once
// (the Pong that answers a Ping), or nothing when no complete frame is queued.
struct Incoming {
  std::optional<TerminalEvent> event;
  FrameBytes reply;
};

// The protocol state of one connection: keys, counters, frame buffer and received queue.
class FrameCodec {
 public:
  explicit FrameCodec(FrameKeys keys, Role role = Role::Client);
  FrameCodec(FrameCodec&&) noexcept;
  FrameCodec& operator=(FrameCodec&&) noexcept;
  ~FrameCodec();

  // Seals one payload into a whole frame with the next send counter. The counter moves on
  // even when sealing fails.
  Result<FrameBytes> seal(FrameType type, std::span<const uint8_t> payload);
  // Seals `bytes` as consecutive Data frames of at most 32 KiB and hands each to `send`,
  // stopping at the first failure. No bytes, no frame.
  Status seal_data_frames(std::span<const uint8_t> bytes,
                          const std::function<Status(FrameBytes&&)>& send);

  // Opens one sealed body with the expected receive counter (which moves on once checked).
  Result<OpenedFrame> open(std::span<const uint8_t> body);

  // Adds the bytes of one received binary message; complete frames join the queue.
  Status receive(std::span<const uint8_t> message);
  // Before the session: adds bytes until the first complete frame, the gateway's answer to
  // HELLO, has arrived and judges it; frames after it stay queued. False: not complete yet.
  Result<bool> receive_hello(std::span<const uint8_t> message);
  // Opens and decodes the next queued frame (client role).
  Result<Incoming> next();

  bool has_queued() const { return !queue_.empty(); }
  uint64_t send_counter() const { return send_counter_; }
  uint64_t receive_counter() const { return receive_counter_; }
  const std::vector<uint8_t>& frame_buffer() const { return buffer_; }

 private:
  // A received body kept as its type-and-counter head and the rest (ciphertext and tag), so
  // that the rest can be decrypted in place into the payload. A frame is usually decrypted as
  // it is cut from the message, with the counter its head names: `rest` is then the payload
  // (or `failed` says it did not open), and the counter is checked when its turn comes.
  struct QueuedFrame {
    std::array<uint8_t, 9> head{};
    size_t head_size = 0;
    FrameBytes rest;
    bool decrypted = false;
    bool failed = false;
  };
  Status cut(std::span<const uint8_t> message, std::deque<QueuedFrame>& frames, bool decrypt);
  Result<OpenedFrame> open_queued(QueuedFrame&& frame);

  FrameKeys keys_;
  Role role_;
  uint64_t send_counter_ = 0;
  uint64_t receive_counter_ = 0;
  std::vector<uint8_t> buffer_;
  std::deque<QueuedFrame> queue_;
};

}  // namespace tarnhollow::terminal
