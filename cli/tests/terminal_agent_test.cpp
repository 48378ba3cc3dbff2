// The frame layer against the device agent test peer over a real WebSocket: the peer derives
// its keys and seals its frames with its own code, and misbehaves on request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "cli/terminal/protocol.hpp"
#include "cli/tests/agent_peer.hpp"
#include "cli/tests/terminal_test_util.hpp"

extern char** environ;

namespace th = tarnhollow;
namespace term = tarnhollow::terminal;
namespace beast = boost::beast;
namespace asio = boost::asio;
using term::FrameType;
using term::TerminalEvent;
using namespace std::chrono_literals;
using terminal_test::AgentPeer;
using terminal_test::bytes;
using terminal_test::text;

namespace {

// A minimal plain WebSocket client with bounded reads.
class Ws {
 public:
  // The order matters: Session::hello puts the number of the kind into its error text, and one
  // test expects "mensagem 2" for Closed.
  enum class Kind { Binary, Text, Closed, Timeout, Error };
  struct Message {
    Kind kind;
    std::vector<uint8_t> data;
  };

  bool connect(uint16_t port) {
    boost::system::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws_).socket().connect(ep, ec);
    if (ec) return false;
    // The decorator changes the upgrade request while the handshake builds it, so it has to be set
    // before the handshake.
    ws_.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
      r.set(beast::http::field::origin, "tarnhollow-desktop://app");
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
    // Stays in force for later writes, so the token is sent as a binary message like the frames.
    ws_.binary(true);
    return !ec;
  }

  bool send(std::span<const uint8_t> data) {
    boost::system::error_code ec;
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Beast's blocking read has no time limit here, so the read is started asynchronously and the
  // context is run for at most the given time. An empty result afterwards means that the time ran
  // out.
  Message read(std::chrono::milliseconds within = 10s) {
    beast::flat_buffer buffer;
    std::optional<boost::system::error_code> result;
    ws_.async_read(buffer, [&](boost::system::error_code ec, size_t) { result = ec; });
    // A context that ran out of work in an earlier read stays stopped. Without the restart,
    // run_for would return at once and the read would look like a timeout.
    ioc_.restart();
    ioc_.run_for(within);
    if (!result) {
      // Closing cancels the pending read, and the run below lets its handler finish while the
      // buffer and result it refers to still exist. The connection cannot be used after a timeout.
      beast::get_lowest_layer(ws_).close();
      ioc_.restart();
      ioc_.run();
      return {Kind::Timeout, {}};
    }
    // Only an orderly WebSocket close counts as Closed; a connection that simply breaks is an
    // Error.
    if (*result == beast::websocket::error::closed) return {Kind::Closed, {}};
    if (*result) return {Kind::Error, {}};
    auto d = buffer.data();
    std::vector<uint8_t> data(static_cast<const uint8_t*>(d.data()),
                              static_cast<const uint8_t*>(d.data()) + d.size());
    return {ws_.got_text() ? Kind::Text : Kind::Binary, std::move(data)};
  }

 private:
  asio::io_context ioc_;
  beast::websocket::stream<beast::tcp_stream> ws_{ioc_};
};

// One client connection to the peer, driven step by step by a test.
class Session {
 public:
  // Keeps a reference, so the peer has to outlive the session.
  explicit Session(AgentPeer& peer) : peer_(peer) {}

  // Connects, sends the token and HELLO; true once the codec is ready.
  bool open() {
    auto key = term::new_ephemeral_key();
    auto agent = term::decode_agent_public_key(peer_.public_key());
    // The identifier inside this made-up grant goes into the derivation of the frame keys. The
    // same grant is sent in HELLO, which lets the peer arrive at the same keys.
    std::string grant = "eyJhbGciOiJub25lIn0." + th::base64::encode_url(R"({"jti":"t-1"})") + ".x";
    auto jti = term::check_grant_jwt(grant);
    if (!key || !agent || !jti) return false;
    auto shared = term::agent_shared_secret(*key, *agent);
    if (!shared) return false;
    auto keys = term::derive_frame_keys(*shared, *jti);
    if (!keys) return false;
    codec_.emplace(std::move(*keys));
    auto hello = term::encode_plain_frame(term::hello_json(grant, key->point_base64()));
    // Wiped only now, because both the shared secret and the public point inside HELLO are taken
    // from this key.
    key->wipe();
    // The chain stops at the first failure and fixes the order on the wire: the connection, the
    // token as the first message, then HELLO.
    return hello && ws_.connect(peer_.port()) && ws_.send(bytes("token-1")) && ws_.send(*hello);
  }

  // Reads until the HELLO answer is judged.
  th::Status hello() {
    // One answer can be spread over several messages, so reading goes on until the codec says it
    // is complete. A refusal by the peer comes back as the codec's error.
    while (true) {
      auto m = ws_.read();
      if (m.kind != Ws::Kind::Binary) return th::fail("mensagem " + std::to_string(int(m.kind)));
      TH_TRY(bool done, codec_->receive_hello(m.data));
      if (done) return {};
    }
  }

  // Sealing uses up a frame counter even if the frame is not sent. Tests use this to leave a gap
  // or to alter a frame first.
  th::Result<term::FrameBytes> seal(FrameType type, std::string_view payload) {
    return codec_->seal(type, bytes(payload));
  }

  bool send(FrameType type, std::string_view payload) {
    auto f = codec_->seal(type, bytes(payload));
    return f && ws_.send(*f);
  }

  // The codec cuts the data into frames and hands over each one to be sent; a failed send is
  // passed back to it as an error.
  bool send_data(std::span<const uint8_t> data) {
    return static_cast<bool>(
        codec_->seal_data_frames(data, [&](term::FrameBytes&& f) -> th::Status {
          if (!ws_.send(f)) return th::fail("enviar frame");
          return {};
        }));
  }

  // The next event; Pongs go out as the codec asks. Closed and text surface as such.
  th::Result<TerminalEvent> event() {
    while (true) {
      // Frames already received come first, because one message can carry several. The socket is
      // read only when no complete frame is waiting.
      if (codec_->has_queued()) {
        TH_TRY(term::Incoming in, codec_->next());
        // The reply goes out before the event is handed over, so a caller that stops after this
        // event has still answered the peer.
        if (!in.reply.empty() && !ws_.send(in.reply)) return th::fail("enviar Pong");
        if (in.event) return std::move(*in.event);
        // A frame such as a Ping can ask for a reply without giving an event; the caller does not
        // see it.
        continue;
      }
      auto m = ws_.read();
      if (m.kind == Ws::Kind::Text) return th::fail("terminal: frame de texto inesperado");
      if (m.kind != Ws::Kind::Binary) {
        TerminalEvent closed;
        // A broken connection is reported as Closed too; only a timeout becomes NoFrame.
        closed.kind = m.kind == Ws::Kind::Timeout ? TerminalEvent::Kind::NoFrame
                                                  : TerminalEvent::Kind::Closed;
        return closed;
      }
      // A message may hold just part of a frame. Nothing is queued then, and the loop reads on.
      TH_TRY_VOID(codec_->receive(m.data));
    }
  }

  Ws& ws() { return ws_; }

 private:
  AgentPeer& peer_;
  Ws ws_;
  std::optional<term::FrameCodec> codec_;
};

// A session ends in one of three ways: with a Control frame, which fills exit and code, with an
// error text, or with closed set.
struct Outcome {
  std::string out, err;
  std::optional<int64_t> exit;
  std::string code;
  int confirmations = 0;
  std::string error;  // the first failure, if the session ended with one
  bool closed = false;
};

// Runs one command: Exec, then standard input once confirmed, until Control or a failure.
Outcome run_command(Session& s, const std::string& command, std::span<const uint8_t> input) {
  Outcome o;
  term::ExecRequest req;
  // The window size is left at the defaults of the request, which the first test sees as 80 by 24
  // in the JSON.
  req.term = "xterm-256color";
  req.sealed_credential = "sc-1";
  req.command = command;
  if (!s.send(FrameType::Exec, term::exec_request_json(req))) {
    o.error = "exec";
    return o;
  }
  while (true) {
    auto e = s.event();
    if (!e) {
      o.error = e.error().chain();
      return o;
    }
    switch (e->kind) {
      case TerminalEvent::Kind::ExecConfirmed:
        // Input goes out at the first confirmation only; a repeated one is just counted, or the
        // command would get its input twice. The end of input is sent even when there is none, so
        // that a command like `cat` can finish.
        if (++o.confirmations == 1) {
          EXPECT_TRUE(s.send_data(input));
          EXPECT_TRUE(s.send(FrameType::StdinEof, ""));
        }
        break;
      case TerminalEvent::Kind::Stdout:
        o.out += text(e->bytes);
        break;
      case TerminalEvent::Kind::Stderr:
        o.err += text(e->bytes);
        break;
      case TerminalEvent::Kind::Control:
        // Both fields are copied, as a Control frame may carry an exit code, an error code or the
        // two together.
        o.exit = e->exit;
        o.code = e->code;
        return o;
      case TerminalEvent::Kind::Closed:
        o.closed = true;
        return o;
      case TerminalEvent::Kind::NoFrame:
        o.error = "sem frame";
        return o;
    }
  }
}

// Gives lines of 63 letters and a line break. The letter depends on the position in the whole
// text, index 62 being 'k' and index 64 'm', so a lost or swapped piece changes the result.
std::vector<uint8_t> input_of(size_t n) {
  std::vector<uint8_t> in(n);
  for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>('a' + i % 26);
  for (size_t i = 63; i < n; i += 64) in[i] = '\n';
  return in;
}

TEST(TerminalAgent, CommandStreamsWhateverTheFraming) {
  const auto input = input_of(100 * 1024);
  // The empty name is the run without a fault. Each name gets its own peer process and session, so
  // counters and keys start anew.
  for (std::string fault : {"", "split_frames", "merged_frames", "ping"}) {
    SCOPED_TRACE(fault);
    std::vector<std::string> args;
    if (!fault.empty()) args = {"--fault", fault};
    AgentPeer peer(args);
    ASSERT_TRUE(peer.ready()) << "agent peer did not start (npm install in tests/peers?)";
    Session s(peer);
    ASSERT_TRUE(s.open());
    auto h = s.hello();
    ASSERT_TRUE(h) << h.error().chain();
    auto o = run_command(s, "cat; echo e >&2; exit 3", input);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.confirmations, 1);
    EXPECT_EQ(o.out.size(), input.size());
    // Compared as a plain condition, so a mismatch does not print two texts of 100 KiB.
    EXPECT_TRUE(o.out == text(input));
    EXPECT_EQ(o.err, "e\n");
    EXPECT_EQ(o.exit, 3);
    EXPECT_EQ(o.code, "");
    // The agent checked our counters, the nonce direction and the authenticated type.
    auto exec = peer.event("exec");
    ASSERT_TRUE(exec);
    // Compared as text, so the order of the keys and the absence of spaces count as well.
    EXPECT_EQ(
        exec->find("raw")->as_string(),
        R"({"cols":80,"rows":24,"term":"xterm-256color","sealedCredential":"sc-1","command":"cat; echo e >&2; exit 3"})");
    auto eof = peer.event("stdin_eof");
    ASSERT_TRUE(eof);
    // Counters start at 0: Exec has 0 and the Data frames 1 to 4, which leaves 5 for the end of
    // input. Another frame size would change this number.
    EXPECT_EQ(eof->find("counter")->as_u64(), 5u);  // Exec, four Data frames of 100 KiB, then EOF
    if (fault == "ping") {
      auto pong = peer.event("pong");
      ASSERT_TRUE(pong) << "the agent's Ping was not answered";
    }
    // Waits a short while for an error that must not come.
    EXPECT_FALSE(peer.event("error", 200ms));
  }
}

TEST(TerminalAgent, FaultsEndTheSessionWithTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    // A row that sets this ends at the HELLO step, so its other expectations are not looked at.
    std::string hello_error;  // failure of the HELLO step, if that is where it ends
    std::string error;        // failure during the session
    int confirmations = 1;
  };
  // The first four rows spoil the session before the command is confirmed, hence their 0. The
  // counter row shows that the first frame from the agent must carry 0. An altered type fails when
  // the frame is opened, because the type is authenticated with the content.
  const std::vector<Case> cases = {
      {{"--fault", "counter_gap"}, "", "terminal: contador fora de ordem (1, esperado 0)", 0},
      {{"--fault", "altered_type"}, "", "abrir frame: aead::Error", 0},
      {{"--fault", "oversized_length"}, "", "terminal: frame acima do teto", 0},
      {{"--fault", "text_message"}, "", "terminal: frame de texto inesperado", 0},
      {{"--fault", "hello_err"}, "HELLO_ERR: DENIED", ""},
      {{"--fault", "close_before_hello"}, "mensagem 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    AgentPeer peer(c.args);
    ASSERT_TRUE(peer.ready());
    Session s(peer);
    ASSERT_TRUE(s.open());
    auto h = s.hello();
    if (!c.hello_error.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().chain(), c.hello_error);
      continue;
    }
    ASSERT_TRUE(h) << h.error().chain();
    auto o = run_command(s, "echo out", {});
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.confirmations, c.confirmations);
  }
}

TEST(TerminalAgent, ControlCodesAndRepeatedConfirmation) {
  {
    AgentPeer peer({"--fault", "double_confirm"});
    ASSERT_TRUE(peer.ready());
    Session s(peer);
    ASSERT_TRUE(s.open() && s.hello());
    auto o = run_command(s, "true", {});
    // Both confirmations reach the caller, and the command still ends normally with 0.
    EXPECT_EQ(o.confirmations, 2);
    EXPECT_EQ(o.exit, 0);
  }
  {
    // A gateway that closes right after its answer: the session sees the close.
    AgentPeer peer({"--fault", "close_after_hello"});
    ASSERT_TRUE(peer.ready());
    Session s(peer);
    ASSERT_TRUE(s.open() && s.hello());
    auto o = run_command(s, "true", {});
    EXPECT_TRUE(o.closed);
  }
  struct Case {
    std::vector<std::string> args;
    std::optional<int64_t> exit;
    std::string code;
    int confirmations;
  };
  // The last two rows answer after the confirmation, the others before it, hence the 1 and the 0.
  // An exit code of 0 can come with an error code, so success needs a look at both. An exit of 2.5
  // is not an integer and is reported as missing, not rounded.
  const std::vector<Case> cases = {
      {{"--control", R"({"code":"IDLE"})"}, std::nullopt, "IDLE", 0},
      {{"--control", R"({"code":"COMMAND_MISMATCH"})"}, std::nullopt, "COMMAND_MISMATCH", 0},
      {{"--reject-credential", "sc-1"}, std::nullopt, "LOGON_FAILED", 0},
      {{"--control", R"({"exit":0,"code":"LOGON_FAILED"})", "--control-after-confirm"},
       0,
       "LOGON_FAILED",
       1},
      {{"--control", R"({"exit":2.5})", "--control-after-confirm"}, std::nullopt, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    AgentPeer peer(c.args);
    ASSERT_TRUE(peer.ready());
    Session s(peer);
    ASSERT_TRUE(s.open() && s.hello());
    auto o = run_command(s, "echo never", {});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.exit, c.exit);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.confirmations, c.confirmations);
    EXPECT_EQ(o.out, "");
  }
}

// The peer is a real check of the client: it refuses what a faulty client would send.
TEST(TerminalAgent, PeerRefusesBadClientFrames) {
  struct Case {
    const char* name;
    std::string expected;  // part of the peer's error text
  };
  const std::vector<Case> cases = {
      {"counter gap", "counter 1, expected 0"},
      {"altered type", "aead"},
      {"first frame not Exec", "not Exec"},
  };
  term::ExecRequest req;
  req.command = "true";
  const std::string exec = term::exec_request_json(req);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPeer peer({});
    ASSERT_TRUE(peer.ready());
    Session s(peer);
    ASSERT_TRUE(s.open() && s.hello());
    std::string name = c.name;
    if (name == "counter gap") {
      ASSERT_TRUE(s.seal(FrameType::Exec, exec));  // never sent
      // The discarded frame used counter 0, so this one carries 1 while the peer has received none
      // and still expects 0.
      auto second = s.seal(FrameType::Exec, exec);
      ASSERT_TRUE(second && s.ws().send(*second));
    } else if (name == "altered type") {
      // The type in byte 4 is changed after sealing. The peer authenticates the type together with
      // the content, so opening the frame fails.
      auto f = s.seal(FrameType::Exec, exec);
      ASSERT_TRUE(f);
      (*f)[4] = static_cast<uint8_t>(FrameType::Data);
      ASSERT_TRUE(s.ws().send(*f));
    } else {
      // The frame itself is valid; it is refused because the peer accepts nothing but Exec as the
      // first one.
      ASSERT_TRUE(s.send(FrameType::Ping, ""));
    }
    auto err = peer.event("error");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("text")->as_string().find(c.expected), std::string::npos)
        << err->find("text")->as_string();
    // After reporting the error the peer ends the connection, which the client sees as a close and
    // not as a timeout.
    auto e = s.event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, TerminalEvent::Kind::Closed);
  }
}

TEST(TerminalAgent, InteractiveShellFollowsResize) {
  AgentPeer peer({});
  ASSERT_TRUE(peer.ready());
  Session s(peer);
  ASSERT_TRUE(s.open() && s.hello());
  // Without a command the request opens an interactive shell.
  term::ExecRequest req;
  req.cols = 80;
  req.rows = 24;
  req.term = "xterm-256color";
  req.sealed_credential = "sc-1";
  ASSERT_TRUE(s.send(FrameType::Exec, term::exec_request_json(req)));
  ASSERT_TRUE(s.send(FrameType::Resize, term::resize_json(100, 30)));
  // Waiting until the peer has noted the new size makes sure that `stty` runs after the change.
  auto resize = peer.event("resize");
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->find("raw")->as_string(), R"({"cols":100,"rows":30})");
  ASSERT_TRUE(s.send(FrameType::Data, "stty size; exit 4\n"));
  ASSERT_TRUE(s.send(FrameType::Ping, ""));
  std::string out;
  std::optional<int64_t> exit;
  while (true) {
    auto e = s.event();
    ASSERT_TRUE(e) << e.error().chain();
    // No confirmation is expected in an interactive session; any event other than output or
    // Control fails the test.
    ASSERT_TRUE(e->kind == TerminalEvent::Kind::Stdout || e->kind == TerminalEvent::Kind::Control)
        << static_cast<int>(e->kind);
    if (e->kind == TerminalEvent::Kind::Control) {
      exit = e->exit;
      break;
    }
    // The shell's output may arrive in pieces, so it is collected until Control ends the session.
    out += text(e->bytes);
  }
  // `stty size` prints rows before columns, so a resize to 100 columns and 30 rows shows as "30
  // 100".
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_EQ(exit, 4);
  EXPECT_TRUE(peer.event("ping"));
}

}  // namespace
