#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/loopback.hpp"
#include "tests/support/loopback_socket.hpp"

namespace platform = tarnhollow::platform;
using namespace std::chrono_literals;

namespace {

int connect_to(uint16_t port) {
  int fd = tarnhollow::testing::connect_loopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

TEST(Loopback, ReadsTheFirstLineAndTheReplyArrivesWhole) {
  auto listener = platform::LoopbackListener::bind();
  ASSERT_TRUE(listener) << listener.error().message();
  ASSERT_NE(listener->port(), 0);
  std::string reply(100000, 'r');
  std::string got;
  std::jthread client([&] {
    int fd = connect_to(listener->port());
    // Headers the server never reads must not turn the close into a reset.
    send_all(fd,
             "GET /callback?a=1 HTTP/1.1\r\nHost: x\r\n" + std::string(20000, 'h') + "\r\n\r\n");
    got = read_to_end(fd);
    close(fd);
  });
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->set_read_timeout(10s));
  auto line = conn->read_line(1 << 20);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "GET /callback?a=1 HTTP/1.1\r\n");
  conn->write_all(reply);
  conn->close_gracefully();
  client.join();
  EXPECT_EQ(got, reply);
}

TEST(Loopback, TimeOutEndOfInputAndLongLines) {
  auto listener = platform::LoopbackListener::bind();
  ASSERT_TRUE(listener);

  // Silent peer: the read fails after the time-out.
  int silent = connect_to(listener->port());
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->set_read_timeout(200ms));
  auto timed_out = conn->read_line(8192);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "tempo esgotado na leitura");
  close(silent);

  // End of input without a line feed gives what came.
  int partial = connect_to(listener->port());
  send_all(partial, "GET");
  shutdown(partial, SHUT_WR);
  conn = listener->accept();
  ASSERT_TRUE(conn);
  auto line = conn->read_line(8192);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "GET");
  close(partial);

  // The limit counts the line feed: a line of exactly the limit is read, one byte more fails
  // instead of growing without bound.
  for (size_t length : {size_t{16384}, size_t{16385}, size_t{50000}}) {
    SCOPED_TRACE(length);
    int chatty = connect_to(listener->port());
    std::jthread writer([&] { send_all(chatty, std::string(length - 1, 'x') + "\n"); });
    conn = listener->accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->set_read_timeout(30s));
    auto read = conn->read_line(16384);
    if (length == 16384) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->size(), length);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "linha longa demais");
    }
    conn->close_gracefully();
    writer.join();
    close(chatty);
  }
}

TEST(Loopback, ListenersGetDistinctPorts) {
  auto a = platform::LoopbackListener::bind();
  auto b = platform::LoopbackListener::bind();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port(), b->port());
}

// A local peer that sends one byte now and then holds neither the line reader nor the drain
// after a refusal past one overall deadline.
TEST(Loopback, TricklingPeerMeetsOneOverallDeadline) {
  auto listener = platform::LoopbackListener::bind();
  ASSERT_TRUE(listener);
  auto trickle = [](int fd) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(50ms);
    }
  };
  using clock = std::chrono::steady_clock;

  int reader_peer = connect_to(listener->port());
  std::jthread reader_trickle([&] { trickle(reader_peer); });
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->set_read_timeout(300ms));
  auto start = clock::now();
  auto line = conn->read_line(1 << 20);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().chain(), "tempo esgotado na leitura");
  EXPECT_LT(clock::now() - start, 20s);
  conn->close_gracefully();
  reader_trickle.join();
  close(reader_peer);

  int drain_peer = connect_to(listener->port());
  std::jthread drain_trickle([&] { trickle(drain_peer); });
  conn = listener->accept();
  ASSERT_TRUE(conn);
  start = clock::now();
  conn->close_gracefully();
  EXPECT_LT(clock::now() - start, 20s);
  drain_trickle.join();
  close(drain_peer);
}

// Connections that send a few bytes and then nothing are read side by side with the
// browser's: the callback comes through at once, and the reply reaches its own connection.
TEST(Loopback, SlowConnectionsDoNotHoldTheCallbackBack) {
  auto listener = platform::LoopbackListener::bind();
  ASSERT_TRUE(listener);
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(connect_to(listener->port()));
    send_all(slow.back(), "GET /cal");
  }
  int browser = connect_to(listener->port());
  send_all(browser, "GET /callback?code=c HTTP/1.1\r\nHost: x\r\n\r\n");
  auto next = std::async(std::launch::async,
                         [&] { return listener->next_line(1 << 20, std::chrono::minutes(5)); });
  const bool prompt = next.wait_for(60s) == std::future_status::ready;
  // Closing the slow ones ends a reader that waits on them in turn, so the test still ends.
  if (!prompt)
    for (int fd : slow) ::shutdown(fd, SHUT_RDWR);
  auto request = next.get();
  EXPECT_TRUE(prompt) << "the callback waited for the slow connections";
  ASSERT_TRUE(request) << request.error().chain();
  EXPECT_EQ(request->line, "GET /callback?code=c HTTP/1.1\r\n");
  request->connection.write_all("done");
  request->connection.close_gracefully();
  EXPECT_EQ(read_to_end(browser), "done");
  ::close(browser);
  for (int fd : slow) ::close(fd);
}

// Each connection has its own deadline from its acceptance: a silent one is closed when its
// time is up while the listener goes on waiting for the others.
TEST(Loopback, SilentConnectionClosedAtItsOwnDeadline) {
  auto listener = platform::LoopbackListener::bind();
  ASSERT_TRUE(listener);
  bool silent_closed = false;
  std::jthread client([&] {
    int silent = connect_to(listener->port());
    timeval bound{60, 0};
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte;
    silent_closed = ::recv(silent, &byte, 1, 0) == 0;
    ::close(silent);
    int fd = connect_to(listener->port());
    send_all(fd, "GET /callback HTTP/1.1\r\n");
    ::close(fd);
  });
  auto request = listener->next_line(1 << 20, 200ms);
  ASSERT_TRUE(request) << request.error().chain();
  EXPECT_EQ(request->line, "GET /callback HTTP/1.1\r\n");
  client.join();
  EXPECT_TRUE(silent_closed);
}
