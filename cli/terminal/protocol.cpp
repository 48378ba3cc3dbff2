/*
 * Turns payloads into length-prefixed frames and received bytes back into events, sealing with
 * AES-256-GCM once the plain HELLO exchange is over. On the way in, cut_frames splits messages
 * into bodies, FrameCodec::cut stores them as queue entries, open_queued checks their counter and
 * next decodes one into an event or a Pong. On the way out, seal numbers frames from
 * send_counter_. receive_hello has to accept the gateway's answer before receive takes over,
 * because that first body is plain. Both counters start at 0, so frames must be sent in the order
 * they were sealed.
 */
#include "cli/terminal/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/json.hpp"
#include "cli/terminal/crypto_internal.hpp"

namespace tarnhollow::terminal {
namespace {

// First byte of the nonce. It keeps the two directions apart, since both ends count their frames
// from 0.
constexpr uint8_t kFromClient = 0x01;
constexpr uint8_t kFromAgent = 0x02;

// Integers travel big-endian: 30 is written as 00 00 00 1e.
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Reads four bytes unconditionally, so the caller must have checked that they are there. The
// widening to uint32_t comes before the shift, as a promoted int could overflow at << 24.
uint32_t get_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Lays out 12 bytes as direction, three zeros and the big-endian counter. Frame 258 from the
// client gives 01 00 00 00 00 00 00 00 00 00 01 02. Sealer and opener must build it identically or
// the tag will not verify.
void make_nonce(uint8_t nonce[12], uint8_t direction, uint64_t counter) {
  nonce[0] = direction;
  nonce[1] = nonce[2] = nonce[3] = 0;
  put_u64(nonce + 4, counter);
}

// A JSON number written as an integer (no fraction, no exponent) that fits 64 signed bits.
std::optional<int64_t> as_int64(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  switch (v.number_kind()) {
    case json::Value::NumberKind::Signed:
      return v.as_i64();
    case json::Value::NumberKind::Unsigned:
      // Tested before the cast, which would otherwise turn 9223372036854775808 into a negative
      // number.
      if (v.as_u64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(v.as_u64());
    case json::Value::NumberKind::Float:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string compact(const json::Value& v) {
  std::string out;
  json::Writer(out).value(v);
  return out;
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// ---- plain frames and JSON payloads ----

Result<std::vector<uint8_t>> encode_plain_frame(std::string_view compact_json) {
  // Checked before the size is narrowed to the 32-bit prefix.
  if (compact_json.size() > kMaxJsonBytes) return fail("terminal: frame em claro acima do teto");
  std::vector<uint8_t> frame(4 + compact_json.size());
  put_u32(frame.data(), static_cast<uint32_t>(compact_json.size()));
  std::memcpy(frame.data() + 4, compact_json.data(), compact_json.size());
  return frame;
}

std::string hello_json(std::string_view grant, std::string_view bpk) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("v").number(uint64_t{1}).key("grant").string(grant).key("bpk").string(bpk);
  w.end_object();
  return out;
}

std::string exec_request_json(const ExecRequest& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("cols").number(uint64_t{r.cols}).key("rows").number(uint64_t{r.rows});
  w.key("term").string(r.term).key("sealedCredential").string(r.sealed_credential);
  // `tty` is only sent along with a command; without one, r.tty has no effect on the request.
  if (r.command) {
    w.key("command").string(*r.command);
    if (r.tty) w.key("tty").boolean(true);
  }
  w.end_object();
  return out;
}

std::string resize_json(uint16_t cols, uint16_t rows) {
  // Both values are integers, so nothing needs JSON escaping. The doubled braces are fmt's way to
  // print one: 80 and 24 give {"cols":80,"rows":24}.
  return fmt::format("{{\"cols\":{},\"rows\":{}}}", cols, rows);
}

// Lenient about content but not about syntax: text that does not parse is a failure, while a value
// that is no object, or members of the wrong type, just leave `exit` and `code` empty.
Result<ControlInfo> decode_control(std::span<const uint8_t> payload) {
  if (payload.size() > kMaxJsonBytes) return fail("terminal: payload JSON acima do teto");
  TH_TRY(json::Value v, json::parse(as_text(payload)));
  ControlInfo info;
  if (!v.is_object()) return info;
  if (const auto* code = v.find("code"); code && code->is_string()) info.code = code->as_string();
  if (const auto* exit = v.find("exit")) info.exit = as_int64(*exit);
  return info;
}

Status check_hello_answer(std::span<const uint8_t> body) {
  if (body.size() > kMaxJsonBytes) return fail("terminal: payload JSON acima do teto");
  TH_TRY(json::Value answer, json::parse(as_text(body)));
  if (answer.is_object()) {
    // A string `code` is looked for first, so an answer holding both `code` and "v":1 counts as a
    // refusal.
    if (const auto* code = answer.find("code"); code && code->is_string())
      return fail("HELLO_ERR: " + code->as_string());
    const auto* v = answer.find("v");
    // as_int64 gives nothing for 1.5 or "1", and an empty optional never equals 1, so such answers
    // fall through to the invalid case.
    if (v && as_int64(*v) == 1) return {};
  }
  return fail("HELLO_OK inválido: " + compact(answer));
}

// ---- sealed frames ----

std::vector<uint8_t> build_sealed_frame(uint8_t type, uint64_t counter,
                                        std::span<const uint8_t> sealed) {
  // The length prefix counts what follows it, not itself. With 21 sealed bytes the prefix says 9 +
  // 21 = 30 and the whole frame takes 34.
  std::vector<uint8_t> frame(4 + kSealedHeader + sealed.size());
  put_u32(frame.data(), static_cast<uint32_t>(kSealedHeader + sealed.size()));
  frame[4] = type;
  put_u64(frame.data() + 5, counter);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!sealed.empty()) std::memcpy(frame.data() + 13, sealed.data(), sealed.size());
  return frame;
}

namespace {

// Appends `received` to `buffer` and hands every complete frame body to `on_frame`, in order.
template <class OnFrame>
Status cut_frames(std::vector<uint8_t>& buffer, std::span<const uint8_t> received,
                  OnFrame&& on_frame) {
  // Cut straight from the message when nothing is pending: the common one-frame message
  // is then never copied into the buffer.
  std::span<const uint8_t> data = received;
  // Remembered before the insert below, because the end of the function needs to know which of the
  // two sources `pos` refers to.
  const bool from_buffer = !buffer.empty();
  if (from_buffer) {
    buffer.insert(buffer.end(), received.begin(), received.end());
    // Taken after the insert, which may move the storage. on_frame receives views into it, so it
    // must copy what it keeps and leave `buffer` alone.
    data = buffer;
  }
  size_t pos = 0;
  // `pos` never passes the end, so the subtraction cannot wrap. Even an empty body advances it by
  // the 4 prefix bytes, so the loop ends.
  while (data.size() - pos >= 4) {
    uint32_t len = get_u32(data.data() + pos);
    // Refused as soon as the prefix is readable, so an oversized length never makes the buffer
    // wait for its body. Bodies cut earlier from the same message have already gone to on_frame;
    // the caller decides what becomes of them.
    if (len > kMaxFrameLength) return fail("terminal: frame acima do teto");
    if (data.size() - pos - 4 < len) break;
    on_frame(data.subspan(pos + 4, len));
    pos += 4 + len;
  }
  if (from_buffer) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(pos));
  } else {
    // Keeps only the unfinished tail: from 40 received bytes holding a 30-byte body, `pos` is 34
    // and 6 bytes stay for the next call.
    buffer.assign(received.begin() + static_cast<ptrdiff_t>(pos), received.end());
  }
  return {};
}

}  // namespace

Result<std::vector<std::vector<uint8_t>>> take_frame(std::vector<uint8_t>& buffer,
                                                     std::span<const uint8_t> received) {
  std::vector<std::vector<uint8_t>> frames;
  TH_TRY_VOID(cut_frames(buffer, received, [&](std::span<const uint8_t> body) {
    // Copied, because the view ends with this call to cut_frames.
    frames.emplace_back(body.begin(), body.end());
  }));
  return frames;
}

FrameCodec::FrameCodec(FrameKeys keys, Role role) : keys_(std::move(keys)), role_(role) {}
FrameCodec::FrameCodec(FrameCodec&&) noexcept = default;
FrameCodec& FrameCodec::operator=(FrameCodec&&) noexcept = default;
FrameCodec::~FrameCodec() = default;

Result<FrameBytes> FrameCodec::seal(FrameType type, std::span<const uint8_t> payload) {
  // A refused payload must not use up a counter: the peer expects the next one in order.
  if (payload.size() > kMaxSealedPayload) return fail("terminal: frame acima do teto");
  // Spent before the cipher runs, so that no two attempts share a nonce; repeating one under the
  // same key breaks GCM.
  const uint64_t counter = send_counter_++;
  const bool to_agent = role_ == Role::Client;
  uint8_t nonce[12];
  make_nonce(nonce, to_agent ? kFromClient : kFromAgent, counter);
  const size_t body = kSealedHeader + payload.size() + kTagSize;
  // Sealed straight into the frame, after its length, type and counter.
  FrameBytes frame(4 + body);
  // The allocator leaves the frame uninitialised, so prefix, type and counter must all be written
  // here. The cipher fills the rest with ciphertext and tag: 5 payload bytes make a body of 9 + 5
  // + 16 = 30.
  put_u32(frame.data(), static_cast<uint32_t>(body));
  frame[4] = static_cast<uint8_t>(type);
  put_u64(frame.data() + 5, counter);
  if (!detail::gcm_seal(detail::sealing_context(*keys_.ciphers_, to_agent), nonce,
                        static_cast<uint8_t>(type), payload, frame.data() + 4 + kSealedHeader))
    return fail(Error("aead::Error").context("selar frame"));
  return frame;
}

Status FrameCodec::seal_data_frames(std::span<const uint8_t> bytes,
                                    const std::function<Status(FrameBytes&&)>& send) {
  // 70000 bytes go out as payloads of 32768, 32768 and 4464. If `send` fails, the counter of that
  // frame is already spent.
  for (size_t pos = 0; pos < bytes.size(); pos += kMaxSealedPayload) {
    TH_TRY(
        FrameBytes frame,
        seal(FrameType::Data, bytes.subspan(pos, std::min(kMaxSealedPayload, bytes.size() - pos))));
    TH_TRY_VOID(send(std::move(frame)));
  }
  return {};
}

Status FrameCodec::cut(std::span<const uint8_t> message, std::deque<QueuedFrame>& frames,
                       bool decrypt) {
  return cut_frames(buffer_, message, [&](std::span<const uint8_t> body) {
    QueuedFrame f;
    // A body shorter than the header is kept too, with an empty `rest`, so that it is refused at
    // its turn in the queue and not while cutting.
    f.head_size = std::min(body.size(), kSealedHeader);
    std::memcpy(f.head.data(), body.data(), f.head_size);
    const auto rest = body.subspan(f.head_size);
    // Bodies under 25 bytes cannot hold header and tag; they are stored as they came and
    // open_queued reports them as truncated.
    if (decrypt && body.size() >= kSealedHeader + kTagSize) {
      // Decrypted straight out of the message, which spares copying the ciphertext first.
      // The result depends only on the frame itself; whether its counter is the expected
      // one is still judged at its turn, as for any other frame.
      const bool from_agent = role_ == Role::Client;
      uint8_t nonce[12];
      make_nonce(nonce, from_agent ? kFromAgent : kFromClient, get_u64(f.head.data() + 1));
      f.rest.resize(rest.size() - kTagSize);
      uint8_t none = 0;  // an empty payload still needs somewhere to point
      f.decrypted = true;
      f.failed = !detail::gcm_open(detail::opening_context(*keys_.ciphers_, !from_agent), nonce,
                                   f.head[0], rest, f.rest.empty() ? &none : f.rest.data());
      // Output whose tag did not verify must not be kept; `failed` alone carries the result to
      // open_queued.
      if (f.failed) f.rest.clear();
    } else {
      f.rest.assign(rest.begin(), rest.end());
    }
    frames.push_back(std::move(f));
  });
}

// Builds the same entry as cut but leaves `decrypted` false, so open_queued checks the counter
// first and only then decrypts.
Result<OpenedFrame> FrameCodec::open(std::span<const uint8_t> body) {
  QueuedFrame f;
  f.head_size = std::min(body.size(), kSealedHeader);
  std::memcpy(f.head.data(), body.data(), f.head_size);
  f.rest.assign(body.begin() + static_cast<ptrdiff_t>(f.head_size), body.end());
  return open_queued(std::move(f));
}

Result<OpenedFrame> FrameCodec::open_queued(QueuedFrame&& frame) {
  // Applies only to entries still sealed, where 25 bytes is the minimum. A decrypted entry has
  // lost its tag: with a 3-byte payload it counts 9 + 3 = 12 and would be refused wrongly.
  if (!frame.decrypted && frame.head_size + frame.rest.size() <= kSealedHeader + kTagSize - 1)
    return fail("terminal: frame cifrado truncado");
  const uint8_t type = frame.head[0];
  const uint64_t counter = get_u64(frame.head.data() + 1);
  if (counter != receive_counter_)
    return fail(fmt::format("terminal: contador fora de ordem ({}, esperado {})", counter,
                            receive_counter_));
  // Moves on before the tag result is looked at, so a frame that fails to open still uses up its
  // number. A wrong counter, by contrast, leaves the expected one unchanged.
  ++receive_counter_;
  if (frame.decrypted) {
    if (frame.failed) return fail(Error("aead::Error").context("abrir frame"));
    OpenedFrame opened;
    opened.type = type;
    opened.payload = std::move(frame.rest);
    return opened;
  }
  const bool from_agent = role_ == Role::Client;
  uint8_t nonce[12];
  make_nonce(nonce, from_agent ? kFromAgent : kFromClient, counter);
  // Decrypted in place: the received buffer becomes the payload without another copy.
  auto& text = frame.rest;
  if (!detail::gcm_open(detail::opening_context(*keys_.ciphers_, !from_agent), nonce, type, text,
                        text.data()))
    return fail(Error("aead::Error").context("abrir frame"));
  // Drops the 16 tag bytes left behind the plaintext.
  text.resize(text.size() - kTagSize);
  OpenedFrame opened;
  opened.type = type;
  opened.payload = std::move(text);
  return opened;
}

Status FrameCodec::receive(std::span<const uint8_t> message) {
  // Straight into the queue, so a frame costs no list of its own on the way; a message that
  // fails queues none of its frames.
  const size_t before = queue_.size();
  auto cut_status = cut(message, queue_, true);
  // Removes only what this message added; frames queued by earlier messages stay.
  if (!cut_status) queue_.erase(queue_.begin() + static_cast<ptrdiff_t>(before), queue_.end());
  return cut_status;
}

Result<bool> FrameCodec::receive_hello(std::span<const uint8_t> message) {
  // A local list, so that nothing reaches queue_ when the answer is refused.
  std::deque<QueuedFrame> frames;
  // The first frame is the gateway's plain answer.
  TH_TRY_VOID(cut(message, frames, false));
  if (frames.empty()) return false;
  // cut split the body after 9 bytes, so the JSON is joined again here. The 7 bytes of {"v":1} sit
  // wholly in the head.
  std::vector<uint8_t> answer(frames[0].head.begin(), frames[0].head.begin() + frames[0].head_size);
  answer.insert(answer.end(), frames[0].rest.begin(), frames[0].rest.end());
  TH_TRY_VOID(check_hello_answer(answer));
  // These entries are still sealed, since cut ran without decryption; open_queued decrypts them at
  // their turn.
  for (size_t i = 1; i < frames.size(); ++i) queue_.push_back(std::move(frames[i]));
  return true;
}

Result<Incoming> FrameCodec::next() {
  while (!queue_.empty()) {
    QueuedFrame queued = std::move(queue_.front());
    // Removed before it is opened, so a frame that fails is not tried again by the next call.
    queue_.pop_front();
    TH_TRY(OpenedFrame frame, open_queued(std::move(queued)));
    Incoming in;
    TerminalEvent event;
    switch (static_cast<FrameType>(frame.type)) {
      case FrameType::Data:
        event.kind = TerminalEvent::Kind::Stdout;
        event.bytes = std::move(frame.payload);
        break;
      case FrameType::Stderr:
        event.kind = TerminalEvent::Kind::Stderr;
        event.bytes = std::move(frame.payload);
        break;
      case FrameType::ExecConfirmed:
        event.kind = TerminalEvent::Kind::ExecConfirmed;
        break;
      case FrameType::Control: {
        TH_TRY(ControlInfo info, decode_control(frame.payload));
        event.kind = TerminalEvent::Kind::Control;
        event.exit = info.exit;
        event.code = std::move(info.code);
        break;
      }
      case FrameType::Ping: {
        // The Pong takes the next send counter, so the reply must go out before anything sealed
        // later.
        TH_TRY(in.reply, seal(FrameType::Pong, {}));
        return in;
      }
      case FrameType::Pong:
        continue;
      // Also catches Exec, Resize and StdinEof, which have no case here.
      default:
        return fail(fmt::format("terminal: tipo de frame inesperado ({})", frame.type));
    }
    in.event = std::move(event);
    return in;
  }
  // Neither event nor reply tells the caller that the queue is empty.
  return Incoming{};
}

}  // namespace tarnhollow::terminal
