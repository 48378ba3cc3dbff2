// Test driver of the connection steps: opens the gateway WebSocket, runs the RDCleanPath
// exchange and network-level authentication, and reports where it ended.
//
//   tarnhollow-nla-probe --gateway URL --user NAME [--domain NAME] [--destination HOST:PORT]
//
// The destination asked of the gateway defaults to the product's "127.0.0.1:3389"; its host is
// the server name of the authentication.
// The connection token and the password are read from standard input, one per line, so that
// they never appear on a command line. Output lines: "outcome: accepted|rejected|failed",
// "stage: gateway|connection|done" and, on failure, "message: ...". Exit codes: 0 accepted,
// 3 rejected credential, 1 other failure, 2 usage error.
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/secret.hpp"
#include "rdp/errors.hpp"
#include "session-rdp/src/session/connect.hpp"
#include "session-rdp/src/session/gateway.hpp"

namespace th = tarnhollow;
namespace sr = tarnhollow::session_rdp;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto GATEWAY_LIMIT = std::chrono::seconds(10);
constexpr auto LOGON_LIMIT = std::chrono::seconds(30);

struct Report {
  std::string outcome = "failed";
  std::string stage = "gateway";
  std::string message;
  int code = 1;
};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> run(std::string gateway, std::string destination,
                          sr::ConnectionParams& params, Report& report) {
  auto opened = co_await (sr::open_gateway_websocket(gateway) || sleep_for(GATEWAY_LIMIT));
  if (opened.index() == 1) {
    report.message =
        "não foi possível abrir a conexão com o gateway: o gateway não respondeu em 10 s";
    co_return;
  }
  auto& transport = std::get<0>(opened);
  if (!transport) {
    report.message = "não foi possível abrir a conexão com o gateway: " + transport.error().chain();
    co_return;
  }
  report.stage = "connection";
  auto connected =
      co_await (sr::connect_session(params, *transport, destination) || sleep_for(LOGON_LIMIT));
  params.credential.password.clear();
  if (connected.index() == 1) {
    report.message = "falha na conexão: o alvo não concluiu o logon em 30 s";
  } else if (auto& r = std::get<0>(connected); !r) {
    if (th::rdp::is_rejected_credential(r.error())) {
      report.outcome = "rejected";
      report.code = 3;
    }
    report.message = "falha na conexão: " + r.error().chain();
  } else {
    report.outcome = "accepted";
    report.stage = "done";
    report.code = 0;
  }
  (void)co_await transport->shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string gateway, user, domain, destination = sr::RDCLEANPATH_DESTINATION;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--gateway")
      gateway = value();
    else if (a == "--user")
      user = value();
    else if (a == "--domain")
      domain = value();
    else if (a == "--destination")
      destination = value();
    else {
      std::cerr << "uso: tarnhollow-nla-probe --gateway URL --user NOME [--domain NOME] "
                   "[--destination HOST:PORTA]\n";
      return 2;
    }
  }
  if (gateway.empty() || user.empty()) {
    std::cerr << "uso: tarnhollow-nla-probe --gateway URL --user NOME [--domain NOME] "
                 "[--destination HOST:PORTA]\n";
    return 2;
  }
  sr::ConnectionParams params;
  {
    std::string token, password;
    std::getline(std::cin, token);
    std::getline(std::cin, password);
    params.token = th::SecretString::adopt(std::move(token));
    params.credential = {user, domain, th::SecretString::adopt(std::move(password))};
  }

  Report report;
  asio::io_context io(1);
  asio::co_spawn(io, run(gateway, destination, params, report), asio::detached);
  io.run();
  std::cout << "outcome: " << report.outcome << "\nstage: " << report.stage << "\n";
  if (!report.message.empty()) std::cout << "message: " << report.message << "\n";
  return report.code;
}
