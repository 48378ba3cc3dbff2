/*
 * Sends a grant to the realm's token endpoint and turns the reply into tokens, one repetition or a
 * failure. token_request builds the form and a signed proof, posts them and passes the reply to
 * read_token_reply; a demanded nonce goes back into the loop for the next proof. Text taken from a
 * refusal passes through outside_text before it is logged. No state outlives a call: the nonce is
 * a local of the loop.
 */
#include "core/identity/token.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/http.hpp"
#include "base/log.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/identity/dpop.hpp"

namespace tarnhollow::identity {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr size_t kMaxOutsideText = 200;

// The value of DPoP-Nonce when every byte is visible ASCII or a tab; none otherwise.
std::optional<std::string> usable_nonce(const http::Response& reply) {
  // An empty header value passes the loop below and counts as a nonce; a missing header does not.
  auto value = reply.header("DPoP-Nonce");
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

// A body that cannot be read or parsed gives a default OAuthError, so the refusal is still
// reported, by its HTTP status.
OAuthError read_oauth_error(const http::Response& reply) {
  auto text = reply.text();
  if (!text) return {};
  auto parsed = OAuthError::deserialize_slice(*text);
  if (!parsed) return {};
  return std::move(*parsed);
}

}  // namespace

std::string endpoint_url(std::string_view issuer, std::string_view name) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  std::string out(issuer);
  out += "/protocol/openid-connect/";
  out += name;
  return out;
}

http::Request dpop_form_post(const std::string& url, SecretString proof,
                             std::span<const form::Pair> pairs) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"DPoP", std::move(proof)});
  request.body = form::serialize_secret(pairs);
  request.content_type = "application/x-www-form-urlencoded";
  return request;
}

std::string outside_text(std::string_view text) {
  // The C1 controls (U+0080 to U+009F) as well: some terminals act on them.
  std::string escaped;
  const std::string ascii_escaped = log::escape(text);
  escaped.reserve(ascii_escaped.size());
  for (size_t i = 0; i < ascii_escaped.size(); ++i) {
    const auto c = static_cast<unsigned char>(ascii_escaped[i]);
    const auto next =
        i + 1 < ascii_escaped.size() ? static_cast<unsigned char>(ascii_escaped[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      escaped += fmt::format("\\u{{{:x}}}", next);
      ++i;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  if (escaped.size() <= kMaxOutsideText) return escaped;
  // The cap counts bytes after escaping. A two-byte character at 199 and 200 moves the cut back to
  // 199; the ellipsis comes on top of the cap.
  size_t cut = kMaxOutsideText;
  // Never split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(escaped[cut]) & 0xC0) == 0x80) --cut;
  escaped.resize(cut);
  escaped += "…";
  return escaped;
}

Result<Tokens> token_request(std::string_view issuer, std::span<const uint8_t> key_document,
                             std::span<const form::Pair> pairs) {
  // One string serves both the proof and the request: a DPoP proof names the URL it is made for,
  // so the two must agree.
  const std::string url = endpoint_url(issuer, "token");
  std::vector<form::Pair> all;
  all.reserve(pairs.size() + 1);
  all.push_back({"client_id", kClientId});
  all.insert(all.end(), pairs.begin(), pairs.end());

  std::optional<std::string> nonce;
  for (;;) {
    http::Agent agent(kTimeout);
    // Each pass signs a new proof, because the nonce is part of what is signed.
    TH_TRY(SecretString proof,
           dpop_proof(key_document, url,
                      nonce ? std::optional<std::string_view>(*nonce) : std::nullopt));
    http::Request request = dpop_form_post(url, std::move(proof), all);

    auto reply = agent.send(request);
    if (!reply) return fail(std::move(reply).error().context("o Keycloak não respondeu"));
    // On the second pass this flag is true, which rules out another NonceDemanded and ends the
    // loop after two exchanges.
    TH_TRY(auto outcome, read_token_reply(*reply, nonce.has_value()));
    if (auto* demanded = std::get_if<NonceDemanded>(&outcome)) {
      nonce = std::move(demanded->nonce);
      continue;
    }
    return std::move(std::get<Tokens>(outcome));
  }
}

Result<std::variant<Tokens, NonceDemanded>> read_token_reply(const http::Response& reply,
                                                             bool nonce_sent) {
  if (reply.status >= 200 && reply.status <= 299) {
    TH_TRY(std::string_view body, reply.text());
    TH_TRY(Tokens tokens, Tokens::deserialize_slice(body));
    return std::variant<Tokens, NonceDemanded>(std::move(tokens));
  }
  auto next_nonce = usable_nonce(reply);
  OAuthError error = read_oauth_error(reply);
  // One repetition only: a realm that asks again for a nonce it was given is refusing.
  if (error.error == "use_dpop_nonce" && next_nonce && !nonce_sent)
    return std::variant<Tokens, NonceDemanded>(NonceDemanded{std::move(*next_nonce)});
  std::string status = http::status_text(reply.status);
  log::warn(kLogTarget, "token endpoint: " + status + " " + outside_text(error.error) + " (" +
                            outside_text(error.error_description) + ")");
  if (error.error == "invalid_grant" || error.error == "invalid_dpop_proof")
    return fail(to_error(IdentityError::Expired));
  // A repeated use_dpop_nonce, or one without a usable nonce, ends here too.
  return fail("o Keycloak recusou o pedido (" + status + ")");
}

}  // namespace tarnhollow::identity
