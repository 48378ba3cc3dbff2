/*
 * Drives the peer over HTTP: reply() builds its JSON and posts it through control(), events()
 * reads the recorded requests back, and proof_claims() and text_of() pick values out of them.
 */
#include "core/tests/idp_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/http.hpp"

namespace th = tarnhollow;

namespace th_test {

th::Config Idp::config() const {
  auto issuer_url = th::url::Url::parse(issuer());
  // Port 1 only fills the field; a test that calls the API builds its own config.
  auto api = th::url::Url::parse("http://127.0.0.1:1/");
  return th::Config{*api, *issuer_url};
}

void Idp::control(std::string_view path, std::string_view json_body) const {
  th::http::Agent agent(std::chrono::seconds(10));
  th::http::Request req;
  req.method = "POST";
  req.url = base() + std::string(path);
  req.body = th::SecretString(json_body);
  req.content_type = "application/json";
  auto r = agent.send(req);
  // ASSERT_* leaves only this function: the calling test is marked failed but runs on.
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->status, 200) << r->body.view();
}

void Idp::reply(std::string_view endpoint, int status, std::string_view body,
                std::string_view headers_json) const {
  std::string text;
  th::json::Writer w(text);
  w.begin_object().key("endpoint").string(endpoint).key("status").number(uint64_t(status));
  w.key("body").string(body).end_object();
  // The headers object goes in as given.
  text.pop_back();
  // {"endpoint":"token","status":200,"body":"x"} loses its last brace and gains ,"headers":{}} so
  // headers_json must itself be valid JSON.
  text += ",\"headers\":" + std::string(headers_json) + "}";
  control("/_test/replies", text);
}

th::json::Value Idp::events() const {
  th::http::Agent agent(std::chrono::seconds(10));
  th::http::Request req;
  req.url = base() + "/_test/events";
  auto r = agent.send(req);
  EXPECT_TRUE(r);
  if (!r) return {};
  auto v = th::json::parse(r->body.view());
  EXPECT_TRUE(v);
  return v ? *v : th::json::Value();
}

const th::json::Value* proof_claims(const th::json::Value& event) {
  const auto* dpop = event.find("dpop");
  return dpop ? dpop->find("claims") : nullptr;
}

std::string text_of(const th::json::Value* v) {
  return v != nullptr && v->is_string() ? v->as_string() : std::string("<none>");
}

}  // namespace th_test
