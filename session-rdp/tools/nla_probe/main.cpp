// Test driver of the connection steps: opens the gateway WebSocket, runs the RDCleanPath
// exchange, network-level authentication and the rest of the connection sequence, and
// reports where it ended. With --frame it then runs the active stage until every pixel of the
// desktop has been drawn and writes the frame as a binary PPM.
//
//   tarnhollow-nla-probe --gateway URL --user NAME [--domain NAME] [--destination HOST:PORT]
//                        [--frame FILE]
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

#include <fstream>
#include <vector>

#include "base/secret.hpp"
#include "rdp/active.hpp"
#include "rdp/errors.hpp"
#include "rdp/image.hpp"
#include "session-rdp/session/connect.hpp"
#include "session-rdp/session/gateway.hpp"
#include "session-rdp/tools/probe.hpp"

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

// Runs the active stage until every pixel has been drawn at least once.
asio::awaitable<th::Result<void>> draw_whole_frame(sr::Framed& transport,
                                                   const th::rdp::ConnectionResult& connection,
                                                   const std::string& file) {
  auto image = th::rdp::new_decoded_image(th::rdp::PixelFormat::Rgba32, connection.desktop_width,
                                          connection.desktop_height);
  th::rdp::ActiveStage stage(connection);
  std::vector<uint8_t> covered(size_t{image.width} * image.height, 0);
  size_t left = covered.size();
  while (left > 0) {
    auto pdu = co_await transport.read_pdu();
    if (!pdu) co_return th::fail(std::move(pdu).error());
    auto outputs = stage.process(pdu->kind, pdu->bytes, image);
    if (!outputs) co_return th::fail(std::move(outputs).error());
    for (auto& o : *outputs) {
      if (auto* f = std::get_if<th::rdp::output::SendFrame>(&o)) {
        auto w = co_await transport.write_all(f->bytes);
        if (!w) co_return th::fail(std::move(w).error());
      } else if (auto* g = std::get_if<th::rdp::output::Graphics>(&o)) {
        for (uint32_t y = g->rect.top; y <= g->rect.bottom && y < image.height; ++y)
          for (uint32_t x = g->rect.left; x <= g->rect.right && x < image.width; ++x) {
            auto& c = covered[size_t{y} * image.width + x];
            if (!c) --left;
            c = 1;
          }
      } else if (auto* t = std::get_if<th::rdp::output::Terminate>(&o)) {
        co_return th::fail("o servidor encerrou: " + t->reason);
      }
    }
  }
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  for (size_t i = 0; i < size_t{image.width} * image.height; ++i)
    out.write(reinterpret_cast<const char*>(&image.data[i * 4]), 3);
  if (!out) co_return th::fail("could not write " + file);
  co_return th::Result<void>{};
}

asio::awaitable<void> run(std::string gateway, std::string destination, std::string frame,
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
  auto connected = co_await (sr::connect_session(nullptr, params, *transport, destination) ||
                             sleep_for(LOGON_LIMIT));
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
    if (!frame.empty()) {
      auto& connection = *std::get<0>(connected);
      std::cout << "desktop: " << connection.desktop_width << "x" << connection.desktop_height
                << std::endl;
      auto drawn =
          co_await (draw_whole_frame(*transport, connection, frame) || sleep_for(LOGON_LIMIT));
      if (drawn.index() == 1) {
        report.message = "frame: not every pixel drawn in 30 s";
        report.code = 1;
      } else if (auto& d = std::get<0>(drawn); !d) {
        report.message = "frame: " + d.error().chain();
        report.code = 1;
      } else {
        report.stage = "frame";
      }
    }
  }
  (void)co_await transport->shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string gateway, user, domain, frame, destination = sr::RDCLEANPATH_DESTINATION;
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
    else if (a == "--frame")
      frame = value();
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
    auto secrets = sr::probe::read_secrets();
    params.token = std::move(secrets.token);
    params.credential = {user, domain, std::move(secrets.password)};
  }

  Report report;
  asio::io_context io(1);
  asio::co_spawn(io, run(gateway, destination, frame, params, report), asio::detached);
  io.run();
  std::cout << "outcome: " << report.outcome << "\nstage: " << report.stage << "\n";
  if (!report.message.empty()) std::cout << "message: " << report.message << "\n";
  return report.code;
}
