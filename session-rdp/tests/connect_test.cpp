// The RDCleanPath exchange and the framing over a scripted byte stream.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "base/ws_dial.hpp"
#include "rdp/credssp.hpp"
#include "rdp/der.hpp"
#include "rdp/errors.hpp"
#include "rdp/ntlm.hpp"
#include "rdp/rdcleanpath.hpp"
#include "rdp/x224.hpp"
#include "session-rdp/session/connect.hpp"
#include "session-rdp/session/run.hpp"
#include "tests/support/fake_certificate.hpp"

namespace sr = tarnhollow::session_rdp;
namespace rdp = tarnhollow::rdp;
namespace rcp = tarnhollow::rdp::rdcleanpath;
namespace der = tarnhollow::rdp::der;
namespace asio = boost::asio;

namespace {

// Hands out the scripted chunks one read at a time, then the end of the stream.
class ScriptedStream final : public sr::ByteStream {
 public:
  // The written list belongs to the caller and must outlive the stream. No scripted chunk may be
  // empty, since a read of it would return zero, the same as the end of the stream.
  explicit ScriptedStream(std::deque<std::vector<uint8_t>> chunks,
                          std::vector<std::vector<uint8_t>>* written)
      : chunks_(std::move(chunks)), written_(written) {}
  // Takes from one chunk at a time and never joins two, so a test decides where the reads split. A
  // chunk larger than the buffer stays at the front with its rest: 12 bytes read through a 5-byte
  // buffer come out as 5, 5 and 2.
  asio::awaitable<tarnhollow::Result<size_t>> read(std::span<uint8_t> buf) override {
    if (chunks_.empty()) co_return size_t{0};
    auto& c = chunks_.front();
    size_t n = std::min(buf.size(), c.size());
    std::copy(c.begin(), c.begin() + long(n), buf.begin());
    c.erase(c.begin(), c.begin() + long(n));
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  // Each call becomes one entry, so a test can count the messages sent and decode them one by one.
  asio::awaitable<tarnhollow::Result<size_t>> write(std::span<const uint8_t> b) override {
    written_->emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  asio::awaitable<tarnhollow::Result<void>> flush() override {
    co_return tarnhollow::Result<void>{};
  }
  asio::awaitable<tarnhollow::Result<void>> shutdown() override {
    co_return tarnhollow::Result<void>{};
  }
  asio::awaitable<void> readable() override { co_return; }
  // The same taking as read, without a coroutine. The end has its own flag, which is set once the
  // chunks are gone: the call that returns the last bytes still leaves it false.
  tarnhollow::Result<size_t> read_now(std::span<uint8_t> buf, bool& ended) override {
    ended = chunks_.empty();
    if (ended) return size_t{0};
    auto& c = chunks_.front();
    size_t n = std::min(buf.size(), c.size());
    std::copy(c.begin(), c.begin() + long(n), buf.begin());
    c.erase(c.begin(), c.begin() + long(n));
    if (c.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  std::vector<std::vector<uint8_t>>* written_;
};

// Runs one operation to its end on its own loop and returns its value. The optional lets T do
// without a default constructor. The operation has to finish with a value, because detached
// ignores an exception and the optional would stay empty.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io(1);
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.run();
  return std::move(*out);
}

std::vector<uint8_t> confirm(uint32_t protocol) {
  rdp::x224::ConnectionConfirm c;
  c.response = rdp::x224::NegotiationResponse{0, protocol};
  return rdp::x224::encode_connection_confirm(c);
}

// The key is a small DER sequence holding one integer, and key_byte makes the certificates of a
// chain differ. unused_bits goes into the key's bit string; anything but 0 means that the key does
// not end on a whole byte.
der::Bytes certificate(uint8_t unused_bits, uint8_t key_byte) {
  const std::vector<uint8_t> key{0x30, 0x03, 0x02, 0x01, key_byte};
  return tarnhollow::testing::fake_certificate(key, unused_bits, false);
}

// A complete, acceptable answer when the chain is a good one; the error cases start from it and
// spoil one part.
rcp::Pdu response(std::vector<std::vector<uint8_t>> chain) {
  rcp::Pdu p;
  p.x224_connection_pdu = confirm(rdp::x224::PROTOCOL_HYBRID);
  p.server_cert_chain = std::move(chain);
  p.server_addr = "10.0.0.5:3389";
  return p;
}

sr::ConnectionParams params() {
  sr::ConnectionParams p;
  p.token = tarnhollow::SecretString("the-token");
  p.credential = {"alice", "", tarnhollow::SecretString("pw")};
  return p;
}

struct Outcome {
  tarnhollow::Result<tarnhollow::rdp::ConnectionResult> result;
  std::vector<std::vector<uint8_t>> written;
};

Outcome connect(std::deque<std::vector<uint8_t>> chunks) {
  // The result needs a value before the run; "not run" is replaced below.
  Outcome o{tarnhollow::fail("not run"), {}};
  // The stream writes into o.written through a pointer, so o is declared first and outlives the
  // stream.
  sr::Framed framed(std::make_unique<ScriptedStream>(std::move(chunks), &o.written));
  auto p = params();
  o.result = run(sr::connect_session(nullptr, p, framed));
  return o;
}

}  // namespace

TEST(ConnectSession, RequestNamesTheLoopbackDestinationAndTheToken) {
  // With an empty script the request still goes out, since it is written before the first read;
  // that read then meets the end of the stream.
  auto o = connect({});
  ASSERT_FALSE(o.written.empty());
  auto pdu = rcp::decode(o.written[0]);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(pdu->version, 3390);
  EXPECT_EQ(*pdu->destination, "127.0.0.1:3389");
  EXPECT_EQ(pdu->proxy_auth->view(), "the-token");
  EXPECT_FALSE(pdu->server_auth);
  EXPECT_FALSE(pdu->preconnection_blob);
  // The X.224 request travels inside the RDCleanPath one, so it is decoded in a second step.
  auto x224 = rdp::x224::decode_connection_request(*pdu->x224_connection_pdu);
  ASSERT_TRUE(x224);
  EXPECT_EQ(x224->negotiation->requested_protocols, 0x0000000Au);
  EXPECT_TRUE(x224->cookie.empty());
  // A gateway that closes instead of answering.
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().chain(), "not enough bytes");
}

TEST(ConnectSession, ResponseFormsAndTheirErrors) {
  // Starts from a blank message and encodes it after the edit, so each case holds just the fields
  // it names.
  auto pdu_with = [](auto edit) {
    rcp::Pdu p;
    edit(p);
    return rcp::encode(p);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> answer;
    std::string chain;
  };
  rcp::Pdu echoed = rcp::request("127.0.0.1:3389", tarnhollow::SecretString("t"), {1, 2});
  const Case cases[] = {
      {"http 403", pdu_with([](rcp::Pdu& p) {
         p.error = rcp::ErrorInfo{1, 403, {}, {}};
       }),
       "o gateway recusou a conexão: general error (code 1); HTTP 403 forbidden"},
      {"negotiation with x224", pdu_with([](rcp::Pdu& p) {
         // The same error code gives two texts. With an X.224 answer attached it was the target
         // that refused; without one, as in the next case, the gateway is named.
         p.error = rcp::ErrorInfo{2, {}, {}, {}};
         p.x224_connection_pdu = confirm(2);
       }),
       "o alvo recusou a negociação RDP"},
      {"negotiation without x224", pdu_with([](rcp::Pdu& p) {
         p.error = rcp::ErrorInfo{2, {}, {}, {}};
       }),
       "o gateway recusou a conexão: negotiation error (code 2)"},
      {"echoed request", rcp::encode(echoed), "resposta RDCleanPath inesperada"},
      {"destination without token", pdu_with([](rcp::Pdu& p) {
         // The destination is a field of the request, so the decoder goes on to demand the token
         // before the session looks at the message.
         p.destination = "127.0.0.1:3389";
         p.x224_connection_pdu = std::vector<uint8_t>{1};
       }),
       "RDCleanPath is missing proxy_auth field"},
      {"no chain", pdu_with([](rcp::Pdu& p) {
         p = response({});
         // Here the chain field is absent, while the next case sends it present but empty; the two
         // must give different errors.
         p.server_cert_chain.reset();
       }),
       "RDCleanPath is missing server_cert_chain field"},
      {"empty chain", rcp::encode(response({})), "cadeia do alvo vazia"},
      {"unused bits", rcp::encode(response({certificate(3, 5)})),
       "chave pública do alvo desalinhada"},
      {"not DER", {0x30, 0x80, 0x00}, "detection failed: DER indefinite length not allowed"},
  };
  for (const auto& c : cases) {
    auto o = connect({c.answer});
    ASSERT_FALSE(o.result) << c.name;
    EXPECT_EQ(o.result.error().chain(), c.chain) << c.name;
  }
}

TEST(ConnectSession, BytesAfterTheResponseStartTheRdpSequence) {
  // The response split over two reads, with a TSRequest merged behind it: the client's CredSSP
  // step reads the merged bytes, which refuse the logon.
  auto answer = rcp::encode(response({certificate(0, 5), certificate(0, 6), certificate(0, 7)}));
  rdp::credssp::TsRequest refusal;
  refusal.error_code = rdp::STATUS_LOGON_FAILURE;
  auto tail = rdp::credssp::encode(refusal);
  // The first read ends after 10 bytes of the answer. The second brings its remainder with the
  // refusal right behind it, so whatever follows the answer has to stay buffered for the next
  // step. If it were dropped, CredSSP would meet the end of the stream and report a transport
  // error, not a rejected credential.
  std::vector<uint8_t> second(answer.begin() + 10, answer.end());
  second.insert(second.end(), tail.begin(), tail.end());
  auto o = connect({std::vector<uint8_t>(answer.begin(), answer.begin() + 10), second});
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(rdp::is_rejected_credential(o.result.error())) << o.result.error().chain();
  // The RDCleanPath request, then the NTLM negotiate.
  ASSERT_EQ(o.written.size(), 2u);
  auto ts = rdp::credssp::decode_ts_request(o.written[1]);
  ASSERT_TRUE(ts);
  // at(0) throws when there is no token, which fails the test instead of reading past the list.
  EXPECT_TRUE(rdp::ntlm::decode_negotiate(ts->nego_tokens.at(0)));
}

TEST(ConnectSession, ServerClosingDuringCredsspIsATransportError) {
  // The answer is good but the script ends with it, so the first CredSSP read finds the stream
  // closed.
  auto o = connect({rcp::encode(response({certificate(0, 5)}))});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().chain(), "read frame by hint: not enough bytes");
  // A lost connection must not pass for a wrong password, unlike the refusal in the test before.
  EXPECT_FALSE(rdp::is_rejected_credential(o.result.error()));
}

TEST(ConnectSession, NoKdcClientNeverConnects) {
  auto r = sr::NoKdcClient{}.send(std::vector<uint8_t>{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sem KDC (só NTLM)");
  // The port is cut off and the host alone remains.
  EXPECT_EQ(sr::server_name_of("127.0.0.1:3389"), "127.0.0.1");
}

// What the person reads after "falha na conexão: ": the stack's steps and the transport's
// texts become the session's words; the session's own texts pass as they are.
TEST(ConnectSession, FailuresInTheSessionsWords) {
  using rdp::ConnectionError, rdp::ConnectionErrorKind;
  // Used twice: as the cause under a connection step it means a loss during the logon, and on its
  // own a loss before it.
  const auto eof = rdp::io_error(rdp::IoErrorKind::UnexpectedEof, "not enough bytes");
  // Builds the error of a server that ended CredSSP with the given status. A status with its own
  // words gets them, another is shown in hexadecimal, as 0xC0000099, and 0 leaves just the general
  // sentence.
  auto credssp = [](uint32_t status) {
    return rdp::connection_error(ConnectionError{ConnectionErrorKind::Credssp, status},
                                 "CredSSP: the server ended the authentication");
  };
  const struct {
    tarnhollow::Error error;
    std::string words;
  } cases[] = {
      {rdp::connection_error(ConnectionError{ConnectionErrorKind::Io}, "read frame by hint", eof),
       "a conexão com o servidor caiu durante o logon"},
      {rdp::connection_error(ConnectionError{ConnectionErrorKind::Io}, "write all",
                             tarnhollow::Error("Broken pipe")),
       "a conexão com o servidor caiu durante o logon"},
      {credssp(0xC0000234), "a conta está bloqueada no servidor"},
      {credssp(0xC0000071), "a senha da conta expirou"},
      {credssp(0xC0000099), "o servidor recusou a autenticação (código 0xC0000099)"},
      {credssp(0), "a autenticação com o servidor falhou"},
      {rdp::connection_error(ConnectionError{ConnectionErrorKind::Negotiation}, "HYBRID required"),
       "o alvo recusou a negociação RDP"},
      {rdp::connection_error(ConnectionError{ConnectionErrorKind::General}, "sem KDC (só NTLM)"),
       "o servidor não concluiu o logon"},
      {eof, "a conexão caiu antes do logon"},
      {rdp::pdu_error("RDCleanPath is missing server_cert_chain field"),
       "a resposta recebida não segue o protocolo RDP"},
      {tarnhollow::Error("o gateway recusou a conexão: general error (code 1)"),
       "o gateway recusou a conexão: general error (code 1)"},
      {tarnhollow::Error("o alvo não concluiu o logon em 30 s"),
       "o alvo não concluiu o logon em 30 s"},
  };
  // The last two cases are plain errors without a kind, and so they pass through unchanged.
  for (const auto& c : cases)
    EXPECT_EQ(sr::connection_failure_words(c.error), c.words) << c.error.chain();
}

// The same for the opening of the gateway: the socket's, the TLS library's and the WebSocket's
// texts become the session's words, with the gateway's HTTP answer kept.
TEST(ConnectSession, GatewayFailuresInTheSessionsWords) {
  namespace ws = tarnhollow::ws;
  // The stage is attached to the error as a value, so the words can follow from it and not from
  // the library's text. Two stages need more than that: a TLS failure is told apart by whether the
  // certificate check failed, and an upgrade failure keeps the HTTP status when there is one. In
  // both, context() puts an outer text around the inner one, and the status has to be found
  // beneath it.
  auto dial = [](ws::DialStage stage, std::string text) {
    return tarnhollow::Error::of(ws::DialFailure{stage}, std::move(text));
  };
  const struct {
    tarnhollow::Error error;
    std::string words;
  } cases[] = {
      {dial(ws::DialStage::Connect, "Connection refused"), "o gateway não aceitou a conexão"},
      {dial(ws::DialStage::Resolve, "Host not found (authoritative)"),
       "o nome do gateway não foi encontrado"},
      {dial(ws::DialStage::TlsHandshake, "unable to get local issuer certificate")
           .context("certificate verify failed (SSL routines)"),
       "o certificado do gateway não foi aceito"},
      {dial(ws::DialStage::TlsHandshake, "stream truncated"),
       "a conexão segura com o gateway falhou"},
      {dial(ws::DialStage::Upgrade, "HTTP 403 Forbidden")
           .context("The WebSocket handshake was declined by the remote peer"),
       "o gateway recusou a conexão (HTTP 403 Forbidden)"},
      {dial(ws::DialStage::Upgrade, "end of stream"), "o gateway recusou a conexão"},
      {tarnhollow::Error("o gateway não respondeu em 10 s"), "o gateway não respondeu em 10 s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sr::gateway_failure_words(c.error), c.words) << c.error.chain();
}

TEST(Framed, PdusAreSplitOffAndTheRestKept) {
  std::vector<std::vector<uint8_t>> written;
  // 100 bytes of data become a 107-byte PDU: 4 bytes of TPKT header, 3 of X.224 header, then the
  // data.
  auto a = rdp::x224::encode_data(std::vector<uint8_t>(100, 1));
  // The second byte is the length of the whole PDU, header included: 4. The first byte is not
  // 0x03, with which a TPKT header starts, and so this is read as fast-path.
  std::vector<uint8_t> fast{0x00, 0x04, 0xAA, 0xBB};
  std::vector<uint8_t> joined = a;
  joined.insert(joined.end(), fast.begin(), fast.end());
  joined.push_back(0x03);  // start of a PDU that never completes
  // The cut after 3 bytes falls inside the TPKT length, which fills bytes 2 and 3 (0x00 0x6B for
  // 107). The first read is therefore too short even to tell the size, and the reader has to wait
  // for more.
  sr::Framed f(std::make_unique<ScriptedStream>(
      std::deque<std::vector<uint8_t>>{std::vector<uint8_t>(joined.begin(), joined.begin() + 3),
                                       std::vector<uint8_t>(joined.begin() + 3, joined.end())},
      &written));
  auto p1 = run(f.read_pdu());
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->kind, rdp::x224::PduKind::X224);
  EXPECT_EQ(p1->bytes, a);
  // These bytes arrived in the same chunk as the end of the first PDU, so they must have been kept
  // and not returned with it.
  auto p2 = run(f.read_pdu());
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->kind, rdp::x224::PduKind::FastPath);
  EXPECT_EQ(p2->bytes, fast);
  // The lone 0x03 is left over and the stream ends, so an unfinished PDU gives an error and not a
  // short result.
  auto p3 = run(f.read_pdu());
  ASSERT_FALSE(p3);
  EXPECT_EQ(p3.error().message(), "not enough bytes");
}
