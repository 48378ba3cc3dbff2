// Error info texts, disconnect reasons, Save Session Info, shutdown and deactivation.
#include <gtest/gtest.h>

#include "rdp/session_pdus.hpp"
#include "rdp/wire.hpp"

namespace ses = tarnhollow::rdp::session;
using tarnhollow::rdp::wire::Writer;
using Kind = ses::DisconnectReason::Kind;

namespace {

// Builds a complete data PDU around body. The 18 bytes added to the total are a 6-byte share
// control header and a 12-byte share data header, while the inner length is 4 plus the body size.
// A 4-byte body therefore gives 22 and 8. The compressed argument sets only the header byte; the
// body is written as given.
std::vector<uint8_t> data_pdu(uint8_t type2, const std::vector<uint8_t>& body,
                              uint8_t compressed = 0) {
  Writer w;
  w.u16(uint16_t(18 + body.size())).u16(0x17).u16(1002);
  w.u32(0x000103EA).u8(0).u8(1).u16(uint16_t(4 + body.size())).u8(type2).u8(compressed).u16(0);
  w.bytes(body);
  return w.take();
}

}  // namespace

// A non-zero error info outweighs the ultimatum: 0x1 with RN_USER_REQUESTED is still server
// initiated, and 0xC with RN_PROVIDER_INITIATED is still user initiated. The ultimatum decides
// only when the error info is 0. Codes without a text of their own keep their number in the
// message, in hex for error info and decimal for the ultimatum.
TEST(SessionPdus, DisconnectReasons) {
  struct Case {
    uint32_t error_info;
    uint8_t ultimatum;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {0, ses::RN_USER_REQUESTED, Kind::UserInitiated, "user initiated disconnect"},
      {0, ses::RN_PROVIDER_INITIATED, Kind::ServerInitiated, "server initiated disconnect"},
      {0x1, ses::RN_USER_REQUESTED, Kind::ServerInitiated, "server initiated disconnect"},
      {0xC, ses::RN_PROVIDER_INITIATED, Kind::UserInitiated, "user initiated disconnect"},
      {0xB, ses::RN_PROVIDER_INITIATED, Kind::UserInitiated, "user initiated disconnect"},
      {0x5, ses::RN_PROVIDER_INITIATED, Kind::Other, "another user connected to the session"},
      {0x10CB, 0, Kind::Other, "the server found a protocol error (error info 0x10CB)"},
      {0xBEEF, 0, Kind::Other, "the server ended the session (error info 0xBEEF)"},
      {0, 9, Kind::Other, "disconnect reason 9"},
  };
  for (const auto& c : cases) {
    auto r = ses::disconnect_reason(c.error_info, c.ultimatum);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(SessionPdus, ShutdownRequestBytes) {
  // Share control header (total 18, data PDU v1, from the user channel) and the share data
  // header with an uncompressed length of 4 and PDU type 0x24.
  EXPECT_EQ(ses::encode_shutdown_request(0x000103EA, 1007),
            (std::vector<uint8_t>{0x12, 0x00, 0x17, 0x00, 0xEF, 0x03, 0xEA, 0x03, 0x01, 0x00, 0x00,
                                  0x01, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00}));
}

// Each accepted PDU must come back as the matching variant alternative, because std::get throws on
// another one and so fails the test.
TEST(SessionPdus, ClassifiesSharePdus) {
  auto e = ses::decode_share_pdu(data_pdu(ses::PDUTYPE2_SET_ERROR_INFO_PDU, {0x0C, 0, 0, 0}));
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<ses::ErrorInfo>(*e).code, 0xCu);

  e = ses::decode_share_pdu(data_pdu(ses::PDUTYPE2_SHUTDOWN_DENIED, {}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<ses::ShutdownDenied>(*e));

  std::vector<uint8_t> deactivate = {0x0C, 0x00, 0x16, 0x00, 0xEA, 0x03, 0x44,
                                     0x33, 0x22, 0x11, 0x01, 0x00, 0x00, 0x00};
  // The total length has to cover the whole 14-byte vector, so this replaces the 12 written in the
  // initialiser.
  deactivate[0] = uint8_t(deactivate.size());
  e = ses::decode_share_pdu(deactivate);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<ses::DeactivateAll>(*e).share_id, 0x11223344u);

  // A type the decoder does not interpret is no error: it is returned with its type number and the
  // 3 body bytes, without the 18 header bytes.
  e = ses::decode_share_pdu(data_pdu(0x1B, {1, 2, 3}));  // pointer: passed on
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<ses::ShareData>(*e).pdu_type2, 0x1B);
  EXPECT_EQ(std::get<ses::ShareData>(*e).body.size(), 3u);

  struct Bad {
    std::vector<uint8_t> pdu;
    const char* text;
  };
  // In order: a non-zero compression byte, an error info body of 2 bytes instead of 4, a total
  // length of 64 in a 4-byte input, and info type 9.
  const Bad bad[] = {
      {data_pdu(0x02, {1}, 0x20), "share data PDU: compressed data was not negotiated"},
      {data_pdu(ses::PDUTYPE2_SET_ERROR_INFO_PDU, {1, 0}), "share data PDU: truncated"},
      {{0x40, 0x00, 0x17, 0x00}, "share control PDU: bad length"},
      {data_pdu(ses::PDUTYPE2_SAVE_SESSION_INFO, {9, 0, 0, 0}),
       "save session info: unknown info type"},
  };
  for (const auto& b : bad) {
    auto r = ses::decode_share_pdu(b.pdu);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.text);
  }
}

TEST(SessionPdus, SaveSessionInfoForms) {
  // Logon (version 1): domain "D" in a 52-byte field, user "u" in a 512-byte field.
  Writer v1;
  // Name lengths count bytes and include the terminator, so "D" has length 4: two UTF-16 units.
  // The zeros fill the rest of each fixed field, which keeps the next value at its offset.
  v1.u32(0).u32(4).u8('D').zeros(51).u32(4).u8('u').zeros(511).u32(7);
  auto info = ses::decode_save_session_info(v1.view());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->logon->domain, "D");
  EXPECT_EQ(info->logon->user_name, "u");
  EXPECT_EQ(info->logon->session_id, 7u);

  // Logon long (version 2).
  Writer v2;
  // The size 576 is the 18 bytes from the version to the second name length plus 558 bytes of
  // padding. The names follow it back to back, 4 and 6 bytes long.
  v2.u32(1).u16(1).u32(576).u32(9).u32(4).u32(6).zeros(558);
  v2.u16('D').u16(0).u16(0xE9).u16('u').u16(0);
  info = ses::decode_save_session_info(v2.view());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->logon->domain, "D");
  EXPECT_EQ(info->logon->user_name, "\xC3\xA9u");
  EXPECT_EQ(info->logon->session_id, 9u);

  // Extended: the auto-reconnect cookie and logon errors.
  Writer ex;
  // The flags value 3 announces both parts. The first 28 is the size of the cookie block and the
  // second is the cookie's own length: three 32-bit values and 16 random bytes. The 16-bit length
  // before the flags is 0, and decoding must still succeed.
  ex.u32(3).u16(0).u32(3).u32(28).u32(28).u32(1).u32(0x42);
  for (uint8_t i = 0; i < 16; ++i) ex.u8(i);
  ex.u32(8).u32(0xFFFFFFFE).u32(5).zeros(570);
  info = ses::decode_save_session_info(ex.view());
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->cookie);
  EXPECT_EQ(info->cookie->logon_id, 0x42u);
  EXPECT_EQ(info->cookie->random_bits.size(), 16u);
  EXPECT_EQ(info->errors->notification_type, 0xFFFFFFFEu);

  // A user name length past its field is refused.
  Writer longname;
  // The field holds 512 bytes and the length claims 514, one UTF-16 unit too many. The body itself
  // is full size, so the refusal comes from the length check and not from truncation.
  longname.u32(0).u32(4).zeros(52).u32(514).zeros(512).u32(0);
  info = ses::decode_save_session_info(longname.view());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "save session info: name too long");
}
