// X.224 negotiation, RDCleanPath forms and texts, certificates and the connector's checks.
#include <gtest/gtest.h>

#include "rdp/connector.hpp"
#include "rdp/der.hpp"
#include "rdp/errors.hpp"
#include "rdp/rdcleanpath.hpp"
#include "rdp/x224.hpp"
#include "rdp/x509.hpp"
#include "tests/support/fake_certificate.hpp"

namespace rdp = tarnhollow::rdp;
namespace x224 = tarnhollow::rdp::x224;
namespace rcp = tarnhollow::rdp::rdcleanpath;
namespace der = tarnhollow::rdp::der;

// The 19 bytes (0x13) are a 4-byte TPKT header with a big-endian length, the length indicator 0x0E
// for the 14 bytes after it, six bytes of fixed X.224 header, and the 8-byte negotiation request,
// whose own length and protocols are little-endian.
TEST(X224, ConnectionRequestBytesAndRoundTrip) {
  x224::ConnectionRequest r;
  r.negotiation = x224::NegotiationRequest{0, 0x0000000A};
  auto bytes = x224::encode_connection_request(r);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0, 0, 0, 0, 0, 0x01,
                                         0x00, 0x08, 0x00, 0x0A, 0, 0, 0}));
  auto back = x224::decode_connection_request(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // The cookie is given without a line end, and must come back without one, with the negotiation
  // request still found behind it.
  r.cookie = "Cookie: mstshash=user";
  back = x224::decode_connection_request(x224::encode_connection_request(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(X224, ConnectionConfirmFormsRoundTrip) {
  // The third form stays empty: a confirm with neither response nor failure is valid on the wire,
  // and it is the connector that decides what to do with it.
  std::vector<x224::ConnectionConfirm> forms(3);
  forms[0].response = x224::NegotiationResponse{0x1F, x224::PROTOCOL_HYBRID};
  forms[1].failure = x224::NegotiationFailure{5};
  for (const auto& c : forms) {
    auto back = x224::decode_connection_confirm(x224::encode_connection_confirm(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
  auto bytes = x224::encode_connection_confirm(forms[0]);
  // Byte 3 is the low byte of the big-endian length, so the header now claims 20 bytes where 19
  // are given.
  bytes[3] += 1;  // TPKT length no longer matches
  EXPECT_FALSE(x224::decode_connection_confirm(bytes));
  // A well-formed request is not a confirm: the type code differs.
  EXPECT_FALSE(x224::decode_connection_confirm(x224::encode_connection_request({})));

  // The length indicator counts the bytes after itself: one more or one less is refused.
  const auto good = x224::encode_connection_confirm(forms[0]);
  // With 19 bytes in all, 15 follow the TPKT header; the indicator is 14 because it does not count
  // itself.
  ASSERT_EQ(size_t{good[4]} + 1, good.size() - 4);
  for (int delta : {-1, 1}) {
    auto changed = good;
    // The TPKT length stays right, so it is the indicator's own check that must refuse, which the
    // message text confirms.
    changed[4] = static_cast<uint8_t>(changed[4] + delta);
    auto r = x224::decode_connection_confirm(changed);
    ASSERT_FALSE(r) << delta;
    EXPECT_EQ(r.error().message(), "X.224 length indicator does not match the PDU") << delta;
  }
}

TEST(X224, DataLengthIndicatorIsTwo) {
  const auto good = x224::encode_data(std::vector<uint8_t>{1, 2, 3});
  ASSERT_EQ(good[4], 2);
  // A data header has exactly two bytes after the indicator. 1 and 3 are its neighbours, and 6
  // runs past the end, as only five bytes follow in this 10-byte PDU.
  for (uint8_t li : {1, 3, 6}) {
    auto changed = good;
    changed[4] = li;
    auto r = x224::decode_data(changed);
    ASSERT_FALSE(r) << int{li};
    EXPECT_EQ(r.error().message(), "X.224 data header malformed") << int{li};
  }
}

TEST(X224, DataAndPduDetection) {
  auto data = x224::encode_data(std::vector<uint8_t>{1, 2, 3});
  auto payload = x224::decode_data(data);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), 3u);
  // Detection has three outcomes: an error for bytes that can start no PDU, an empty optional when
  // more bytes are needed, and the kind and length. Hence the double test before the value is
  // used.
  auto info = x224::detect_pdu(data);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->kind, x224::PduKind::X224);
  EXPECT_EQ((*info)->length, data.size());
  // Three bytes end before the TPKT length is complete, which is a reason to wait, not an error.
  auto partial = x224::detect_pdu(std::span(data).first(3));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->has_value());
  // The high bit of the second byte marks a two-byte length: (0x81 & 0x7F) << 8 | 0x02 = 0x102, or
  // 258.
  auto fast = x224::detect_pdu(std::vector<uint8_t>{0x00, 0x81, 0x02});
  ASSERT_TRUE(fast && *fast);
  EXPECT_EQ((*fast)->kind, x224::PduKind::FastPath);
  EXPECT_EQ((*fast)->length, 0x102u);
  // Without the high bit one byte holds the length. It is known before the body has arrived: 5 is
  // reported from two bytes.
  auto short_fast = x224::detect_pdu(std::vector<uint8_t>{0x00, 0x05});
  ASSERT_TRUE(short_fast && *short_fast);
  EXPECT_EQ((*short_fast)->length, 5u);
  // A length of 2 is smaller than the 4-byte header that carries it, so no further input could
  // make it valid.
  EXPECT_FALSE(x224::detect_pdu(std::vector<uint8_t>{0x03, 0x00, 0x00, 0x02}));
  EXPECT_FALSE(x224::detect_pdu(std::vector<uint8_t>{0x01}));
}

TEST(RdCleanPath, RequestAndResponseRoundTrip) {
  auto req = rcp::request("127.0.0.1:3389", tarnhollow::SecretString("tok"),
                          x224::encode_connection_request({}));
  auto bytes = rcp::encode(req);
  // As with detect_pdu, the result wraps an optional, so the length takes two dereferences.
  auto len = rcp::detect_length(bytes);
  ASSERT_TRUE(len && *len);
  EXPECT_EQ(**len, bytes.size());
  auto back = rcp::decode(bytes);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, req);
  auto form = rcp::classify(*back);
  ASSERT_TRUE(form);
  ASSERT_TRUE(std::holds_alternative<rcp::Request>(*form));
  EXPECT_EQ(std::get<rcp::Request>(*form).proxy_auth.view(), "tok");

  // No single form uses all these fields together; the codec carries whatever is set, and only
  // classify looks at the combination.
  rcp::Pdu full;
  full.error = rcp::ErrorInfo{1, 403, 10061, 40};
  full.destination = "d";
  full.proxy_auth = tarnhollow::SecretString("t");
  full.server_auth = "s";
  full.preconnection_blob = "blob";
  full.x224_connection_pdu = std::vector<uint8_t>{1, 2};
  // The empty certificate in the middle must keep its place and not be dropped or merged with a
  // neighbour.
  full.server_cert_chain = std::vector<std::vector<uint8_t>>{{1}, {}, {2, 3}};
  full.server_addr = "127.0.0.1:3389";
  back = rcp::decode(rcp::encode(full));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, full);
}

TEST(RdCleanPath, FormsAndMissingFields) {
  // The PDU is taken by value, so each case can hand over its own and then go on changing it.
  auto form_of = [](rcp::Pdu p) { return rcp::classify(std::move(p)); };
  rcp::Pdu resp;
  resp.x224_connection_pdu = std::vector<uint8_t>{1};
  // An empty chain that is present counts as present; only a missing one is an error, as no_chain
  // shows.
  resp.server_cert_chain = std::vector<std::vector<uint8_t>>{};
  resp.server_addr = "a";
  auto f = form_of(resp);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::holds_alternative<rcp::Response>(*f));

  // The server address is not needed: a response without it is still a response.
  rcp::Pdu no_addr = resp;
  no_addr.server_addr.reset();
  f = form_of(no_addr);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::holds_alternative<rcp::Response>(*f));

  rcp::Pdu no_chain = resp;
  no_chain.server_cert_chain.reset();
  EXPECT_EQ(form_of(no_chain).error().message(), "RDCleanPath is missing server_cert_chain field");

  rcp::Pdu no_token;
  // The destination marks this as a request, so the missing token is reported rather than a field
  // of a response.
  no_token.destination = "127.0.0.1:3389";
  no_token.x224_connection_pdu = std::vector<uint8_t>{1};
  EXPECT_EQ(form_of(no_token).error().message(), "RDCleanPath is missing proxy_auth field");
  // With nothing to tell the form by, the PDU is treated as an error report that lacks its error.
  EXPECT_EQ(form_of(rcp::Pdu{}).error().message(), "RDCleanPath is missing error field");

  rcp::Pdu nego;
  // The error code is the same in both halves; the X.224 PDU sent along makes it a negotiation
  // error, and without it the plain error remains.
  nego.error = rcp::ErrorInfo{2, {}, {}, {}};
  nego.x224_connection_pdu = std::vector<uint8_t>{9};
  f = form_of(nego);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::holds_alternative<rcp::NegotiationError>(*f));
  nego.x224_connection_pdu.reset();
  f = form_of(nego);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::holds_alternative<rcp::ErrorInfo>(*f));
}

TEST(RdCleanPath, ErrorDescriptions) {
  struct Case {
    rcp::ErrorInfo e;
    const char* text;
  };
  // The fields are the error code, HTTP status, WSA error and TLS alert. Parts that are not set
  // leave no text or separator behind, and an unknown number is still printed beside its
  // placeholder text.
  const Case cases[] = {
      {{1, 403, {}, {}}, "general error (code 1); HTTP 403 forbidden"},
      {{2, {}, {}, {}}, "negotiation error (code 2)"},
      {{103, 599, 10061, 48},
       "unknown error (code 103); HTTP 599 unknown HTTP status; WSA 10061 connection refused; "
       "TLS alert 48 unknown CA"},
      {{1, 505, 11004, 250},
       "general error (code 1); HTTP 505 HTTP version not supported; WSA 11004 valid name, no "
       "data record of requested type; TLS alert 250 unknown TLS alert"},
      {{1, {}, 1, 116},
       "general error (code 1); WSA 1 unknown WSA error; TLS alert 116 certificate required"},
  };
  for (const auto& c : cases) EXPECT_EQ(rcp::describe(c.e), c.text);
}

TEST(RdCleanPath, MalformedInputFails) {
  auto bytes = rcp::encode(rcp::request("d", tarnhollow::SecretString("t"), {1}));
  EXPECT_FALSE(rcp::decode(std::span(bytes).first(bytes.size() - 1)));
  auto extra = bytes;
  // Input must end with the outer sequence, so a single trailing byte is refused too.
  extra.push_back(0);
  EXPECT_FALSE(rcp::decode(extra));
  // Fields out of order are refused.
  der::Bytes body;
  der::append_tlv(body, der::context(0), der::integer(3390));
  // Field 6 before field 2: each is well formed by itself, but tags have to ascend.
  der::append_tlv(body, der::context(6), der::octet_string(std::vector<uint8_t>{1}));
  der::append_tlv(body, der::context(2), der::utf8_string("d"));
  EXPECT_FALSE(rcp::decode(der::tlv(der::SEQUENCE, body)));
  // An error code outside 16 bits.
  der::Bytes err, body2;
  // 70000 exceeds 65535; cut to 16 bits it would pass as 4464, a different code.
  der::append_tlv(err, der::context(0), der::integer(70000));
  der::append_tlv(body2, der::context(0), der::integer(3390));
  der::append_tlv(body2, der::context(1), der::tlv(der::SEQUENCE, err));
  EXPECT_FALSE(rcp::decode(der::tlv(der::SEQUENCE, body2)));
}

namespace {
der::Bytes fake_certificate(std::span<const uint8_t> key, uint8_t unused_bits) {
  return tarnhollow::testing::fake_certificate(key, unused_bits, true);
}
}  // namespace

TEST(X509, SubjectPublicKeyAndUnusedBits) {
  // The key is itself a small DER sequence holding the integer 5, but it comes back as the raw
  // content of the bit string, not parsed further.
  std::vector<uint8_t> key{0x30, 0x03, 0x02, 0x01, 0x05};
  auto k = rdp::x509::subject_public_key(fake_certificate(key, 0));
  ASSERT_TRUE(k) << k.error().chain();
  EXPECT_EQ(k->bytes, key);
  EXPECT_EQ(k->unused_bits, 0);
  // A DER bit string begins with the count of unused bits in its last byte; that count is returned
  // beside the key, not as part of its bytes.
  k = rdp::x509::subject_public_key(fake_certificate(key, 3));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->unused_bits, 3);
  auto cert = fake_certificate(key, 0);
  EXPECT_FALSE(rdp::x509::subject_public_key(std::span(cert).first(cert.size() - 2)));
  // An empty octet string, where a certificate has to be a sequence.
  EXPECT_FALSE(rdp::x509::subject_public_key(std::vector<uint8_t>{0x04, 0x00}));
}

TEST(Connector, NegotiationOutcomes) {
  // Each outcome needs a new connector, and the request has to go out before a confirm is
  // accepted. EXPECT is used because gtest's ASSERT macros work only in functions returning void.
  // The state is returned with the result, as the connector ends with the call.
  auto confirm = [](x224::ConnectionConfirm c) {
    rdp::ClientConnector conn({});
    EXPECT_TRUE(conn.connection_request());
    auto r = conn.connection_confirm(x224::encode_connection_confirm(c));
    return std::make_pair(std::move(r), conn.state());
  };
  x224::ConnectionConfirm ok;
  ok.response = x224::NegotiationResponse{0, x224::PROTOCOL_HYBRID};
  auto [r1, s1] = confirm(ok);
  EXPECT_TRUE(r1);
  EXPECT_EQ(s1, rdp::ClientConnector::State::SecurityUpgrade);

  x224::ConnectionConfirm ssl;
  // TLS alone gives no CredSSP, so the connector refuses it even though the server's answer is
  // well formed.
  ssl.response = x224::NegotiationResponse{0, x224::PROTOCOL_SSL};
  auto [r2, s2] = confirm(ssl);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind<rdp::ConnectionError>()->kind, rdp::ConnectionErrorKind::Negotiation);

  x224::ConnectionConfirm refused;
  refused.failure = x224::NegotiationFailure{2};
  auto [r3, s3] = confirm(refused);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(),
            "the server refused the negotiation: SSL not allowed by server (code 2)");
  // A confirm without a negotiation part selects no protocol and is refused as well.
  auto [r4, s4] = confirm({});
  EXPECT_FALSE(r4);
}

TEST(Connector, EarlyAuthorizationOfHybridEx) {
  rdp::ClientConnector conn({});
  ASSERT_TRUE(conn.connection_request());
  x224::ConnectionConfirm c;
  c.response = x224::NegotiationResponse{0, x224::PROTOCOL_HYBRID_EX};
  ASSERT_TRUE(conn.connection_confirm(x224::encode_connection_confirm(c)));
  // A call out of order fails without changing the state: the same call succeeds once the upgrade
  // is marked.
  EXPECT_FALSE(conn.mark_credssp_done());  // upgrade first
  ASSERT_TRUE(conn.mark_security_upgrade_done());
  ASSERT_TRUE(conn.mark_credssp_done());
  // HYBRID_EX adds this step after CredSSP: the server sends a 4-byte little-endian result before
  // the connection goes on.
  EXPECT_EQ(conn.state(), rdp::ClientConnector::State::EarlyAuthorization);
  auto denied = conn.early_authorization(std::vector<uint8_t>{5, 0, 0, 0});
  ASSERT_FALSE(denied);
  // A denial at this stage counts as a rejected credential, like a failed logon.
  EXPECT_TRUE(rdp::is_rejected_credential(denied.error()));
}

TEST(Errors, RejectedCredentialClassification) {
  using rdp::ConnectionError, rdp::ConnectionErrorKind;
  auto cause = tarnhollow::Error("inner");
  EXPECT_TRUE(rdp::is_rejected_credential(rdp::connection_error(
      ConnectionError{ConnectionErrorKind::Credssp, 0xC000006D}, "CredSSP", cause)));
  EXPECT_TRUE(rdp::is_rejected_credential(rdp::connection_error(
      ConnectionError{ConnectionErrorKind::Credssp, 0xC000006A}, "CredSSP", cause)));
  // The kind alone does not decide: this is a Credssp error like the two above, and only its
  // status differs.
  EXPECT_FALSE(rdp::is_rejected_credential(rdp::connection_error(
      ConnectionError{ConnectionErrorKind::Credssp, 0xC0000064}, "CredSSP", cause)));
  EXPECT_FALSE(rdp::is_rejected_credential(rdp::connection_error(
      ConnectionError{ConnectionErrorKind::Io}, "read frame by hint", cause)));
  // Each context goes in front of what it wraps, so the chain reads from the outermost text to the
  // first cause.
  auto e = rdp::connection_error(ConnectionError{ConnectionErrorKind::Credssp, 1}, "CredSSP",
                                 tarnhollow::Error("b").context("a"));
  EXPECT_EQ(e.chain(), "CredSSP: a: b");
  // AccessDenied is enough by itself, with neither a status nor a cause.
  EXPECT_TRUE(rdp::is_rejected_credential(
      rdp::connection_error(ConnectionError{ConnectionErrorKind::AccessDenied}, "access denied")));
}
