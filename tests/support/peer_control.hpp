// Drives a test peer through its "/__control/..." routes: scripts its replies, reads what it
// recorded. A request that fails fails the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/http.hpp"

namespace tarnhollow::testing {

// The body of the peer's answer to `method path` (with `body` as JSON unless a GET), or an
// empty text when the request failed.
inline std::string control_peer(const std::string& base_url, const std::string& method,
                                const std::string& path, const std::string& body = {}) {
  http::Request r;
  r.method = method;
  r.url = base_url + path;
  if (method != "GET") {
    r.body = SecretString(body);
    r.content_type = "application/json";
  }
  auto res = http::Agent(std::chrono::seconds(10)).send(r);
  EXPECT_TRUE(res) << res.error().message();
  return res ? std::string(res->body.view()) : std::string();
}

}  // namespace tarnhollow::testing
