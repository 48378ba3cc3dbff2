// The identity provider peer (tests/peers/idp.mjs) for the sign-in tests, with its controls.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/url.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "tests/support/node_peer.hpp"

namespace th_test {

class Idp {
 public:
  Idp() : peer_("tests/peers/idp.mjs") {}

  std::string base() const { return peer_.base_url(); }
  std::string issuer() const { return base() + "/realms/tarnhollow"; }
  tarnhollow::Config config() const;

  // POSTs a JSON body to a control endpoint ("/_test/switches", "/_test/replies"...).
  void control(std::string_view path, std::string_view json_body) const;
  // Queues one canned reply of the token or logout endpoint.
  void reply(std::string_view endpoint, int status, std::string_view body,
             std::string_view headers_json = "{}") const;
  // Every token and logout request the peer received so far.
  tarnhollow::json::Value events() const;

 private:
  tarnhollow::testing::NodePeer peer_;
};

// The claims of the DPoP proof recorded with an event, or null.
const tarnhollow::json::Value* proof_claims(const tarnhollow::json::Value& event);
std::string text_of(const tarnhollow::json::Value* v);

}  // namespace th_test
