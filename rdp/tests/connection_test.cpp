// The connection sequence after network-level authentication and the first active stage:
// MCS domain PDUs and finalization PDUs against the published examples, the connector's step
// machine against a scripted server, licensing, static channel chunking, and fast-path and
// slow-path updates into the image.
#include <gtest/gtest.h>

#include <optional>

#include "rdp/activation.hpp"
#include "rdp/active.hpp"
#include "rdp/connector.hpp"
#include "rdp/errors.hpp"
#include "rdp/mcs.hpp"
#include "rdp/share.hpp"
#include "rdp/svc.hpp"
#include "rdp/wire.hpp"
#include "rdp/x224.hpp"

// The independent MPPC encoder of the codec library (its headers define macros that clash
// with the stack's constants).
extern "C" {
// Declared by hand, so the compiler cannot compare these signatures with the library's; they must
// be kept in step with it. The C linkage makes the names match the library's symbols.
struct _MPPC_CONTEXT;
_MPPC_CONTEXT* mppc_context_new(uint32_t level, int compressor);
int mppc_compress(_MPPC_CONTEXT* mppc, uint8_t* src, uint32_t size, uint8_t** dst,
                  uint32_t* dst_size, uint32_t* flags);
void mppc_context_free(_MPPC_CONTEXT* mppc);
}

namespace rdp = tarnhollow::rdp;
namespace mcs = tarnhollow::rdp::mcs;
namespace share = tarnhollow::rdp::share;
namespace x224 = tarnhollow::rdp::x224;
using Bytes = std::vector<uint8_t>;

namespace {

// Adds the seven bytes of TPKT and X.224 data headers: the 5-byte erect domain request becomes a
// 12-byte (0x0c) frame.
Bytes tpkt(const Bytes& mcs_pdu) {
  return x224::encode_data(mcs_pdu);
}

// A Send Data Indication from the server (initiator 1002) on `channel`.
Bytes indication(uint16_t channel, const Bytes& payload) {
  rdp::wire::Writer w;
  w.u8(0x68);
  // MCS user ids travel less 1001, so initiator 1002 is written as 1. The channel id after it is
  // written whole.
  w.u16be(1);
  w.u16be(channel);
  w.u8(0x70);
  // PER length: one byte below 0x80, otherwise two bytes with the top bit set. A payload of 300
  // bytes (0x012C) is announced as 0x812C.
  if (payload.size() < 0x80)
    w.u8(uint8_t(payload.size()));
  else
    w.u16be(uint16_t(0x8000 | payload.size()));
  w.bytes(payload);
  return tpkt(w.take());
}

// Borrows the client's encoder, with 1002 as the source, to play the server. The share id is the
// one demand_active() announces and connection() holds, so the three must change together.
Bytes server_share_data(uint8_t type2, const Bytes& data) {
  return share::encode_share_data(1002, 0x103EA, type2, data);
}

// A connect response with core data and network data (I/O channel 1003, the given channels).
Bytes connect_response(std::vector<uint16_t> channels) {
  // The blocks are built first, because each wrapper around them carries the length of what it
  // encloses. The core block is 12 bytes: type, length and two 32-bit fields.
  rdp::wire::Writer blocks;
  blocks.u16(0x0C01);
  blocks.u16(12);
  blocks.u32(0x00080004);
  blocks.u32(0x0000000A);
  blocks.u16(0x0C03);
  // The block length counts its own 4-byte header, the I/O channel, the channel count and the ids,
  // plus two bytes of padding when the number of ids is odd. For the one channel 1004 that is 8 +
  // 2 + 2 = 12.
  blocks.u16(uint16_t(8 + 2 * channels.size() + (channels.size() % 2 ? 2 : 0)));
  blocks.u16(1003);
  blocks.u16(uint16_t(channels.size()));
  for (auto c : channels) blocks.u16(c);
  if (channels.size() % 2) blocks.u16(0);
  auto b = blocks.take();
  Bytes gcc = {0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01};
  Bytes ccrsp = {0x14, 0x76, 0x0A, 0x01, 0x01, 0x00, 0x01, 0xC0, 0x00, 'M', 'c', 'D', 'n'};
  // Both inner lengths use the two-byte PER form whatever the size. With one channel the blocks
  // take 24 bytes, so `ccrsp` ends up as 13 + 2 + 24 = 39 bytes and `gcc` as 7 + 2 + 39 = 48.
  ccrsp.push_back(uint8_t(0x80 | (b.size() >> 8)));
  ccrsp.push_back(uint8_t(b.size()));
  ccrsp.insert(ccrsp.end(), b.begin(), b.end());
  gcc.push_back(uint8_t(0x80 | (ccrsp.size() >> 8)));
  gcc.push_back(uint8_t(ccrsp.size()));
  gcc.insert(gcc.end(), ccrsp.begin(), ccrsp.end());
  // The BER fields in order: result 0 (success), a connect id of 0, empty domain parameters, then
  // the user data as an octet string. The length after 0x81 is a single byte, so `gcc`, and `body`
  // below, must stay within 255 bytes; a long channel list would not fit.
  Bytes body = {0x0A, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x00, 0x04, 0x81, uint8_t(gcc.size())};
  body.insert(body.end(), gcc.begin(), gcc.end());
  Bytes out = {0x7F, 0x66, 0x81, uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return tpkt(out);
}

Bytes demand_active(uint16_t width, uint16_t height,
                    std::optional<uint16_t> input_flags = std::nullopt) {
  // The capability sets are written apart, since their total size goes into the header before
  // them. Each set's length includes its 4-byte type and length header: the input set is 4 + 2 +
  // 82 = 88 bytes.
  rdp::wire::Writer caps;
  uint16_t count = 3;
  // Without flags the whole input set is left out, not sent as zero, so a test can tell how the
  // client takes a server that has none. `count` must follow the number of sets written.
  if (input_flags) {
    caps.u16(share::CAPSTYPE_INPUT);
    caps.u16(88);
    caps.u16(*input_flags);
    caps.zeros(82);
    ++count;
  }
  caps.u16(share::CAPSTYPE_GENERAL);
  caps.u16(24);
  caps.zeros(10);
  caps.u16(0x0001);  // fast-path output
  caps.zeros(8);
  caps.u16(share::CAPSTYPE_BITMAP);
  caps.u16(28);
  caps.u16(32);
  caps.zeros(6);
  caps.u16(width);
  caps.u16(height);
  caps.zeros(12);
  caps.u16(share::CAPSTYPE_VIRTUALCHANNEL);
  caps.u16(12);
  caps.u32(0);
  caps.u32(1600);
  auto c = caps.take();
  rdp::wire::Writer w;
  w.u16(0);
  // The low four bits are the PDU type; 0x10 is the protocol version in the bits above it, which a
  // decoder has to mask off.
  w.u16(share::PDUTYPE_DEMANDACTIVEPDU | 0x10);
  w.u16(1002);
  w.u32(0x103EA);
  w.u16(4);
  // The combined length also covers the set count and the padding after it, four bytes in all:
  // three sets of 24, 28 and 12 bytes give 68.
  w.u16(uint16_t(c.size() + 4));
  w.bytes(Bytes{'R', 'D', 'P', 0});
  w.u16(count);
  w.u16(0);
  w.bytes(c);
  w.u32(0);  // session id
  // The total length is known only now and replaces the zero written first. It is 90 bytes with
  // three sets and 178 with the input set, so the two variants also take the short and the long
  // length form in indication().
  w.put_u16_at(0, uint16_t(w.size()));
  return indication(1003, w.take());
}

// A whole frame of 0x22 = 34 bytes on channel 0x03eb (1003). Its 0x14 = 20 payload bytes are the
// 4-byte security header with the licence flag 0x80 and a 16-byte error message (type 0xff) with
// code 7, valid client, and transition 2, none.
const Bytes kLicenseValidClient = {0x03, 0x00, 0x00, 0x22, 0x02, 0xf0, 0x80, 0x68, 0x00,
                                   0x01, 0x03, 0xeb, 0x70, 0x14, 0x80, 0x00, 0x00, 0x00,
                                   0xff, 0x03, 0x10, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02,
                                   0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};

// Splits concatenated TPKT PDUs.
std::vector<Bytes> split(const Bytes& bytes) {
  std::vector<Bytes> out;
  size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    // The TPKT length is big-endian and includes its own four header bytes, so adding it to `pos`
    // lands on the next PDU.
    size_t n = size_t(bytes[pos + 2]) << 8 | bytes[pos + 3];
    out.emplace_back(bytes.begin() + long(pos), bytes.begin() + long(pos + n));
    pos += n;
  }
  return out;
}

}  // namespace

TEST(Mcs, DomainPdusMatchThePublishedExamples) {
  EXPECT_EQ(tpkt(mcs::erect_domain_request()),
            (Bytes{0x03, 0x00, 0x00, 0x0c, 0x02, 0xf0, 0x80, 0x04, 0x01, 0x00, 0x01, 0x00}));
  EXPECT_EQ(tpkt(mcs::attach_user_request()),
            (Bytes{0x03, 0x00, 0x00, 0x08, 0x02, 0xf0, 0x80, 0x28}));
  // The user id is stored less 1001: 0x0006 reads as 1007. The join request below shows both forms
  // side by side, the user as 00 06 and the channel as 03 ef, although both are 1007.
  auto confirm = mcs::decode_attach_user_confirm(Bytes{0x2e, 0x00, 0x00, 0x06});
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->result, 0);
  EXPECT_EQ(confirm->user_id, 1007);
  EXPECT_EQ(tpkt(mcs::channel_join_request(1007, 1007)),
            (Bytes{0x03, 0x00, 0x00, 0x0c, 0x02, 0xf0, 0x80, 0x38, 0x00, 0x06, 0x03, 0xef}));
  auto join =
      mcs::decode_channel_join_confirm(Bytes{0x3e, 0x00, 0x00, 0x06, 0x03, 0xef, 0x03, 0xef});
  ASSERT_TRUE(join);
  EXPECT_EQ(join->initiator, 1007);
  EXPECT_EQ(join->requested, 1007);
  EXPECT_EQ(join->channel_id, 1007);
  auto ultimatum = mcs::decode_disconnect_ultimatum(mcs::disconnect_provider_ultimatum(3));
  ASSERT_TRUE(ultimatum);
  EXPECT_EQ(ultimatum->reason, 3);
  // The reason is three bits that cross a byte border: after the six bits 001000 that choose the
  // PDU, reason 3 (011) leaves 01 at the end of 0x21 and 1 at the top of 0x80.
  EXPECT_EQ(mcs::disconnect_provider_ultimatum(3), (Bytes{0x21, 0x80}));
  // Truncated PDUs are errors, not reads past the end.
  EXPECT_FALSE(mcs::decode_channel_join_confirm(Bytes{0x3e, 0x00, 0x00}));
  // The header is complete and announces 0x10 = 16 payload bytes, but none follow.
  EXPECT_FALSE(mcs::decode_send_data_indication(Bytes{0x68, 0x00, 0x01, 0x03, 0xeb, 0x70, 0x10}));
}

TEST(Share, FinalizationPdusMatchThePublishedExamples) {
  auto pdus = share::client_finalization(1007, 0x103EA);
  ASSERT_EQ(pdus.size(), 4u);
  // After the 14 bytes of TPKT, X.224 and MCS headers comes the share control length 0x16 = 22,
  // then 0x17 (type 7 with the version bits), the source 1007 and the share id 0x103EA. The later
  // length 8 counts the four header bytes from the type 0x1f on and the four data bytes.
  const Bytes sync = {0x03, 0x00, 0x00, 0x24, 0x02, 0xf0, 0x80, 0x64, 0x00, 0x06, 0x03, 0xeb,
                      0x70, 0x16, 0x16, 0x00, 0x17, 0x00, 0xef, 0x03, 0xea, 0x03, 0x01, 0x00,
                      0x00, 0x01, 0x08, 0x00, 0x1f, 0x00, 0x00, 0x00, 0x01, 0x00, 0xea, 0x03};
  const Bytes cooperate = {0x03, 0x00, 0x00, 0x28, 0x02, 0xf0, 0x80, 0x64, 0x00, 0x06,
                           0x03, 0xeb, 0x70, 0x1a, 0x1a, 0x00, 0x17, 0x00, 0xef, 0x03,
                           0xea, 0x03, 0x01, 0x00, 0x00, 0x01, 0x0c, 0x00, 0x14, 0x00,
                           0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes fonts = {0x03, 0x00, 0x00, 0x28, 0x02, 0xf0, 0x80, 0x64, 0x00, 0x06,
                       0x03, 0xeb, 0x70, 0x1a, 0x1a, 0x00, 0x17, 0x00, 0xef, 0x03,
                       0xea, 0x03, 0x01, 0x00, 0x00, 0x01, 0x0c, 0x00, 0x27, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x32, 0x00};
  EXPECT_EQ(rdp::frame_send_data(1007, 1003, pdus[0]), sync);
  EXPECT_EQ(rdp::frame_send_data(1007, 1003, pdus[1]), cooperate);
  // Index 3 is the Font List (type 0x27 = 39), since Control Request Control stands at index 2.
  EXPECT_EQ(rdp::frame_send_data(1007, 1003, pdus[3]), fonts);
}

TEST(Licensing, ValidClientPassesAndEverythingElseIsAClearError) {
  // Starts from the frame as it comes off the wire, so this also checks that the payload handed to
  // decode_license() begins at the basic security header.
  auto slow = rdp::decode_slow_path(kLicenseValidClient);
  ASSERT_TRUE(slow);
  ASSERT_EQ(slow->kind, rdp::SlowPath::Data);
  EXPECT_EQ(slow->data.channel_id, 1003);
  auto outcome = share::decode_license(slow->data.payload);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, share::LicenseOutcome::ValidClient);

  struct Case {
    Bytes payload;
    std::string text;
  };
  // The first two bytes are the security flags and the fifth the licensing message type: 0x01 asks
  // for a licence, 0xff is an error message, 0x02 a platform challenge. The last case lacks the
  // 0x80 flag and fails on that, although an error message follows. The texts are compared whole,
  // numbers and their format included.
  const Case cases[] = {
      {{0x80, 0, 0, 0, 0x01, 0x03, 0x04, 0x00},
       "licensing: the server asks for a client licence, which this client does not carry"},
      {{0x80, 0, 0, 0, 0xff, 0x03, 0x10, 0x00, 0x08, 0, 0, 0, 0x01, 0, 0, 0},
       "licensing: the server refused the client (error 0x00000008, transition 1)"},
      {{0x80, 0, 0, 0, 0x02, 0x03, 0x04, 0x00}, "licensing: unexpected platform challenge"},
      {{0x00, 0, 0, 0, 0xff, 0x03, 0x10, 0x00}, "licensing: expected a licensing PDU"},
  };
  for (const auto& c : cases) {
    auto r = share::decode_license(c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    ASSERT_TRUE(r.error().kind<rdp::ConnectionError>());
  }
  // Message type 3, a new licence, is accepted from its header alone: the announced length of 4 is
  // just the header.
  auto licensed = share::decode_license(Bytes{0x80, 0, 0, 0, 0x03, 0x03, 0x04, 0x00});
  ASSERT_TRUE(licensed);
  EXPECT_EQ(*licensed, share::LicenseOutcome::Licensed);
}

TEST(Connector, StepsThroughTheSequenceToTheActiveStage) {
  rdp::ConnectorConfig config;
  config.user_name = "alice";
  config.client_name = "tarnhollow";
  config.desktop_width = 1280;
  config.desktop_height = 720;
  rdp::ClientConnector connector(config);
  // The smallest possible channel: a name and a processor that answers nothing. Its name is what
  // makes the second add() fail.
  struct Chan : rdp::svc::StaticChannel {
    std::string_view name() const override { return "cliprdr"; }
    tarnhollow::Result<std::vector<Bytes>> process(std::span<const uint8_t>) override {
      return std::vector<Bytes>{};
    }
  };
  ASSERT_EQ(connector.channels().add(std::make_unique<Chan>()),
            rdp::svc::StaticChannelSet::Added::Yes);
  EXPECT_EQ(connector.channels().add(std::make_unique<Chan>()),
            rdp::svc::StaticChannelSet::Added::NameTaken);

  ASSERT_TRUE(connector.connection_request());
  x224::ConnectionConfirm cc;
  // The server selects CredSSP, so the connector has to be told that both the TLS upgrade and the
  // CredSSP exchange are done before its first step. Neither takes place here; the marks stand in
  // for them.
  cc.response = x224::NegotiationResponse{0, x224::PROTOCOL_HYBRID};
  ASSERT_TRUE(connector.connection_confirm(x224::encode_connection_confirm(cc)));
  ASSERT_TRUE(connector.mark_security_upgrade_done());
  ASSERT_TRUE(connector.mark_credssp_done());

  // No PDU is awaited, because the client speaks first: the step takes empty input and yields the
  // MCS Connect Initial.
  EXPECT_EQ(connector.next_pdu_hint(), rdp::PduHint::None);
  auto out = connector.step({});
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_GT(out->size(), 10u);
  // Offset 7 is the first byte after the TPKT and X.224 headers; 0x7F 0x65 is the tag of Connect
  // Initial, and the server's answer carries 0x7F 0x66.
  EXPECT_EQ((*out)[7], 0x7F);
  EXPECT_EQ((*out)[8], 0x65);

  EXPECT_EQ(connector.next_pdu_hint(), rdp::PduHint::Rdp);
  out = connector.step(connect_response({1004}));
  ASSERT_TRUE(out) << out.error().chain();
  // Two PDUs leave in one step, since erect domain gets no answer to wait for; the server's next
  // PDU is the confirm of the attach.
  EXPECT_EQ(split(*out), (std::vector<Bytes>{tpkt(mcs::erect_domain_request()),
                                             tpkt(mcs::attach_user_request())}));
  out = connector.step(tpkt({0x2e, 0x00, 0x00, 0x06}));
  ASSERT_TRUE(out) << out.error().chain();
  // Joins in turn: the user channel, the I/O channel, the static channel.
  for (uint16_t id : {1007, 1003, 1004}) {
    // `out` still holds the request made by the step before, so it is checked before the confirm
    // for the same id is fed in. The step on the last confirm yields no further join but the
    // Client Info checked after the loop.
    EXPECT_EQ(*out, tpkt(mcs::channel_join_request(1007, id)));
    out = connector.step(tpkt(
        {0x3e, 0x00, 0x00, 0x06, uint8_t(id >> 8), uint8_t(id), uint8_t(id >> 8), uint8_t(id)}));
    ASSERT_TRUE(out) << out.error().chain();
  }
  // Client Info on the I/O channel, without a password.
  auto info = rdp::decode_slow_path(*out);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->kind, rdp::SlowPath::Other);  // a request, not an indication
  auto info_mcs = x224::decode_data(*out);
  ASSERT_TRUE(info_mcs);
  EXPECT_EQ((*info_mcs)[0], 0x64);
  // The length begins at index 6, after the request byte, two bytes of initiator, two of channel
  // and one of flags. Its top bit marks the two-byte form, which moves the payload from index 7 to
  // 8.
  size_t at = ((*info_mcs)[6] & 0x80) ? 8 : 7;  // after the PER length
  Bytes payload(info_mcs->begin() + long(at), info_mcs->end());
  EXPECT_EQ(payload[0], share::SEC_INFO_PKT);
  // Past the 4-byte security header, the info packet has the code page (4), the flags (4), and the
  // domain and user name lengths (2 each), which puts the password length at offset 12.
  EXPECT_EQ(payload[4 + 12] | payload[4 + 13] << 8, 0);  // cbPassword

  out = connector.step(kLicenseValidClient);
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_TRUE(out->empty());
  // The server answers with 800x600, not the 1280x720 the configuration asked for; the result
  // further down must hold the server's size.
  out = connector.step(demand_active(800, 600));
  ASSERT_TRUE(out) << out.error().chain();
  auto frames = split(*out);
  ASSERT_EQ(frames.size(), 5u);  // Confirm Active and four finalization PDUs
  // The server's half of the finalization. The check before each step shows that the connector
  // does not count as connected until the Font Map, the fourth PDU, has been taken.
  for (uint8_t type2 : {share::PDUTYPE2_SYNCHRONIZE, share::PDUTYPE2_CONTROL,
                        share::PDUTYPE2_CONTROL, share::PDUTYPE2_FONTMAP}) {
    EXPECT_FALSE(connector.connected());
    // Control PDUs carry action 4 (Cooperate) in their first two bytes; the other bodies are eight
    // zero bytes.
    Bytes data = type2 == share::PDUTYPE2_CONTROL ? Bytes{4, 0, 0, 0, 0, 0, 0, 0}
                                                  : Bytes{0, 0, 0, 0, 0, 0, 0, 0};
    out = connector.step(indication(1003, server_share_data(type2, data)));
    ASSERT_TRUE(out) << out.error().chain();
  }
  ASSERT_TRUE(connector.connected());
  auto result = connector.result();
  EXPECT_EQ(result.io_channel, 1003);
  EXPECT_EQ(result.user_channel, 1007);
  EXPECT_EQ(result.share_id, 0x103EAu);
  EXPECT_EQ(result.desktop_width, 800);
  EXPECT_EQ(result.desktop_height, 600);
  EXPECT_EQ(result.channel_ids, (std::vector<uint16_t>{1004}));
  EXPECT_EQ(result.vc_chunk_size, 1600u);
}

// The desktop size is taken up to what the client would ask for itself; past it the
// capability exchange stops before anything is confirmed. The server's input flags are kept.
TEST(Activation, DesktopSizeBoundAndInputFlags) {
  rdp::ActivationSequence fits(rdp::ActivationConfig{}, 1003, 1007);
  // 8192 is MAX_DESKTOP_SIDE itself, so both sides sit exactly on the bound and still pass.
  auto out = fits.step(demand_active(8192, 8192, share::INPUT_FLAG_MOUSEX));
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_FALSE(out->empty());
  EXPECT_EQ(fits.demand_active().desktop_width, 8192);
  EXPECT_EQ(fits.demand_active().input_flags, share::INPUT_FLAG_MOUSEX);
  rdp::ActivationSequence plain(rdp::ActivationConfig{}, 1003, 1007);
  ASSERT_TRUE(plain.step(demand_active(800, 600)));
  EXPECT_EQ(plain.demand_active().input_flags, 0);

  // One side past the bound is enough: a width one too large, a height far too large beside a
  // small width, then both. The error must carry the refused size unchanged.
  for (auto [w, h] : {std::pair<uint16_t, uint16_t>{8193, 600}, {800, 65535}, {16000, 16000}}) {
    rdp::ActivationSequence s(rdp::ActivationConfig{}, 1003, 1007);
    auto r = s.step(demand_active(w, h));
    ASSERT_FALSE(r) << w << "x" << h;
    const auto* kind = r.error().kind<rdp::DesktopTooLarge>();
    ASSERT_TRUE(kind) << r.error().chain();
    EXPECT_EQ(kind->width, w);
    EXPECT_EQ(kind->height, h);
    EXPECT_FALSE(s.finalized());
  }
}

TEST(Connector, RefusalsAreConnectionErrors) {
  // Brings a new connector to the point where it has sent its Connect Initial and awaits the
  // server's response. Each refusal starts from here, so no case depends on the state another one
  // left. The results are dropped because the full sequence test checks these same calls.
  auto after_security = [] {
    rdp::ClientConnector c(rdp::ConnectorConfig{});
    (void)c.connection_request();
    x224::ConnectionConfirm cc;
    cc.response = x224::NegotiationResponse{0, x224::PROTOCOL_HYBRID};
    (void)c.connection_confirm(x224::encode_connection_confirm(cc));
    (void)c.mark_security_upgrade_done();
    (void)c.mark_credssp_done();
    (void)c.step({});
    return c;
  };
  auto c = after_security();
  auto r =
      c.step(tpkt({0x7F, 0x66, 0x0A, 0x0A, 0x01, 0x02, 0x02, 0x01, 0x00, 0x30, 0x00, 0x04, 0x00}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the server refused the MCS connection (result 2)");
  c = after_security();
  ASSERT_TRUE(c.step(connect_response({})));
  // The second byte is the result: 1 here, 0 in the confirm that the sequence test accepts.
  r = c.step(tpkt({0x2e, 0x01, 0x00, 0x06}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the server refused to attach the user (result 1)");
  c = after_security();
  // A bare response tag without length or content has to end as a connection error of the general
  // kind too, not as an error without a kind.
  r = c.step(tpkt({0x7F, 0x66}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind<rdp::ConnectionError>()->kind, rdp::ConnectionErrorKind::General);
}

TEST(StaticChannels, ChunkedAndReassembled) {
  Bytes message(4000);
  // The pattern repeats after 256 bytes, which does not divide 1600: the first chunk starts with 0
  // and the second with 192, so pieces joined in the wrong order would not compare equal.
  for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 7);
  auto chunks = rdp::svc::chunk(message, 1600);
  // 4000 bytes at 1600 a chunk make pieces of 1600, 1600 and 800.
  ASSERT_EQ(chunks.size(), 3u);
  // The header is the total length and then the flags, both 32-bit little-endian, so byte 4 holds
  // the low flag bits.
  auto flags = [](const Bytes& c) { return c[4]; };
  EXPECT_EQ(flags(chunks[0]), rdp::svc::CHANNEL_FLAG_FIRST);
  EXPECT_EQ(flags(chunks[1]), 0);
  EXPECT_EQ(flags(chunks[2]), rdp::svc::CHANNEL_FLAG_LAST);
  EXPECT_EQ(chunks[1].size(), 8u + 1600);
  rdp::svc::Dechunker d;
  for (size_t i = 0; i < 2; ++i) {
    auto r = d.push(chunks[i]);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  auto whole = d.push(chunks[2]);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, message);
  // A single chunk carries both flags; a chunk past the announced length is refused.
  EXPECT_EQ(flags(rdp::svc::chunk(Bytes{1, 2}, 1600)[0]), 3);
  rdp::svc::Dechunker bad;
  EXPECT_FALSE(bad.push(chunks[1]));
  // A first chunk starts afresh after any failure, which is why one Dechunker serves all these
  // cases. Here 1600 + 800 = 2400 bytes are in when the last chunk comes, short of 4000.
  ASSERT_TRUE(bad.push(chunks[0]));
  EXPECT_FALSE(bad.push(chunks[2]));  // last chunk, yet short of the announced length
  Bytes over = chunks[1];
  // The chunk now holds 3600 data bytes, and 1600 + 3600 passes the announced 4000.
  over.resize(over.size() + 2000);
  ASSERT_TRUE(bad.push(chunks[0]));
  EXPECT_FALSE(bad.push(over));  // past the announced length
}

namespace {

// A bitmap update of one uncompressed 32-bit w × h bitmap at (x, y); the blue of each pixel
// is `shade` plus its stream row.
Bytes bitmap_update(uint16_t x, uint16_t y, uint8_t shade, uint16_t width = 4,
                    uint16_t height = 2) {
  // Eleven 16-bit fields, 22 bytes, stand before the pixels: update type 1, one rectangle, its
  // place and size, the depth, no flags, the byte count. A 4x2 bitmap therefore makes an update of
  // 22 + 32 = 54 bytes.
  rdp::wire::Writer w;
  w.u16(1);
  w.u16(1);
  w.u16(x);
  w.u16(y);
  // The right and bottom edges are inclusive: width 12 at x = 2 ends at 13.
  w.u16(uint16_t(x + width - 1));
  w.u16(uint16_t(y + height - 1));
  w.u16(width);
  w.u16(height);
  w.u16(32);
  w.u16(0);
  w.u16(uint16_t(width * height * 4));
  // Row 0 of the stream is the bottom row of the picture, so the blue value grows upwards: with
  // shade 0x40 and two rows, the bottom one is 0x40 and the top one 0x41.
  for (int r = 0; r < height; ++r)
    for (int i = 0; i < width; ++i) {
      w.u8(uint8_t(shade + r));  // blue
      w.u8(0x20);                // green
      w.u8(0x30);                // red
      w.u8(0);
    }
  return w.take();
}

Bytes fast_path(const std::vector<Bytes>& updates) {
  Bytes body;
  for (const auto& u : updates) body.insert(body.end(), u.begin(), u.end());
  // The length covers the three header bytes too and is written in the two-byte form, marked by
  // the top bit, even where one byte would do.
  Bytes out = {0x00, uint8_t(0x80 | ((body.size() + 3) >> 8)), uint8_t(body.size() + 3)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes update(uint8_t code, uint8_t fragmentation, const Bytes& data,
             std::optional<uint8_t> compression = {}) {
  rdp::wire::Writer w;
  // The code fills the low four bits and the fragmentation the next two (0 whole, 1 last, 2
  // first). 0x80 announces the extra compression byte. A compressed first bitmap fragment is 1 |
  // 0x20 | 0x80 = 0xA1.
  w.u8(uint8_t(code | fragmentation << 4 | (compression ? 0x80 : 0)));
  if (compression) w.u8(*compression);
  w.u16(uint16_t(data.size()));
  w.bytes(data);
  return w.take();
}

rdp::ConnectionResult connection() {
  rdp::ConnectionResult c;
  c.io_channel = 1003;
  c.user_channel = 1007;
  c.share_id = 0x103EA;
  // A small desktop keeps the pixel offsets easy to follow: pixel (x, y) starts at byte (y * 16 +
  // x) * 4.
  c.desktop_width = 16;
  c.desktop_height = 8;
  return c;
}

}  // namespace

// The image is asked for only when bitmaps are drawn: its owner may still be making it ready,
// and PDUs that draw nothing are answered meanwhile.
TEST(ActiveStage, AsksForTheImageOnlyToDrawBitmaps) {
  rdp::ActiveStage stage(connection());
  auto image = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 16, 8);
  int asked = 0;
  auto make = [&] {
    ++asked;
    return rdp::ImageView(image);
  };
  const auto source = rdp::ImageSource::deferred(make);
  auto bitmap = bitmap_update(2, 3, 0x40);
  // The cut at 30 falls inside the pixels, after the 22 header bytes and two whole pixels.
  Bytes head(bitmap.begin(), bitmap.begin() + 30), tail(bitmap.begin() + 30, bitmap.end());
  auto out =
      stage.process(x224::PduKind::FastPath,
                    fast_path({update(5, 0, {}), update(6, 0, {}), update(1, 2, head)}), source);
  ASSERT_TRUE(out) << out.error().chain();
  // The two outputs come from the pointer updates 5 and 6. The first bitmap fragment is merely
  // stored, so the image is not asked for yet.
  EXPECT_EQ(out->size(), 2u);
  EXPECT_EQ(asked, 0);
  out = stage.process(x224::PduKind::FastPath, fast_path({update(1, 1, tail)}), source);
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(asked, 1);
  // Row 3, column 2, and byte 2 of an RGBA pixel is blue. The top row comes second in the stream,
  // hence 0x40 + 1.
  EXPECT_EQ(image.data[(3 * 16 + 2) * 4 + 2], 0x41);  // the bitmap's top row
}

TEST(ActiveStage, FastPathBitmapsFragmentedAndCompressed) {
  rdp::ActiveStage stage(connection());
  auto image = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 16, 8);
  auto bitmap = bitmap_update(2, 3, 0x40, 12, 4);
  // First fragment compressed with an independent MPPC encoder, the rest sent plain.
  Bytes head(bitmap.begin(), bitmap.begin() + 120), tail(bitmap.begin() + 120, bitmap.end());
  _MPPC_CONTEXT* mppc = mppc_context_new(1, 1);
  uint8_t buffer[65536];
  uint8_t* compressed = buffer;
  uint32_t size = sizeof(buffer), flags = 0;
  // The encoder takes its source through a non-const pointer, so it gets a copy and `head` stays
  // as it was for the size comparison.
  Bytes head_copy = head;
  ASSERT_GE(
      mppc_compress(mppc, head_copy.data(), uint32_t(head_copy.size()), &compressed, &size, &flags),
      0);
  // Read through `compressed`, not `buffer`, because the encoder is given the pointer's address
  // and may move it. The bytes are copied out before the context is freed.
  Bytes packed(compressed, compressed + size);
  mppc_context_free(mppc);
  ASSERT_TRUE(flags & 0x20);  // really compressed
  EXPECT_LT(packed.size(), head.size());
  // The compression byte belongs to this fragment alone. Since the tail follows uncompressed, each
  // fragment has to be unpacked before it is joined to the others, not the joined update as a
  // whole.
  auto out = stage.process(x224::PduKind::FastPath,
                           fast_path({update(1, 2, packed, uint8_t(flags))}), image);
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_TRUE(out->empty());
  out = stage.process(x224::PduKind::FastPath,
                      fast_path({update(1, 1, tail), update(5, 0, {}), update(6, 0, {})}), image);
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->size(), 3u);
  auto* g = std::get_if<rdp::output::Graphics>(&(*out)[0]);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->rect.left, 2);
  EXPECT_EQ(g->rect.top, 3);
  // Inclusive edges again: 2 + 12 - 1 = 13 and 3 + 4 - 1 = 6.
  EXPECT_EQ(g->rect.right, 13);
  EXPECT_EQ(g->rect.bottom, 6);
  EXPECT_TRUE(std::holds_alternative<rdp::output::PointerHidden>((*out)[1]));
  EXPECT_TRUE(std::holds_alternative<rdp::output::PointerDefault>((*out)[2]));
  // Rows arrive bottom-up: the first stream pixel is the bottom-left one.
  const uint8_t* bottom_left = &image.data[(6 * 16 + 2) * 4];
  // The stream's blue, green, red order is turned into RGBA: red 0x30, green 0x20, then blue 0x40
  // from stream row 0.
  EXPECT_EQ(bottom_left[0], 0x30);
  EXPECT_EQ(bottom_left[1], 0x20);
  EXPECT_EQ(bottom_left[2], 0x40);
  const uint8_t* top_right = &image.data[(3 * 16 + 13) * 4];
  // The top row is the last of four in the stream, so its blue is 0x40 + 3.
  EXPECT_EQ(top_right[2], 0x43);
  // A fragment without its first one is an error.
  rdp::ActiveStage fresh(connection());
  EXPECT_FALSE(fresh.process(x224::PduKind::FastPath, fast_path({update(1, 1, tail)}), image));

  // An update that ends in the PDU where the next one starts is drawn from its own bytes.
  rdp::ActiveStage joined(connection());
  auto picture = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 16, 8);
  auto a = bitmap_update(0, 0, 0x50), b = bitmap_update(8, 4, 0x60);
  const auto half = [](const Bytes& u, bool first) {
    return first ? Bytes(u.begin(), u.begin() + 30) : Bytes(u.begin() + 30, u.end());
  };
  ASSERT_TRUE(
      joined.process(x224::PduKind::FastPath, fast_path({update(1, 2, half(a, true))}), picture));
  // This PDU completes `a` and opens `b`. It must draw just `a`, and the start of `b` must neither
  // overwrite the bytes being drawn nor be lost with them.
  out = joined.process(x224::PduKind::FastPath,
                       fast_path({update(1, 1, half(a, false)), update(1, 2, half(b, true))}),
                       picture);
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->size(), 1u);
  out = joined.process(x224::PduKind::FastPath, fast_path({update(1, 1, half(b, false))}), picture);
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(picture.data[(1 * 16 + 0) * 4 + 2], 0x50);  // a's bottom row
  EXPECT_EQ(picture.data[(0 * 16 + 3) * 4 + 2], 0x51);
  EXPECT_EQ(picture.data[(5 * 16 + 8) * 4 + 2], 0x60);  // b's bottom row
  EXPECT_EQ(picture.data[(4 * 16 + 11) * 4 + 2], 0x61);
}

TEST(ActiveStage, SlowPathUpdatesAndTheEndOfTheSession) {
  rdp::ActiveStage stage(connection());
  auto image = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 16, 8);
  auto out = stage.process(
      x224::PduKind::X224,
      indication(1003, server_share_data(share::PDUTYPE2_UPDATE, bitmap_update(0, 0, 1))), image);
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rdp::output::Graphics>((*out)[0]));

  rdp::wire::Writer deactivate;
  // The length 10 is the whole PDU: length, type, source and the 4-byte share id.
  deactivate.u16(10);
  deactivate.u16(share::PDUTYPE_DEACTIVATEALLPDU | 0x10);
  deactivate.u16(1002);
  deactivate.u32(0x103EA);
  out = stage.process(x224::PduKind::X224, indication(1003, deactivate.take()), image);
  ASSERT_TRUE(out && out->size() == 1);
  EXPECT_TRUE(std::holds_alternative<rdp::output::DeactivateAll>((*out)[0]));

  out = stage.process(x224::PduKind::X224,
                      indication(1003, server_share_data(share::PDUTYPE2_SHUTDOWN_DENIED, {})),
                      image);
  // A denied shutdown means the server leaves the end to the client, which sends its own ultimatum
  // and then ends. The frame must come before Terminate, or it would not go out.
  ASSERT_TRUE(out && out->size() == 2);
  EXPECT_EQ(std::get<rdp::output::SendFrame>((*out)[0]).bytes,
            tpkt(mcs::disconnect_provider_ultimatum(mcs::RN_USER_REQUESTED)));
  EXPECT_EQ(std::get<rdp::output::Terminate>((*out)[1]).reason, "user initiated disconnect");

  out = stage.process(x224::PduKind::X224, tpkt(mcs::disconnect_provider_ultimatum(3)), image);
  ASSERT_TRUE(out && out->size() == 1);
  EXPECT_EQ(std::get<rdp::output::Terminate>((*out)[0]).reason, "user initiated disconnect");
  // The stage keeps this error info for the end text. The ultimatum after it has reason 1, and
  // code 1 leads to the same text.
  out = stage.process(
      x224::PduKind::X224,
      indication(1003, server_share_data(share::PDUTYPE2_SET_ERROR_INFO_PDU, {0x01, 0, 0, 0})),
      image);
  ASSERT_TRUE(out);
  out = stage.process(x224::PduKind::X224, tpkt(mcs::disconnect_provider_ultimatum(1)), image);
  ASSERT_TRUE(out && out->size() == 1);
  EXPECT_EQ(std::get<rdp::output::Terminate>((*out)[0]).reason, "server initiated disconnect");

  auto shutdown = stage.graceful_shutdown();
  ASSERT_TRUE(shutdown && shutdown->size() == 1);
  EXPECT_EQ(std::get<rdp::output::SendFrame>((*shutdown)[0]).bytes,
            rdp::frame_send_data(1007, 1003, share::shutdown_request(1007, 0x103EA)));
  // The last argument is the channel chunk size: 1599 and 16257 are refused and 16256 is taken.
  // The accepted call also replaces the share id.
  EXPECT_FALSE(stage.reactivate(1003, 1007, 1, true, false, 1599));
  EXPECT_FALSE(stage.reactivate(1003, 1007, 1, true, false, 16257));
  EXPECT_TRUE(stage.reactivate(1003, 1007, 2, true, false, 16256));
  EXPECT_EQ(stage.connection().share_id, 2u);
}

// The end text of every way a server ends the session, through the stage as the session
// runs it: the error info it set last names the reason; without one the ultimatum's reason
// tells a user's disconnection from the server's.
TEST(ActiveStage, EndTexts) {
  struct Case {
    // Empty sends no error info at all, while 0 sends one that clears it; both leave the text to
    // the ultimatum. Where a code is set it outranks the ultimatum: code 1 gives the server's text
    // even with the user's reason. Codes without a text of their own appear as eight hex digits.
    std::optional<uint32_t> error_info;
    uint8_t ultimatum;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, mcs::RN_USER_REQUESTED, "user initiated disconnect"},
      {std::nullopt, 1, "server initiated disconnect"},          // provider initiated
      {std::nullopt, 0, "server initiated disconnect"},          // domain disconnected
      {0, mcs::RN_USER_REQUESTED, "user initiated disconnect"},  // error info cleared
      {0x1, mcs::RN_USER_REQUESTED, "server initiated disconnect"},
      {0x2, 1, "server initiated logoff"},
      {0x3, 1, "idle timeout"},
      {0x4, 1, "logon timeout"},
      {0x5, 1, "another user connected to the session"},
      {0xB, 1, "disconnected by another user"},
      {0xC, 1, "user initiated disconnect"},
      {0x6, mcs::RN_USER_REQUESTED, "server error info 0x00000006"},
      {0x10CB, 1, "server error info 0x000010CB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text function is checked directly first, with 0 for no error info, and then the same
    // case runs through a new stage, so a failure shows which of the two is wrong.
    EXPECT_EQ(rdp::disconnect_reason_text(c.error_info.value_or(0), c.ultimatum), c.text);
    rdp::ActiveStage stage(connection());
    auto image = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 16, 8);
    if (c.error_info) {
      rdp::wire::Writer info;
      info.u32(*c.error_info);
      auto out = stage.process(
          x224::PduKind::X224,
          indication(1003, server_share_data(share::PDUTYPE2_SET_ERROR_INFO_PDU, info.take())),
          image);
      // Error info by itself yields no output; it shows in the Terminate that follows the
      // ultimatum.
      ASSERT_TRUE(out && out->empty());
    }
    auto out = stage.process(x224::PduKind::X224,
                             tpkt(mcs::disconnect_provider_ultimatum(c.ultimatum)), image);
    ASSERT_TRUE(out && out->size() == 1);
    EXPECT_EQ(std::get<rdp::output::Terminate>((*out)[0]).reason, c.text);
  }
}

// A server's disconnection starts with Deactivate All too: while the client reactivates, the
// error info it sets and its ultimatum give the end's reason; everything else is left to the
// activation sequence.
TEST(ActiveStage, EndedWhileReactivating) {
  rdp::ActiveStage stage(connection());
  const Bytes error_info =
      indication(1003, server_share_data(share::PDUTYPE2_SET_ERROR_INFO_PDU, {0x03, 0, 0, 0}));
  EXPECT_EQ(stage.announced_end(), std::nullopt);
  // Code 3 is remembered but does not end anything yet, hence no value here and a text from
  // announced_end() right after.
  EXPECT_EQ(stage.ended_while_reactivating(error_info), std::nullopt);
  // A server that drops the connection now still ended the session for its reason.
  EXPECT_EQ(stage.announced_end(), "idle timeout");
  // A PDU of another channel, a cut-off header and empty input are no end and no error, and they
  // leave the remembered reason in place for the ultimatum below.
  EXPECT_EQ(stage.ended_while_reactivating(indication(1004, {1, 2, 3})), std::nullopt);
  EXPECT_EQ(stage.ended_while_reactivating(Bytes{0x03, 0x00}), std::nullopt);
  EXPECT_EQ(stage.ended_while_reactivating(Bytes{}), std::nullopt);
  EXPECT_EQ(stage.ended_while_reactivating(tpkt(mcs::disconnect_provider_ultimatum(1))),
            "idle timeout");
  // With no error info set, the ultimatum's own reason 3 decides the text.
  rdp::ActiveStage plain(connection());
  EXPECT_EQ(plain.ended_while_reactivating(tpkt(mcs::disconnect_provider_ultimatum(3))),
            "user initiated disconnect");
}

// Save Session Info changes nothing in the session, but a malformed one ends it.
TEST(ActiveStage, SaveSessionInfoCheckedAndOtherwiseIgnored) {
  rdp::ActiveStage stage(connection());
  auto image = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 16, 8);
  // Plain notify: the type and 576 bytes of padding.
  Bytes notify = {0x02, 0, 0, 0};
  // With the headers around it this payload is well past 127 bytes, so indication() uses its
  // two-byte length.
  notify.resize(4 + 576);
  auto out =
      stage.process(x224::PduKind::X224, indication(1003, server_share_data(0x26, notify)), image);
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_TRUE(out->empty());
  // Type 0 is a logon notice, whose fields should follow; a single byte is too short for them, so
  // the stage fails where the whole notice above passed without output.
  out = stage.process(x224::PduKind::X224,
                      indication(1003, server_share_data(0x26, {0x00, 0, 0, 0, 0xFF})), image);
  EXPECT_FALSE(out);
}
