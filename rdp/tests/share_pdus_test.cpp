// Share control and share data headers of the active session, the Shutdown Request the client
// sends, and Save Session Info in its four forms.
#include <gtest/gtest.h>

#include "rdp/share.hpp"
#include "rdp/wire.hpp"

namespace share = tarnhollow::rdp::share;
using tarnhollow::rdp::wire::Writer;

namespace {

std::vector<uint8_t> data_pdu(uint8_t type2, const std::vector<uint8_t>& body,
                              uint8_t compressed = 0) {
  Writer w;
  w.u16(uint16_t(18 + body.size())).u16(0x17).u16(1002);
  w.u32(0x000103EA).u8(0).u8(1).u16(uint16_t(4 + body.size())).u8(type2).u8(compressed).u16(0);
  w.bytes(body);
  return w.take();
}

}  // namespace

TEST(SharePdus, ShutdownRequestBytes) {
  // Share control header (total 18, data PDU v1, from the user channel) and the share data
  // header with an uncompressed length of 4 and PDU type 0x24.
  EXPECT_EQ(share::shutdown_request(1007, 0x000103EA),
            (std::vector<uint8_t>{0x12, 0x00, 0x17, 0x00, 0xEF, 0x03, 0xEA, 0x03, 0x01, 0x00, 0x00,
                                  0x01, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00}));
}

TEST(SharePdus, HeadersSplitAndBoundsChecked) {
  // A data PDU: its type, share id, compression flags and body, with the span inside the input.
  const auto pdu = data_pdu(share::PDUTYPE2_SET_ERROR_INFO_PDU, {0x0C, 0, 0, 0}, 0x21);
  auto control = share::decode_share_control(pdu);
  ASSERT_TRUE(control) << control.error().message();
  EXPECT_EQ(control->type, share::PDUTYPE_DATAPDU);
  EXPECT_EQ(control->source, 1002);
  auto data = share::decode_share_data(control->body);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->share_id, 0x103EAu);
  EXPECT_EQ(data->type2, share::PDUTYPE2_SET_ERROR_INFO_PDU);
  EXPECT_EQ(data->compression, 0x21);
  EXPECT_EQ(data->data.data(), pdu.data() + 18);
  EXPECT_EQ(share::decode_error_info(data->data).value_or(0), 0xCu);

  // Deactivate All: its type with the version bits masked; the body stops at the total length.
  std::vector<uint8_t> deactivate = {0x0A, 0x00, 0x16, 0x00, 0xEA, 0x03,
                                     0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF};
  control = share::decode_share_control(deactivate);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->type, share::PDUTYPE_DEACTIVATEALLPDU);
  EXPECT_EQ(control->body.size(), 4u);

  // A flow PDU has no further header.
  control = share::decode_share_control(std::vector<uint8_t>{0x00, 0x80, 0x41, 0x00});
  ASSERT_TRUE(control);
  EXPECT_EQ(control->type, 0);
  EXPECT_TRUE(control->body.empty());

  struct Bad {
    std::vector<uint8_t> pdu;
    const char* text;
  };
  const Bad bad_control[] = {
      {{0x40, 0x00, 0x17, 0x00}, "share control header: bad total length"},
      {{0x03, 0x00, 0x17, 0x00}, "share control header: bad total length"},
      {{0x12}, "share control header: truncated"},
  };
  for (const auto& b : bad_control) {
    auto r = share::decode_share_control(b.pdu);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.text);
  }
  auto r = share::decode_share_data(std::vector<uint8_t>{0xEA, 0x03, 0x01, 0x00, 0, 1, 4, 0, 0x2F});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "share data header: truncated");
  auto e = share::decode_error_info(std::vector<uint8_t>{1, 0});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "set error info PDU: truncated");
}

TEST(SharePdus, SaveSessionInfoForms) {
  // Logon (version 1): domain "D" in a 52-byte field, user "u" in a 512-byte field.
  Writer v1;
  v1.u32(0).u32(4).u8('D').zeros(51).u32(4).u8('u').zeros(511).u32(7);
  auto info = share::decode_save_session_info(v1.view());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->type, share::SaveSessionInfo::Type::Logon);
  EXPECT_EQ(info->logon->domain, "D");
  EXPECT_EQ(info->logon->user_name, "u");
  EXPECT_EQ(info->logon->session_id, 7u);

  // Logon long (version 2).
  Writer v2;
  v2.u32(1).u16(1).u32(576).u32(9).u32(4).u32(6).zeros(558);
  v2.u16('D').u16(0).u16(0xE9).u16('u').u16(0);
  info = share::decode_save_session_info(v2.view());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->type, share::SaveSessionInfo::Type::LogonLong);
  EXPECT_EQ(info->logon->domain, "D");
  EXPECT_EQ(info->logon->user_name, "\xC3\xA9u");
  EXPECT_EQ(info->logon->session_id, 9u);

  // Extended: the auto-reconnect cookie and logon errors.
  Writer ex;
  ex.u32(3).u16(0).u32(3).u32(28).u32(28).u32(1).u32(0x42);
  for (uint8_t i = 0; i < 16; ++i) ex.u8(i);
  ex.u32(8).u32(0xFFFFFFFE).u32(5).zeros(570);
  info = share::decode_save_session_info(ex.view());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->type, share::SaveSessionInfo::Type::ExtendedInfo);
  ASSERT_TRUE(info->cookie);
  EXPECT_EQ(info->cookie->logon_id, 0x42u);
  EXPECT_EQ(info->cookie->random_bits.size(), 16u);
  EXPECT_EQ(info->errors->notification_type, 0xFFFFFFFEu);
  EXPECT_EQ(info->errors->notification_data, 5u);

  struct Bad {
    std::vector<uint8_t> body;
    const char* text;
  };
  Writer long_name;  // a user name length past its field
  long_name.u32(0).u32(4).zeros(52).u32(514).zeros(512).u32(0);
  Writer old_cookie;  // a cookie of another version
  old_cookie.u32(3).u16(0).u32(1).u32(28).u32(28).u32(2).zeros(20);
  const Bad bad[] = {
      {long_name.take(), "save session info: name too long"},
      {old_cookie.take(), "auto-reconnect cookie: unsupported form"},
      {{9, 0, 0, 0}, "save session info: unknown info type"},
      {{0x00, 0, 0, 0, 0xFF}, "save session info: truncated"},
  };
  for (const auto& b : bad) {
    auto r = share::decode_save_session_info(b.body);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.text);
  }
}
