/*
 * Answers an NTLM challenge on behalf of a user, then signs and seals the messages that follow.
 * Client::negotiate has to run first, because its bytes are kept and later hashed into the MIC;
 * authenticate then decodes the challenge, checks its flags, rebuilds the target information,
 * derives the keys and sets up one SealState per direction. The encoders lay out their messages
 * through Builder, and the decoders go through check_header and read_field, which do the bounds
 * checks. Each SealState carries a running cipher stream and sequence number, so messages must be
 * unsealed in the order in which the peer sealed them.
 */
#include "rdp/ntlm.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "base/crypto.hpp"
#include "rdp/errors.hpp"

namespace tarnhollow::rdp::ntlm {

namespace {

constexpr uint8_t SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr Version CLIENT_VERSION = {10, 0, 0, 0, 0, 0, 0, 0x0F};

void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v));
  o.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& o, uint64_t v) {
  for (int i = 0; i < 8; ++i) o.push_back(uint8_t(v >> (8 * i)));
}
// Reads little-endian, so bytes 34 12 give 0x1234. There is no bounds check here: callers
// establish the size first.
uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return uint16_t(b[at] | b[at + 1] << 8);
}
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened before the shift; as a promoted int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
template <class C>
std::span<const uint8_t> bytes_of(const C& c) {
  // The view borrows the container's storage, so the container must outlive it.
  return {reinterpret_cast<const uint8_t*>(c.data()), c.size()};
}

// Builds a message whose header holds (len, maxlen, offset) fields that point into the
// payload that follows the header.
class Builder {
 public:
  Builder(uint32_t type, size_t header_size) : header_size_(header_size) {
    out_.assign(SIGNATURE, SIGNATURE + 8);
    put32(out_, type);
  }
  std::vector<uint8_t>& out() { return out_; }
  // Reserves eight zero bytes and remembers where they are, since the payload offset is unknown
  // until the header is complete. Only the span is stored, so the data must stay alive until
  // finish(). The order of the calls fixes the order in both header and payload.
  void field(std::span<const uint8_t> data) {
    fields_.push_back({out_.size(), data});
    out_.insert(out_.end(), 8, 0);
  }
  // Appends the payloads and patches their header fields. With a 40-byte header and fields of 3
  // and 2 bytes, the offsets become 40 and 43 and the message is 45 bytes long. The buffer is
  // moved out, so a Builder yields one message.
  std::vector<uint8_t> finish() {
    out_.resize(header_size_, 0);
    for (auto& f : fields_) {
      size_t offset = out_.size();
      out_[f.at] = uint8_t(f.data.size());
      out_[f.at + 1] = uint8_t(f.data.size() >> 8);
      // The maximum length repeats the actual length.
      out_[f.at + 2] = out_[f.at];
      out_[f.at + 3] = out_[f.at + 1];
      for (int i = 0; i < 4; ++i) out_[f.at + 4 + i] = uint8_t(offset >> (8 * i));
      out_.insert(out_.end(), f.data.begin(), f.data.end());
    }
    return std::move(out_);
  }

 private:
  struct Field {
    size_t at;
    std::span<const uint8_t> data;
  };
  size_t header_size_;
  std::vector<uint8_t> out_;
  std::vector<Field> fields_;
};

// min_size must be at least 12, as the signature and type are read right after the size check.
// Callers pass their whole fixed header, which lets them read its other fields without further
// checks.
Result<void> check_header(std::span<const uint8_t> b, uint32_t type, size_t min_size) {
  if (b.size() < min_size) return fail(pdu_error("NTLM message truncated"));
  if (std::memcmp(b.data(), SIGNATURE, 8) != 0) return fail(pdu_error("NTLM signature missing"));
  if (get32(b, 8) != type)
    return fail(
        pdu_error(fmt::format("NTLM message type {} where {} was expected", get32(b, 8), type)));
  return {};
}

// A (len, maxlen, offset) field; `min_offset` tracks the start of the payload.
Result<std::vector<uint8_t>> read_field(std::span<const uint8_t> b, size_t at, size_t& min_offset) {
  size_t len = get16(b, at);
  size_t offset = get32(b, at + 4);
  // An empty field is accepted whatever its offset says, and it leaves min_offset alone, so it
  // cannot distort the guess about where the payload starts.
  if (len == 0) return std::vector<uint8_t>{};
  // The offset is tested first so that the subtraction cannot wrap, and the length is compared
  // with what remains instead of forming a sum.
  if (offset > b.size() || len > b.size() - offset)
    return fail(pdu_error("NTLM field points outside the message"));
  min_offset = std::min(min_offset, offset);
  return std::vector<uint8_t>(b.begin() + long(offset), b.begin() + long(offset + len));
}

Version read_version(std::span<const uint8_t> b, size_t at) {
  Version v;
  std::memcpy(v.data(), b.data() + at, 8);
  return v;
}

}  // namespace

std::vector<uint8_t> encode_av_pairs(const std::vector<AvPair>& pairs) {
  std::vector<uint8_t> out;
  for (const auto& p : pairs) {
    put16(out, p.id);
    put16(out, uint16_t(p.value.size()));
    out.insert(out.end(), p.value.begin(), p.value.end());
  }
  put16(out, AV_EOL);
  put16(out, 0);
  return out;
}

Result<std::vector<AvPair>> decode_av_pairs(std::span<const uint8_t> b) {
  std::vector<AvPair> pairs;
  size_t pos = 0;
  for (;;) {
    // pos never passes the end, so the subtraction cannot wrap. A list must close with AV_EOL:
    // empty input, or a list that simply stops after a pair, fails here.
    if (b.size() - pos < 4) return fail(pdu_error("NTLM target information truncated"));
    uint16_t id = get16(b, pos), len = get16(b, pos + 2);
    pos += 4;
    // The terminator ends the list whatever its length field holds, and bytes after it are
    // ignored.
    if (id == AV_EOL) break;
    if (b.size() - pos < len) return fail(pdu_error("NTLM target information truncated"));
    pairs.push_back({id, std::vector<uint8_t>(b.begin() + long(pos), b.begin() + long(pos + len))});
    pos += len;
  }
  return pairs;
}

std::vector<uint8_t> encode(const NegotiateMessage& m) {
  bool with_version = m.version.has_value();
  // 40 is the 32-byte fixed part plus the 8-byte version. The header size must match what is
  // written below, because finish() resizes to it and the payload offsets start there.
  Builder w(1, with_version ? 40 : 32);
  put32(w.out(), m.flags);
  w.field(bytes_of(m.domain));
  w.field(bytes_of(m.workstation));
  if (with_version) w.out().insert(w.out().end(), m.version->begin(), m.version->end());
  return w.finish();
}

Result<NegotiateMessage> decode_negotiate(std::span<const uint8_t> b) {
  TH_TRY_VOID(check_header(b, 1, 32));
  NegotiateMessage m;
  m.flags = get32(b, 12);
  size_t min_offset = b.size();
  TH_TRY(auto domain, read_field(b, 16, min_offset));
  TH_TRY(auto ws, read_field(b, 24, min_offset));
  m.domain.assign(domain.begin(), domain.end());
  m.workstation.assign(ws.begin(), ws.end());
  // The flag alone does not prove that a version was written: if the payload starts at 32, those
  // bytes belong to a name. When both names are empty, min_offset remains the message size.
  if ((m.flags & NEGOTIATE_VERSION) && b.size() >= 40 && min_offset >= 40)
    m.version = read_version(b, 32);
  return m;
}

std::vector<uint8_t> encode(const ChallengeMessage& m) {
  bool with_version = m.version.has_value();
  Builder w(2, with_version ? 56 : 48);
  w.field(m.target_name);
  put32(w.out(), m.flags);
  w.out().insert(w.out().end(), m.server_challenge.begin(), m.server_challenge.end());
  // These eight reserved bytes put the target information field at offset 40, where
  // decode_challenge reads it.
  w.out().insert(w.out().end(), 8, 0);
  w.field(m.target_info);
  if (with_version) w.out().insert(w.out().end(), m.version->begin(), m.version->end());
  return w.finish();
}

Result<ChallengeMessage> decode_challenge(std::span<const uint8_t> b) {
  TH_TRY_VOID(check_header(b, 2, 48));
  ChallengeMessage m;
  size_t min_offset = b.size();
  TH_TRY(m.target_name, read_field(b, 12, min_offset));
  m.flags = get32(b, 20);
  std::memcpy(m.server_challenge.data(), b.data() + 24, 8);
  TH_TRY(m.target_info, read_field(b, 40, min_offset));
  if ((m.flags & NEGOTIATE_VERSION) && b.size() >= 56 && min_offset >= 56)
    m.version = read_version(b, 48);
  return m;
}

std::vector<uint8_t> encode(const AuthenticateMessage& m) {
  // The fixed part is 64 bytes, a version makes it 72 and a MIC 88. A MIC brings the version slot
  // with it, even when no version is set, so that it lands at MIC_OFFSET.
  size_t header = m.mic ? 88 : m.version ? 72 : 64;
  Builder w(3, header);
  w.field(m.lm_response);
  w.field(m.nt_response);
  w.field(m.domain);
  w.field(m.user);
  w.field(m.workstation);
  w.field(m.encrypted_random_session_key);
  put32(w.out(), m.flags);
  if (m.version || m.mic) {
    Version v = m.version.value_or(Version{});
    w.out().insert(w.out().end(), v.begin(), v.end());
  }
  if (m.mic) w.out().insert(w.out().end(), m.mic->begin(), m.mic->end());
  return w.finish();
}

Result<AuthenticateMessage> decode_authenticate(std::span<const uint8_t> b) {
  TH_TRY_VOID(check_header(b, 3, 64));
  AuthenticateMessage m;
  size_t min_offset = b.size();
  TH_TRY(m.lm_response, read_field(b, 12, min_offset));
  TH_TRY(m.nt_response, read_field(b, 20, min_offset));
  TH_TRY(m.domain, read_field(b, 28, min_offset));
  TH_TRY(m.user, read_field(b, 36, min_offset));
  TH_TRY(m.workstation, read_field(b, 44, min_offset));
  TH_TRY(m.encrypted_random_session_key, read_field(b, 52, min_offset));
  m.flags = get32(b, 60);
  // The payload starts after the optional version and MIC; where it starts tells which of
  // them the sender wrote.
  if (min_offset >= 72 && b.size() >= 72) m.version = read_version(b, 64);
  // A payload starting at 72 therefore yields a version without a MIC, and one starting at 88
  // yields both. The flags are not consulted.
  if (min_offset >= 88 && b.size() >= 88) {
    Key16 mic;
    std::memcpy(mic.data(), b.data() + MIC_OFFSET, 16);
    m.mic = mic;
  }
  return m;
}

std::vector<uint8_t> utf16le(std::string_view s) {
  std::vector<uint8_t> out;
  // Two bytes per input byte is the upper bound, since no sequence yields more units than it has
  // bytes. The buffer thus never regrows, which would leave unwiped copies of a password in freed
  // memory.
  out.reserve(s.size() * 2);
  auto unit = [&](uint32_t u) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  };
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    // n counts the continuation bytes the lead byte asks for; 4 marks a byte that cannot start a
    // sequence, such as a stray continuation byte.
    size_t n = c < 0x80             ? 0
               : (c & 0xE0) == 0xC0 ? 1
               : (c & 0xF0) == 0xE0 ? 2
               : (c & 0xF8) == 0xF0 ? 3
                                    : 4;
    // Keeps the payload bits of the lead byte. For E2 82 AC, cp starts at 2, becomes 0x82 and then
    // 0x20AC.
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    bool ok = n < 4 && i + n < s.size();
    for (size_t k = 1; ok && k <= n; ++k) {
      uint8_t d = uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, encoded surrogates and values past U+10FFFF are refused like broken
    // sequences: "\xC0\xAE" must never turn into a '.' that a later check did not see.
    static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    // least is indexed only while ok holds, which keeps n below 4.
    if (ok && (cp < least[n] || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF)) ok = false;
    if (!ok) {
      unit(0xFFFD);
      // Only the lead byte is skipped, so the bytes behind it are examined afresh: C3 followed by
      // 'A' gives U+FFFD and then 'A'.
      ++i;
      continue;
    }
    i += n + 1;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and DE00.
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = uint8_t(text[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(char(c - 32));
    } else if (c == 0xC3 && i + 1 < text.size()) {
      // Latin-1 small letters U+00E0..U+00FE (except U+00F7) live at C3 A0..C3 BE.
      uint8_t d = uint8_t(text[i + 1]);
      out.push_back(char(c));
      // C3 A9 (é) becomes C3 89 (É), while C3 9F (ß) lies below the range and stays. The second
      // byte is consumed here so that it is not looked at on its own.
      out.push_back(char((d >= 0xA0 && d <= 0xBE && d != 0xB7) ? d - 0x20 : d));
      ++i;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

Key16 ntowfv2(std::string_view password, std::string_view user, std::string_view domain) {
  auto pw = utf16le(password);
  auto nt_hash = crypto::md4(pw);
  wipe(pw);
  std::string ud = upper(user);
  // The domain is appended after the upper-casing and keeps its case; changing it would give a
  // different key from the server's.
  ud.append(domain);
  auto who = utf16le(ud);
  auto key = crypto::hmac_md5(nt_hash, who);
  wipe(nt_hash.data(), nt_hash.size());
  return key;
}

std::vector<uint8_t> client_blob(uint64_t timestamp, const Challenge8& client_challenge,
                                 std::span<const uint8_t> target_info) {
  // The blob is 32 bytes plus the target information: this 8-byte head, the time stamp, the client
  // challenge and four zero bytes in front, four more zero bytes behind. target_info already
  // carries its own AV_EOL.
  std::vector<uint8_t> t{1, 1, 0, 0, 0, 0, 0, 0};
  put64(t, timestamp);
  t.insert(t.end(), client_challenge.begin(), client_challenge.end());
  put32(t, 0);
  t.insert(t.end(), target_info.begin(), target_info.end());
  put32(t, 0);
  return t;
}

// The proof is a MAC over the server challenge and the blob. The blob travels behind the proof so
// that the server can repeat the computation. The LM response does the same with the client
// challenge alone and is 16 + 8 = 24 bytes long. The session base key is a MAC of the proof, which
// ties it to this one exchange.
V2Responses compute_v2(const Key16& response_key, const Challenge8& server_challenge,
                       const Challenge8& client_challenge, uint64_t timestamp,
                       std::span<const uint8_t> target_info) {
  V2Responses r;
  auto blob = client_blob(timestamp, client_challenge, target_info);
  std::vector<uint8_t> input(server_challenge.begin(), server_challenge.end());
  input.insert(input.end(), blob.begin(), blob.end());
  auto proof = crypto::hmac_md5(response_key, input);
  r.nt_response.assign(proof.begin(), proof.end());
  r.nt_response.insert(r.nt_response.end(), blob.begin(), blob.end());
  std::vector<uint8_t> lm_input(server_challenge.begin(), server_challenge.end());
  lm_input.insert(lm_input.end(), client_challenge.begin(), client_challenge.end());
  auto lm = crypto::hmac_md5(response_key, lm_input);
  r.lm_response.assign(lm.begin(), lm.end());
  r.lm_response.insert(r.lm_response.end(), client_challenge.begin(), client_challenge.end());
  r.session_base_key = crypto::hmac_md5(response_key, proof);
  return r;
}

namespace {
Key16 md5_with(std::span<const uint8_t> key, std::string_view magic) {
  std::vector<uint8_t> in(key.begin(), key.end());
  in.insert(in.end(), magic.begin(), magic.end());
  // The hashed constant includes its terminating zero, which a string_view leaves out; without it
  // the keys would not match the peer's.
  in.push_back(0);
  auto d = crypto::md5(in);
  wipe(in);
  return d;
}
}  // namespace

Key16 sign_key(const Key16& k, Direction d) {
  return md5_with(k, d == Direction::ClientToServer
                         ? "session key to client-to-server signing key magic constant"
                         : "session key to server-to-client signing key magic constant");
}

Key16 seal_key(const Key16& k, uint32_t flags, Direction d) {
  // Weaker negotiation shortens the key material to 7 or 5 bytes before hashing. The 128-bit flag
  // wins when both are set. The signing key, by contrast, uses all 16 bytes.
  size_t len = (flags & NEGOTIATE_128) ? 16 : (flags & NEGOTIATE_56) ? 7 : 5;
  return md5_with(std::span<const uint8_t>(k.data(), len),
                  d == Direction::ClientToServer
                      ? "session key to client-to-server sealing key magic constant"
                      : "session key to server-to-client sealing key magic constant");
}

SealState::SealState(const Key16& exported_session_key, uint32_t flags, Direction d)
    : sign_key_(sign_key(exported_session_key, d)), flags_(flags) {
  auto k = seal_key(exported_session_key, flags, d);
  rc4_ = crypto::Rc4(k);
  wipe(k.data(), k.size());
}

SealState::SealState(SealState&& o) noexcept
    : sign_key_(o.sign_key_), rc4_(std::move(o.rc4_)), flags_(o.flags_), seq_(o.seq_) {
  // Moving an array only copies it, so the source's key has to be cleared explicitly.
  wipe(o.sign_key_.data(), o.sign_key_.size());
}

SealState& SealState::operator=(SealState&& o) noexcept {
  // Without this guard a self-move would wipe the key still in use.
  if (this != &o) {
    sign_key_ = o.sign_key_;
    rc4_ = std::move(o.rc4_);
    flags_ = o.flags_;
    seq_ = o.seq_;
    wipe(o.sign_key_.data(), o.sign_key_.size());
  }
  return *this;
}

SealState::~SealState() {
  wipe(sign_key_.data(), sign_key_.size());
}

std::array<uint8_t, 8> SealState::checksum(uint32_t seq, std::span<const uint8_t> message) {
  std::vector<uint8_t> in;
  // The exact reservation avoids a reallocation that would leave clear text behind in freed
  // memory.
  in.reserve(message.size() + 4);
  put32(in, seq);
  in.insert(in.end(), message.begin(), message.end());
  auto mac = crypto::hmac_md5(sign_key_, in);
  wipe(in);
  std::array<uint8_t, 8> c;
  std::memcpy(c.data(), mac.data(), 8);
  wipe(mac.data(), mac.size());
  // Encrypting the checksum consumes eight bytes of the same RC4 stream as the messages, so each
  // call must sit at the same point in the stream on both sides.
  if (flags_ & NEGOTIATE_KEY_EXCH) rc4_.apply(c);
  return c;
}

std::vector<uint8_t> SealState::seal(std::span<const uint8_t> message) {
  std::vector<uint8_t> out(16 + message.size());
  // The message must be encrypted before the checksum is. For a 10-byte message, stream bytes 0 to
  // 9 cover the message and 10 to 17 the checksum, and the peer decrypts in that order. The MAC
  // itself is taken over the clear text.
  rc4_.apply(message, std::span<uint8_t>(out).subspan(16));
  uint32_t seq = seq_++;
  auto c = checksum(seq, message);
  out[0] = 1;
  std::memcpy(out.data() + 4, c.data(), 8);
  for (int i = 0; i < 4; ++i) out[12 + i] = uint8_t(seq >> (8 * i));
  return out;
}

// Mirrors seal: decrypts first, then recomputes the checksum over the clear text with the expected
// sequence number. Input shorter than 16 bytes is refused before any state changes; after that the
// stream and the counter have advanced even when the signature check fails. Clear text is handed
// out only after the check passes.
Result<SecretBytes> SealState::unseal(std::span<const uint8_t> data) {
  if (data.size() < 16) return fail(pdu_error("NTLM sealed message shorter than its signature"));
  SecretBytes clear(data.size() - 16);
  rc4_.apply(data.subspan(16), clear.span());
  uint32_t seq = seq_++;
  auto c = checksum(seq, clear.span());
  if (get32(data, 0) != 1 || std::memcmp(c.data(), data.data() + 4, 8) != 0 ||
      get32(data, 12) != seq)
    return fail(pdu_error("NTLM message signature does not match"));
  return clear;
}

uint64_t filetime_now() {
  using namespace std::chrono;
  auto since_unix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // The constant is the span from 1601 to 1970 in 100 ns units, 11644473600 seconds.
  return uint64_t(since_unix / 100) + 116444736000000000ull;
}

Client::Client(Identity identity, ClientOptions options)
    : identity_(std::move(identity)), options_(std::move(options)) {}

Client::~Client() {
  wipe(exported_session_key_.data(), exported_session_key_.size());
}

namespace {
// Serves both as the offer in the negotiate message and as the mask applied to the server's reply.
constexpr uint32_t CLIENT_FLAGS =
    NEGOTIATE_56 | NEGOTIATE_KEY_EXCH | NEGOTIATE_128 | NEGOTIATE_VERSION |
    NEGOTIATE_EXTENDED_SESSIONSECURITY | NEGOTIATE_ALWAYS_SIGN | NEGOTIATE_NTLM | NEGOTIATE_SEAL |
    NEGOTIATE_SIGN | REQUEST_TARGET | NEGOTIATE_OEM | NEGOTIATE_UNICODE;
}  // namespace

std::vector<uint8_t> Client::negotiate() {
  NegotiateMessage m;
  m.flags = CLIENT_FLAGS;
  m.version = CLIENT_VERSION;
  negotiate_message_ = encode(m);
  return negotiate_message_;
}

// Each failure returns before established_ is set, so established() reports true only once both
// sealing states exist. The challenge must be passed exactly as received, because its raw bytes go
// into the MIC.
Result<std::vector<uint8_t>> Client::authenticate(std::span<const uint8_t> challenge_bytes) {
  if (negotiate_message_.empty()) return fail(Error("NTLM challenge before the negotiate message"));
  auto challenge = decode_challenge(challenge_bytes);
  if (!challenge) return fail(std::move(challenge).error().context("NTLM challenge malformed"));
  // Drops whatever the server sets beyond the client's offer. The checks that follow work on this
  // intersection.
  uint32_t flags = challenge->flags & CLIENT_FLAGS;
  if (!(flags & NEGOTIATE_EXTENDED_SESSIONSECURITY))
    return fail(Error("NTLM server did not negotiate extended session security"));
  if (!(flags & NEGOTIATE_UNICODE)) return fail(Error("NTLM server did not negotiate Unicode"));
  // Without both, the sealing key that protects the password would be 40 or 56 bits, or
  // derived from the password alone.
  if (!(flags & NEGOTIATE_128) || !(flags & NEGOTIATE_KEY_EXCH))
    return fail(Error("NTLM server did not negotiate 128-bit keys with key exchange"));
  // Unicode is certain at this point and the names below are sent as UTF-16LE, so the alternative
  // encoding is withdrawn.
  flags &= ~NEGOTIATE_OEM;

  auto pairs = decode_av_pairs(challenge->target_info);
  if (!pairs) return fail(std::move(pairs).error().context("NTLM challenge malformed"));
  std::optional<uint64_t> server_time;
  std::vector<AvPair> mine;
  for (auto& p : *pairs) {
    if (p.id == AV_TIMESTAMP && p.value.size() == 8) {
      uint64_t t = 0;
      // The value is little-endian, so the loop starts at its last byte.
      for (int i = 7; i >= 0; --i) t = (t << 8) | p.value[i];
      server_time = t;
    }
    // The client supplies its own values for these ids below; copying the server's as well would
    // produce duplicates. Other pairs, the time stamp included, are echoed in their original
    // order.
    if (p.id == AV_FLAGS || p.id == AV_TARGET_NAME || p.id == AV_CHANNEL_BINDINGS) continue;
    mine.push_back(p);
  }
  // With the server's time stamp the client proves the three messages with a MIC.
  const bool with_mic = server_time.has_value();
  // Bit 0x02 announces the MIC to the server. It sits in the blob that the NT proof covers, so
  // removing it in transit would invalidate the proof.
  if (with_mic) mine.push_back({AV_FLAGS, {0x02, 0, 0, 0}});
  mine.push_back({AV_CHANNEL_BINDINGS, std::vector<uint8_t>(16, 0)});
  if (!options_.target_name.empty())
    mine.push_back({AV_TARGET_NAME, utf16le(options_.target_name)});
  auto target_info = encode_av_pairs(mine);

  Challenge8 client_challenge;
  if (options_.client_challenge)
    client_challenge = *options_.client_challenge;
  else
    TH_TRY_VOID(tarnhollow::crypto::random_bytes(client_challenge));
  // A fixed option comes first, then the server's time, and the local clock only when neither
  // exists. Using the server's time keeps a skewed local clock out of the response.
  uint64_t timestamp = options_.timestamp ? *options_.timestamp
                       : server_time      ? *server_time
                                          : filetime_now();

  Key16 key = ntowfv2(identity_.password.view(), identity_.user, identity_.domain);
  V2Responses r =
      compute_v2(key, challenge->server_challenge, client_challenge, timestamp, target_info);
  wipe(key.data(), key.size());

  AuthenticateMessage a;
  a.flags = flags;
  a.nt_response = std::move(r.nt_response);
  // When the server sent a time stamp, 24 zero bytes take the place of the LM response, keeping
  // its usual length.
  a.lm_response = with_mic ? std::vector<uint8_t>(24, 0) : std::move(r.lm_response);
  a.domain = utf16le(identity_.domain);
  a.user = utf16le(identity_.user);
  a.workstation = utf16le(options_.workstation);
  if (flags & NEGOTIATE_KEY_EXCH) {
    if (options_.exported_session_key)
      exported_session_key_ = *options_.exported_session_key;
    else
      TH_TRY_VOID(tarnhollow::crypto::random_bytes(exported_session_key_));
    // The session key travels encrypted under the base key, which the server can derive from the
    // same proof. The base key is no longer needed afterwards and is wiped.
    a.encrypted_random_session_key = crypto::rc4(r.session_base_key, exported_session_key_);
  } else {
    exported_session_key_ = r.session_base_key;
  }
  wipe(r.session_base_key.data(), r.session_base_key.size());
  a.version = CLIENT_VERSION;
  // A zero MIC reserves its 16 bytes in the header, and the hash below is taken while they are
  // still zero. The version set just above agrees with MIC_OFFSET.
  if (with_mic) a.mic = Key16{};
  auto out = encode(a);
  if (with_mic) {
    // The MIC covers the negotiate, challenge and authenticate messages in the order they were
    // exchanged, keyed with the exported session key. The result is then written over the zero
    // placeholder.
    std::vector<uint8_t> all(negotiate_message_);
    all.insert(all.end(), challenge_bytes.begin(), challenge_bytes.end());
    all.insert(all.end(), out.begin(), out.end());
    auto mic = crypto::hmac_md5(exported_session_key_, all);
    std::memcpy(out.data() + MIC_OFFSET, mic.data(), 16);
  }
  // Each direction gets its own signing key, sealing key and counter, so sending never disturbs
  // the receiving stream.
  send_ = SealState(exported_session_key_, flags, Direction::ClientToServer);
  recv_ = SealState(exported_session_key_, flags, Direction::ServerToClient);
  established_ = true;
  return out;
}

}  // namespace tarnhollow::rdp::ntlm
