/*
 * Checks the terminal protocol layer from both ends: key agreement and key derivation, sealing and
 * opening of frames, cutting of the byte stream, and the JSON payloads. The KnownAnswers tests
 * compare results with vectors printed by a node script, while the others build a client codec and
 * an agent codec with make_pair() and let them talk to each other. Bytes travel from seal()
 * through receive(), which cuts them into frames, to next(), which opens one and yields an event
 * or a reply; open() takes a single frame body directly. Each codec keeps a send counter and a
 * receive counter, so frames must be opened in the order they were sealed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "cli/terminal/protocol.hpp"
#include "cli/tests/terminal_test_util.hpp"

namespace th = tarnhollow;
namespace term = tarnhollow::terminal;
using term::FrameCodec;
using term::FrameType;
using term::TerminalEvent;
using namespace terminal_test;

namespace terminal_test {

// Returns the command's standard output, or an empty string if it could not be started or did not
// exit with status 0. Partial output of a failed command is thrown away, so callers need only look
// at the text.
std::string run_output(const std::string& command) {
  std::string out;
  // The "e" flag sets close-on-exec on the pipe, so other child processes do not inherit it.
  FILE* p = popen(command.c_str(), "re");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is known only after pclose(), so the output collected so far has to be dropped
  // here.
  if (pclose(p) != 0) out.clear();
  return out;
}

// Builds two codecs that share one session: each side combines its own secret with the other's
// public point, then derives keys with the same jti. EXPECT is used because gtest's ASSERT macros
// return without a value and cannot stand in a function that returns a CodecPair.
CodecPair make_pair() {
  auto client = term::new_ephemeral_key();
  auto agent = term::new_ephemeral_key();
  EXPECT_TRUE(client && agent);
  term::AgentPublicKey agent_point{agent->point};
  term::AgentPublicKey client_point{client->point};
  auto s1 = term::agent_shared_secret(*client, agent_point);
  auto s2 = term::agent_shared_secret(*agent, client_point);
  EXPECT_TRUE(s1 && s2);
  // The secrets must be compared before derive_frame_keys(), which wipes the secret it is given;
  // afterwards the comparison would prove nothing.
  EXPECT_EQ(*s1, *s2);
  auto k1 = term::derive_frame_keys(*s1, "jti-1");
  auto k2 = term::derive_frame_keys(*s2, "jti-1");
  EXPECT_TRUE(k1 && k2);
  // Both codecs hold the same pair of keys. The role decides which key seals and which opens, so
  // two codecs with the same role could not read each other.
  return {FrameCodec(std::move(*k1), term::Role::Client),
          FrameCodec(std::move(*k2), term::Role::Agent)};
}

}  // namespace terminal_test

namespace {

// Writes two lowercase digits per byte, high half first, so 0x0a becomes "0a" and lengths stay
// comparable with the vectors.
std::string hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// A null pointer or a value of another type gives an empty string, so a missing vector shows up as
// a failed comparison instead of a crash.
std::string str(const th::json::Value* v) {
  return v && v->is_string() ? v->as_string() : std::string();
}

// Vectors computed by the device agent peer's own code (Node's crypto), not by ours.
class KnownAnswers : public ::testing::Test {
 protected:
  // Runs the node script once for the whole suite; the tests then share the parsed result and only
  // read it.
  static void SetUpTestSuite() {
    std::string out = run_output(std::string("node ") + TARNHOLLOW_SOURCE_DIR +
                                 "/tests/peers/terminal-vectors.mjs");
    auto parsed = th::json::parse(out);
    // A failed script gives empty output, which does not parse. ASSERT leaves just this function,
    // so vectors_ stays null and SetUp() has to catch that before a test body dereferences it.
    ASSERT_TRUE(parsed) << "node vector script failed: " << out;
    vectors_ = new th::json::Value(std::move(*parsed));
  }
  static void TearDownTestSuite() {
    delete vectors_;
    vectors_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(vectors_, nullptr) << "no vectors from the agent's code"; }
  const th::json::Value& v() { return *vectors_; }

  // Rebuilds the client's key from the vectors rather than generating one, since fixed inputs are
  // what make the later results comparable byte for byte.
  term::EphemeralKey client_key() {
    term::EphemeralKey key;
    key.secret = th::SecretBytes(unhex(str(v().find("client")->find("secret"))));
    auto point = unhex(str(v().find("client")->find("point")));
    std::copy(point.begin(), point.end(), key.point.begin());
    return key;
  }

  // Goes through the full chain from agent point and grant to frame keys, returning the first
  // error met. Keys are moved into a codec, so a test needs a new call for each codec it creates.
  th::Result<term::FrameKeys> keys() {
    auto agent = term::decode_agent_public_key(str(v().find("agent")->find("pointBase64")));
    if (!agent) return th::fail(agent.error());
    TH_TRY(th::SecretBytes shared, term::agent_shared_secret(client_key(), *agent));
    TH_TRY(std::string jti, term::check_grant_jwt(str(v().find("grant"))));
    return term::derive_frame_keys(shared, jti);
  }

  // Selects the frames of one direction, "c2a" or "a2c", in the order of the vectors, which the
  // counters depend on. The pointers refer into vectors_ and stay valid until the suite is torn
  // down.
  std::vector<const th::json::Value*> frames(const char* direction) {
    std::vector<const th::json::Value*> out;
    for (const auto& f : v().find("frames")->as_array())
      if (str(f.find("direction")) == direction) out.push_back(&f);
    return out;
  }

  static th::json::Value* vectors_;
};
th::json::Value* KnownAnswers::vectors_ = nullptr;

// Compares each stage of the key derivation with the vectors separately, so a failure points at
// the first stage that differs instead of at unreadable frames.
TEST_F(KnownAnswers, KeyAgreementMatchesTheAgent) {
  auto key = client_key();
  auto agent = term::decode_agent_public_key(str(v().find("agent")->find("pointBase64")));
  ASSERT_TRUE(agent) << agent.error().chain();
  EXPECT_EQ(hex(agent->point), str(v().find("agent")->find("point")));
  // The compressed form names the same point.
  auto compressed = term::decode_agent_public_key(str(v().find("agent")->find("compressedBase64")));
  ASSERT_TRUE(compressed) << compressed.error().chain();
  EXPECT_EQ(compressed->point, agent->point);

  auto shared = term::agent_shared_secret(key, *agent);
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(shared->span()), str(v().find("shared")));

  auto jti = term::check_grant_jwt(str(v().find("grant")));
  ASSERT_TRUE(jti) << jti.error().chain();
  EXPECT_EQ(*jti, str(v().find("jti")));

  auto keys = term::derive_frame_keys(*shared, *jti);
  ASSERT_TRUE(keys) << keys.error().chain();
  EXPECT_EQ(hex(keys->client_to_agent().span()), str(v().find("c2a")));
  EXPECT_EQ(hex(keys->agent_to_client().span()), str(v().find("a2c")));
  // The caller's shared secret is wiped once read.
  EXPECT_EQ(*shared, th::SecretBytes(32));
}

// Sealing must be deterministic for a given key, type, counter and payload, otherwise whole frames
// could not be compared. The codec is built without a role and seals with the client's key.
TEST_F(KnownAnswers, SealedFramesMatchTheAgent) {
  auto keys = this->keys();
  ASSERT_TRUE(keys) << keys.error().chain();
  FrameCodec codec(std::move(*keys));
  for (const auto* f : frames("c2a")) {
    // Read before seal(), which moves the counter on.
    EXPECT_EQ(f->find("counter")->as_u64(), codec.send_counter());
    auto type = static_cast<FrameType>(f->find("type")->as_u64());
    auto frame = codec.seal(type, unhex(str(f->find("payload"))));
    ASSERT_TRUE(frame);
    EXPECT_EQ(hex(*frame), str(f->find("frame"))) << "counter " << f->find("counter")->as_string();
  }
}

// Feeds the agent's frames in the given message cuts and collects the events.
std::vector<TerminalEvent> drain(FrameCodec& codec, const std::vector<std::vector<uint8_t>>& msgs,
                                 std::vector<std::vector<uint8_t>>* replies) {
  std::vector<TerminalEvent> events;
  for (const auto& m : msgs) {
    auto st = codec.receive(m);
    EXPECT_TRUE(st) << st.error().chain();
    while (codec.has_queued()) {
      auto in = codec.next();
      EXPECT_TRUE(in) << in.error().chain();
      // EXPECT does not stop the function, so this return keeps the failed result from being
      // dereferenced below.
      if (!in) return events;
      if (!in->reply.empty()) replies->emplace_back(in->reply.begin(), in->reply.end());
      if (in->event) events.push_back(std::move(*in->event));
    }
  }
  return events;
}

// Message boundaries carry no meaning: the same byte stream has to give the same events whether it
// arrives at once, in tiny pieces or frame by frame.
TEST_F(KnownAnswers, AgentFramesOpenWhateverTheMessageCuts) {
  std::vector<uint8_t> stream;
  for (const auto* f : frames("a2c")) {
    auto b = unhex(str(f->find("frame")));
    stream.insert(stream.end(), b.begin(), b.end());
  }
  std::vector<std::vector<std::vector<uint8_t>>> cuttings;
  cuttings.push_back({stream});  // all frames in one message
  std::vector<std::vector<uint8_t>> pieces;
  // The last piece may be shorter: a stream of 7 bytes would be cut into 3, 3 and 1. Such cuts
  // split length fields as well as bodies.
  for (size_t i = 0; i < stream.size(); i += 3)
    pieces.emplace_back(stream.begin() + i, stream.begin() + std::min(stream.size(), i + 3));
  cuttings.push_back(pieces);  // three bytes per message
  std::vector<std::vector<uint8_t>> per_frame;
  for (const auto* f : frames("a2c")) per_frame.push_back(unhex(str(f->find("frame"))));
  cuttings.push_back(per_frame);

  for (const auto& msgs : cuttings) {
    // Every cutting starts with new keys and a new codec because the vectors' counters start again
    // at 0, which a codec that had already received frames would refuse.
    auto keys = this->keys();
    ASSERT_TRUE(keys);
    FrameCodec codec(std::move(*keys));
    std::vector<std::vector<uint8_t>> replies;
    auto events = drain(codec, msgs, &replies);
    // The Ping is not among the five events, as it produces only a reply.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, TerminalEvent::Kind::ExecConfirmed);
    EXPECT_EQ(events[1].kind, TerminalEvent::Kind::Stdout);
    EXPECT_EQ(text(events[1].bytes), "saída\r\n");
    EXPECT_EQ(events[2].kind, TerminalEvent::Kind::Stderr);
    EXPECT_EQ(text(events[2].bytes), "e\n");
    EXPECT_EQ(events[3].kind, TerminalEvent::Kind::Control);
    EXPECT_EQ(events[3].exit, 3);
    EXPECT_EQ(events[3].code, "");
    EXPECT_EQ(events[4].bytes.size(), 32768u);
    // The Ping is answered with a Pong on the client's next send counter (0 here).
    ASSERT_EQ(replies.size(), 1u);
    // The 4 length bytes are followed by a 25-byte body: 1 for the type, 8 for the counter and 16
    // that sealing adds to an empty payload.
    EXPECT_EQ(replies[0].size(), 4u + 25u);
    EXPECT_EQ(replies[0][4], static_cast<uint8_t>(FrameType::Pong));
    EXPECT_EQ(hex(std::span(replies[0]).subspan(5, 8)), "0000000000000000");
    EXPECT_EQ(codec.send_counter(), 1u);
    // Nothing may be left over, since the stream ends exactly at the end of a frame.
    EXPECT_TRUE(codec.frame_buffer().empty());
  }
}

TEST(TerminalKeys, EphemeralKeysAgreeBothWays) {
  auto pair = make_pair();
  // Several rounds are needed to show that both counters advance together; a receiver stuck at 0
  // would refuse the second frame.
  for (int i = 0; i < 3; ++i) {
    auto frame = pair.agent.seal(FrameType::Data, bytes("abc"));
    ASSERT_TRUE(frame);
    ASSERT_TRUE(pair.client.receive(*frame));
    auto in = pair.client.next();
    ASSERT_TRUE(in) << in.error().chain();
    ASSERT_TRUE(in->event);
    EXPECT_EQ(text(in->event->bytes), "abc");
  }
  auto key = term::new_ephemeral_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->secret.size(), 32u);
  // 0x04 marks an uncompressed point. Its 65 bytes make 22 groups of three, the last one padded,
  // hence 88 base64 characters.
  EXPECT_EQ(key->point[0], 0x04);
  EXPECT_EQ(key->point_base64().size(), 88u);
  key->wipe();
  EXPECT_EQ(key->secret, th::SecretBytes(32));
}

// Covers how the jti is read from a grant and how public keys are refused. Error texts are
// compared in full where the protocol code words them itself.
TEST(TerminalKeys, GrantAndAgentKeyFailures) {
  auto enc = [](std::string_view s) { return th::base64::encode_url(s); };
  struct Case {
    std::string grant;
    std::string expected;  // jti, or the error chain
    bool ok;
  };
  // The jti comes from the middle segment alone: the signature segment may hold anything or be
  // absent. An empty jti, one that is not a string and a payload that is not an object all count
  // as having no jti. The position in the '*' case counts from 0 within the segment.
  const std::vector<Case> cases = {
      {"semponto", "grant: formato de JWT inválido", false},
      {"h." + enc(R"({"jti":"abc"})") + ".sig", "abc", true},
      {"h." + enc(R"({"jti":"ab"})") + "==.sig", "ab", true},  // padding is dropped
      {"h." + enc(R"({"jti":"abc"})"), "abc", true},           // no signature segment
      {"h." + enc(R"({"jti":""})") + ".s", "grant sem jti", false},
      {"h." + enc(R"({"jti":7})") + ".s", "grant sem jti", false},
      {"h." + enc(R"({"sub":"x"})") + ".s", "grant sem jti", false},
      {"h." + enc(R"([1])") + ".s", "grant sem jti", false},
      {"h.a*b.s", "base64url inválido: caractere inválido '*' na posição 1", false},
      {"h." + enc("{") + ".s", "EOF while parsing an object at line 1 column 1", false},
  };
  for (const auto& c : cases) {
    auto jti = term::check_grant_jwt(c.grant);
    if (c.ok) {
      ASSERT_TRUE(jti) << c.grant << ": " << jti.error().chain();
      EXPECT_EQ(*jti, c.expected);
    } else {
      ASSERT_FALSE(jti) << c.grant;
      EXPECT_EQ(jti.error().chain(), c.expected) << c.grant;
    }
  }

  std::vector<uint8_t> zeros(65, 0);
  // Prefix and length are now right, but x = 0, y = 0 does not satisfy the P-256 curve equation,
  // so this reaches the point check rather than the format check.
  zeros[0] = 0x04;
  auto not_point = term::parse_agent_public_key(zeros);
  ASSERT_FALSE(not_point);
  // rfind() with position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(not_point.error().chain().rfind("chave pública P-256 inválida: ", 0), 0u);
  std::vector<uint8_t> x_above_p(33, 0xff);  // x beyond the field prime
  // 0x02 announces a compressed point, for which 33 bytes is the right length, so the refusal has
  // to come from x itself.
  x_above_p[0] = 0x02;
  // The others fail on form: an unknown prefix at full length, the one-byte encoding of the point
  // at infinity, and no bytes at all.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>(65, 0), std::vector<uint8_t>{0x00},
                                   x_above_p, std::vector<uint8_t>{}}) {
    auto r = term::parse_agent_public_key(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().rfind("chave pública P-256 inválida: ", 0), 0u);
  }
  // Agent keys use padded standard base64, unlike the grant's base64url: three characters without
  // padding are refused, and so is '-', which belongs to the URL alphabet.
  auto bad64 = term::decode_agent_public_key("AAA");
  ASSERT_FALSE(bad64);
  EXPECT_EQ(bad64.error().chain(), "base64 inválido: comprimento inválido");
  auto bad64b = term::decode_agent_public_key("AA-A");
  ASSERT_FALSE(bad64b);
  EXPECT_EQ(bad64b.error().chain(), "base64 inválido: caractere inválido '-' na posição 2");
}

TEST(TerminalFrames, TakeFrameCutsAndLimits) {
  // take_frame() keeps incomplete bytes here between calls, so the buffer is the whole state of
  // the cutting.
  std::vector<uint8_t> buffer;
  // A length of exactly the limit is accepted and waits for its body.
  auto r = term::take_frame(buffer, std::vector<uint8_t>{0x00, 0x00, 0x80, 0x19});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(buffer.size(), 4u);
  std::vector<uint8_t> body(32793, 0xab);
  r = term::take_frame(buffer, body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // Frames are handed out without their four length bytes.
  EXPECT_EQ((*r)[0].size(), 32793u);
  EXPECT_TRUE(buffer.empty());

  // One above is refused as soon as the four length bytes are in.
  buffer.clear();
  r = term::take_frame(buffer, std::vector<uint8_t>{0x00, 0x00, 0x80});
  ASSERT_TRUE(r);
  // The fourth byte completes 0x801a, or 32794. Refusing it now avoids buffering a body that could
  // never be accepted.
  r = term::take_frame(buffer, std::vector<uint8_t>{0x1a});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "terminal: frame acima do teto");

  // Frames cut before a refused length in the same message are dropped with it.
  buffer.clear();
  r = term::take_frame(buffer, std::vector<uint8_t>{0, 0, 0, 1, 'x', 0xff, 0xff, 0xff, 0xff});
  ASSERT_FALSE(r);

  // Two frames and the start of a third's length field.
  buffer.clear();
  // A length of 0 is a complete frame with an empty body, not a sign to wait. The two zero bytes
  // left at the end are half a length field.
  r = term::take_frame(buffer, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i', 0, 0});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)[0].empty());
  EXPECT_EQ(text((*r)[1]), "hi");
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 0}));
  // The kept 0, 0 and the new 0, 1 together form a length of 1, which '!' then fills.
  r = term::take_frame(buffer, std::vector<uint8_t>{0, 1, '!'});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(text((*r)[0]), "!");
}

TEST(TerminalFrames, OpeningFailures) {
  {
    // A 25-byte body (empty payload) opens; 24 bytes are truncated.
    auto pair = make_pair();
    auto frame = pair.agent.seal(FrameType::ExecConfirmed, {});
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 4u + 25u);
    // open() expects the body alone, so the length field is skipped.
    auto ok = pair.client.open(std::span(*frame).subspan(4));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->payload.empty());
    // This body repeats counter 0 after the frame was already opened, yet the error is about its
    // size: the length is tested before the counter.
    auto short_body = pair.client.open(std::span(*frame).subspan(4, 24));
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error().chain(), "terminal: frame cifrado truncado");
  }
  {
    // The agent's first frame must carry counter 0.
    auto pair = make_pair();
    // Sealing uses up counter 0 even though the frame is discarded, so the next one carries 1.
    ASSERT_TRUE(pair.agent.seal(FrameType::Data, bytes("lost")));
    auto frame = pair.agent.seal(FrameType::Data, bytes("x"));
    ASSERT_TRUE(pair.client.receive(*frame));
    auto in = pair.client.next();
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().chain(), "terminal: contador fora de ordem (1, esperado 0)");
  }
  {
    // The type byte is authenticated; the failed frame still uses up its counter.
    auto pair = make_pair();
    auto frame = pair.agent.seal(FrameType::Data, bytes("x"));
    (*frame)[4] = static_cast<uint8_t>(FrameType::Stderr);
    // receive() succeeds because it merely cuts the stream; the altered type is noticed when
    // next() opens the frame.
    ASSERT_TRUE(pair.client.receive(*frame));
    auto in = pair.client.next();
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().chain(), "abrir frame: aead::Error");
    EXPECT_EQ(pair.client.receive_counter(), 1u);
  }
  {
    // A frame sealed in the client's direction never opens as the agent's.
    auto pair = make_pair();
    // Its counter is 0, just what the client expects from the agent, so the failure comes from the
    // key of the other direction and not from the order.
    auto frame = pair.client.seal(FrameType::Data, bytes("x"));
    auto in = pair.client.open(std::span(*frame).subspan(4));
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().chain(), "abrir frame: aead::Error");
  }
  // seal() takes any type byte, so these frames are correctly encrypted and are refused for their
  // type alone.
  for (uint8_t type : {0, 1, 3, 5, 10, 11, 255}) {
    auto pair = make_pair();
    auto frame = pair.agent.seal(static_cast<FrameType>(type), {});
    ASSERT_TRUE(pair.client.receive(*frame));
    auto in = pair.client.next();
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().chain(),
              "terminal: tipo de frame inesperado (" + std::to_string(type) + ")");
  }
}

TEST(TerminalFrames, PingIsAnsweredAndPongDropped) {
  auto pair = make_pair();
  // Moves the client's send counter to 1 first, to show that the Pong continues the same sequence.
  // The agent has to open this frame too, or it would later refuse the Pong as out of order.
  auto exec = pair.client.seal(FrameType::Exec, bytes("{}"));
  ASSERT_TRUE(exec && pair.agent.open(std::span(*exec).subspan(4)));
  std::vector<uint8_t> msg;
  for (auto type : {FrameType::Pong, FrameType::Ping, FrameType::Data}) {
    auto f = pair.agent.seal(type, type == FrameType::Data ? bytes("after") : bytes(""));
    msg.insert(msg.end(), f->begin(), f->end());
  }
  ASSERT_TRUE(pair.client.receive(msg));
  // One call passes over the Pong without a trace and stops at the Ping, returning a reply but no
  // event.
  auto first = pair.client.next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->event);
  ASSERT_FALSE(first->reply.empty());
  // The Pong opens on the agent's side with the client's next counter.
  auto pong = pair.agent.open(std::span(first->reply).subspan(4));
  ASSERT_TRUE(pong) << pong.error().chain();
  EXPECT_EQ(pong->type, static_cast<uint8_t>(FrameType::Pong));
  // Exec took counter 0 and the Pong counter 1.
  EXPECT_EQ(pair.client.send_counter(), 2u);
  auto second = pair.client.next();
  ASSERT_TRUE(second && second->event);
  EXPECT_EQ(text(second->event->bytes), "after");
  // With nothing queued, next() succeeds with neither event nor reply, so an empty result is no
  // error.
  auto none = pair.client.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->event);
  EXPECT_TRUE(none->reply.empty());
}

TEST(TerminalFrames, DataIsCutAt32KiBWithConsecutiveCounters) {
  auto pair = make_pair();
  std::vector<uint8_t> input(70000);
  // A changing pattern makes lost or shifted bytes visible when the pieces are joined again.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7);
  std::vector<term::FrameBytes> sent;
  // The callback receives each sealed frame by move and its status decides whether sealing goes
  // on.
  auto st = pair.client.seal_data_frames(input, [&](term::FrameBytes&& f) -> th::Status {
    sent.push_back(std::move(f));
    return {};
  });
  ASSERT_TRUE(st);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<uint8_t> joined;
  // 70000 = 32768 + 32768 + 4464, so the last frame is simply shorter and is not padded.
  const size_t sizes[] = {32768, 32768, 4464};
  for (size_t i = 0; i < 3; ++i) {
    auto opened = pair.agent.open(std::span(sent[i]).subspan(4));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->payload.size(), sizes[i]);
    joined.insert(joined.end(), opened->payload.begin(), opened->payload.end());
  }
  EXPECT_EQ(joined, input);
  // kMaxFrameLength counts the body without the four length bytes; a full piece reaches it
  // exactly.
  EXPECT_EQ(sent[0].size(), 4u + term::kMaxFrameLength);

  sent.clear();
  // Empty input produces no frame at all, so the counter stays at 3.
  ASSERT_TRUE(pair.client.seal_data_frames({}, [&](term::FrameBytes&& f) -> th::Status {
    sent.push_back(std::move(f));
    return {};
  }));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(pair.client.send_counter(), 3u);

  // Sending stops at the first failure.
  int calls = 0;
  // The input would need three frames, but the callback runs once and its error is returned
  // unchanged.
  auto failed = pair.client.seal_data_frames(input, [&](term::FrameBytes&&) -> th::Status {
    ++calls;
    return th::fail("enviar frame: quebrou");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failed.error().chain(), "enviar frame: quebrou");

  // A payload that would not fit one frame is never sealed, and uses up no counter: the
  // next frame still opens on the agent's side.
  auto fresh = make_pair();
  // 32769 payload bytes plus 25 make 32794, one above the limit.
  auto too_big = fresh.client.seal(FrameType::Exec, std::vector<uint8_t>(32769));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().chain(), "terminal: frame acima do teto");
  EXPECT_EQ(fresh.client.send_counter(), 0u);
  auto next = fresh.client.seal(FrameType::Data, bytes("next"));
  ASSERT_TRUE(next);
  auto opened = fresh.agent.open(std::span(*next).subspan(4));
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(text(opened->payload), "next");
}

// Decoding is lenient about content but strict about form: a member of the wrong type is treated
// as absent, while text that is not valid JSON is an error.
TEST(TerminalPayloads, ControlDecoding) {
  struct Case {
    std::string payload;
    std::optional<int64_t> exit;
    std::string code;
  };
  // An exit counts only if written as an integer that fits int64_t. So 3.0 and 1e2 are dropped
  // despite their whole values, and 9223372036854775808 is one too large. A bad exit does not
  // affect the code beside it, and an array gives an empty result.
  const std::vector<Case> cases = {
      {R"({"code":"IDLE"})", std::nullopt, "IDLE"},
      {R"({"exit":-1})", -1, ""},
      {R"({"exit":2.5,"code":"X"})", std::nullopt, "X"},
      {R"({"exit":"3"})", std::nullopt, ""},
      {R"({"exit":3.0})", std::nullopt, ""},
      {R"({"exit":1e2})", std::nullopt, ""},
      {R"({"exit":9223372036854775807})", INT64_MAX, ""},
      {R"({"exit":-9223372036854775808})", INT64_MIN, ""},
      {R"({"exit":9223372036854775808})", std::nullopt, ""},
      {R"({"exit":null,"code":5})", std::nullopt, ""},
      {R"({"exit":0,"code":"LOGON_FAILED","extra":[1,{"a":null}]})", 0, "LOGON_FAILED"},
      {R"([])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto info = term::decode_control(bytes(c.payload));
    ASSERT_TRUE(info) << c.payload << ": " << info.error().chain();
    EXPECT_EQ(info->exit, c.exit) << c.payload;
    EXPECT_EQ(info->code, c.code) << c.payload;
  }
  // A run of spaces is not valid JSON either, so this error shows that the size is checked before
  // parsing: 16385 is one above the limit of 16384.
  auto big = term::decode_control(std::vector<uint8_t>(16385, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().chain(), "terminal: payload JSON acima do teto");
  auto bad = term::decode_control(bytes(R"({"exit":1,})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "trailing comma at line 1 column 11");
  auto empty = term::decode_control({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain(), "EOF while parsing a value at line 1 column 0");
}

// Compares exact text, which fixes the order of the members and the escaping as well as the
// values.
TEST(TerminalPayloads, ExecResizeAndHello) {
  term::ExecRequest r;
  r.cols = 120;
  r.rows = 40;
  r.term = "xterm-256color";
  r.sealed_credential = "sc\"1";
  EXPECT_EQ(term::exec_request_json(r),
            R"({"cols":120,"rows":40,"term":"xterm-256color","sealedCredential":"sc\"1"})");
  r.tty = true;  // without a command tty is never written
  EXPECT_EQ(term::exec_request_json(r),
            R"({"cols":120,"rows":40,"term":"xterm-256color","sealedCredential":"sc\"1"})");
  r.command = "cat\n\techo \\ é\x01";
  EXPECT_EQ(term::exec_request_json(r),
            "{\"cols\":120,\"rows\":40,\"term\":\"xterm-256color\",\"sealedCredential\":"
            "\"sc\\\"1\",\"command\":\"cat\\n\\techo \\\\ é\\u0001\",\"tty\":true}");
  // With a command present, a false tty is left out rather than written as false.
  r.tty = false;
  r.command = "ls";
  r.cols = 65535;
  EXPECT_EQ(
      term::exec_request_json(r),
      R"({"cols":65535,"rows":40,"term":"xterm-256color","sealedCredential":"sc\"1","command":"ls"})");
  EXPECT_EQ(term::resize_json(100, 30), R"({"cols":100,"rows":30})");

  auto key = term::new_ephemeral_key();
  ASSERT_TRUE(key);
  std::string hello = term::hello_json("g.r.s", key->point_base64());
  EXPECT_EQ(hello, R"({"v":1,"grant":"g.r.s","bpk":")" + key->point_base64() + "\"}");
  auto frame = term::encode_plain_frame(hello);
  ASSERT_TRUE(frame);
  // A plain frame is just the length field and the text, with no type, counter or encryption
  // overhead.
  ASSERT_EQ(frame->size(), 4 + hello.size());
  // The text here is 120 bytes, so the lowest length byte holds the whole length.
  EXPECT_EQ((*frame)[3], hello.size());
  EXPECT_EQ(text(std::vector<uint8_t>(frame->begin() + 4, frame->end())), hello);

  // HELLO is 88 characters of bpk, the grant and 29 fixed characters.
  const size_t fixed = hello.size() - 88 - 5;
  std::string grant(16384 - 88 - fixed, 'g');
  EXPECT_TRUE(term::encode_plain_frame(term::hello_json(grant, key->point_base64())));
  grant += 'g';
  auto too_long = term::encode_plain_frame(term::hello_json(grant, key->point_base64()));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().chain(), "terminal: frame em claro acima do teto");
}

TEST(TerminalPayloads, HelloAnswers) {
  struct Case {
    std::string answer;
    std::string error;  // empty: accepted
  };
  // A code that is a string means refusal, even when empty and even beside a valid v; a code of
  // another type is ignored. Otherwise v must be the integer 1, so 1.0 and "1" fail. The error
  // quotes the parsed value written out again, which is why the spaces in one case disappear.
  const std::vector<Case> cases = {
      {R"({"v":1})", ""},
      {R"({"v":1,"other":{"x":[]}})", ""},
      {R"({"code":5,"v":1})", ""},
      {R"({"v":1,"code":"DENIED"})", "HELLO_ERR: DENIED"},
      {R"({"code":""})", "HELLO_ERR: "},
      {R"({"v":2})", R"(HELLO_OK inválido: {"v":2})"},
      {R"({"v":"1"})", R"(HELLO_OK inválido: {"v":"1"})"},
      {R"( { "v" : 1.0 } )", R"(HELLO_OK inválido: {"v":1.0})"},
      {R"({})", R"(HELLO_OK inválido: {})"},
      {R"(null)", R"(HELLO_OK inválido: null)"},
      {R"({"v":1)", "EOF while parsing an object at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto st = term::check_hello_answer(bytes(c.answer));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.answer << ": " << st.error().chain();
    } else {
      ASSERT_FALSE(st) << c.answer;
      EXPECT_EQ(st.error().chain(), c.error);
    }
  }
  // As with control payloads, the size limit is applied before the text is parsed.
  auto big = term::check_hello_answer(std::vector<uint8_t>(16385, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().chain(), "terminal: payload JSON acima do teto");
}

// The switch from plain to encrypted frames can fall inside one message, so bytes after the answer
// must be kept for the session and not dropped.
TEST(TerminalPayloads, HelloAnswerFollowedBySessionFrames) {
  auto pair = make_pair();
  auto answer = term::encode_plain_frame(R"({"v":1})");
  auto first = pair.agent.seal(FrameType::Data, bytes("hi"));
  std::vector<uint8_t> msg = *answer;
  msg.insert(msg.end(), first->begin(), first->end());
  auto second = pair.agent.seal(FrameType::Data, bytes("there"));
  // Six bytes cover the length field, the type and the first counter byte, so the cut lies inside
  // the frame's header.
  msg.insert(msg.end(), second->begin(), second->begin() + 6);  // the start of one more

  // The answer may itself arrive in pieces.
  auto partial = pair.client.receive_hello(std::span(msg).subspan(0, 3));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  auto done = pair.client.receive_hello(std::span(msg).subspan(3));
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_TRUE(*done);
  // The complete "hi" frame has already been moved to the queue, leaving just the six bytes of the
  // unfinished one.
  EXPECT_EQ(pair.client.frame_buffer().size(), 6u);
  // No receive() is needed first, because receive_hello() queued this frame. It opens with counter
  // 0, so the plain answer did not use up a receive counter.
  auto in = pair.client.next();
  ASSERT_TRUE(in && in->event);
  EXPECT_EQ(text(in->event->bytes), "hi");
  // The remaining bytes join the six in the buffer and complete the second frame.
  ASSERT_TRUE(pair.client.receive(std::span(*second).subspan(6)));
  in = pair.client.next();
  ASSERT_TRUE(in && in->event);
  EXPECT_EQ(text(in->event->bytes), "there");
}

}  // namespace
