// A test fixture with its own service peer, a fresh log file, and readers for what the peer
// recorded and what was logged.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/config.hpp"
#include "tests/support/node_peer.hpp"
#include "tests/support/peer_control.hpp"

namespace tarnhollow::testing {

// One request as the peer reports it. Headers stay a list of pairs and not a map, so their order
// and any repeated names can be checked.
struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(k);
    return out;
  }
  // Compares names exactly, letter case included, and gives the value of the first match. The
  // "<absent>" text tells a missing header from one sent with an empty value.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "<absent>";
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<NodePeer>("tests/peers/service.mjs");
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/tarnhollow-api-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    log_file_ = dir_ / "tarnhollow.log";
    log::init(log_file_);
    auto c = config::new_(peer_->base_url(), "http://127.0.0.1:1/realms/t");
    ASSERT_TRUE(c);
    config_ = std::make_unique<Config>(std::move(*c));
  }
  // The log is shut down first, so nothing writes to the file while its folder is being removed.
  void TearDown() override {
    log::shutdown();
    std::filesystem::remove_all(dir_);
  }

  const Config& config() const { return *config_; }

  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = {}) {
    return tarnhollow::testing::control_peer(peer_->base_url(), method, path, body);
  }
  // Scripts the next replies (see tests/peers/service.mjs).
  void respond(const std::string& rule) { control("POST", "/__control/respond", rule); }
  // Forgets scripted replies, recorded requests and log lines between the rows of a table.
  void reset() {
    control("POST", "/__control/reset");
    std::filesystem::resize_file(log_file_, 0);  // the log is opened for appending
  }

  // Gives the recorded requests in the order of the peer's reply. A reply that is not JSON fails
  // the test but does not stop it: a function that returns a value cannot use ASSERT, so the
  // caller gets an empty list.
  std::vector<Recorded> requests() {
    auto v = json::parse(control("GET", "/__control/requests"));
    EXPECT_TRUE(v) << v.error().message();
    std::vector<Recorded> out;
    if (!v) return out;
    for (const auto& item : v->as_array()) {
      Recorded r;
      r.method = item.find("method")->as_string();
      r.path = item.find("path")->as_string();
      r.body = item.find("body")->as_string();
      for (const auto& pair : item.find("headers")->as_array())
        r.headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
      out.push_back(std::move(r));
    }
    return out;
  }

  // The log lines without their time stamps.
  std::vector<std::string> log_lines() const {
    std::ifstream in(log_file_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      // Cuts through the first space, so "T INFO x" becomes "INFO x". A line without a space is
      // kept whole.
      auto sp = line.find(' ');
      out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    return out;
  }
  std::string log_text() const {
    std::ifstream in(log_file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Builds an expected line with the log's own formatter, so a test need not repeat the layout by
  // hand.
  static std::string info(std::string_view target, std::string_view message) {
    return log::format_line(log::Level::Info, target, message, {});
  }

  std::unique_ptr<NodePeer> peer_;
  std::filesystem::path dir_;
  std::filesystem::path log_file_;
  std::unique_ptr<Config> config_;
  SecretString token_{"test-token"};
};

}  // namespace tarnhollow::testing
