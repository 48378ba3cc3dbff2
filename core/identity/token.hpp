// Requests to the realm's token endpoint: the authorization-code grant of the sign-in and the
// refresh-token grant of a renewal, each with a DPoP proof and one repetition when the realm
// asks for a DPoP nonce.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/form_urlencoded.hpp"
#include "base/http.hpp"
#include "base/result.hpp"
#include "core/records.hpp"

namespace tarnhollow::identity {

inline constexpr std::string_view kClientId = "tarnhollow-desktop";
inline constexpr std::string_view kLogTarget = "tarnhollow_core::identity";

// The issuer without trailing "/", then "/protocol/openid-connect/" and `name` ("auth",
// "token" or "logout"). Plain text joining; the issuer is not checked here.
std::string endpoint_url(std::string_view issuer, std::string_view name);

// A POST of the form `pairs` to the endpoint `url` with its DPoP `proof`.
http::Request dpop_form_post(const std::string& url, SecretString proof,
                             std::span<const form::Pair> pairs);

// POSTs client_id and `pairs` to the token endpoint of `issuer` with a proof of the key.
// Refusals of the grant or of the proof give IdentityError Expired; other refusals
// "o Keycloak recusou o pedido (<status>)"; no reply "o Keycloak não respondeu".
Result<Tokens> token_request(std::string_view issuer, std::span<const uint8_t> key_document,
                             std::span<const form::Pair> pairs);

// What one reply of the token endpoint means: the tokens, or the nonce the realm demands for
// a repetition (only when `nonce_sent` is false), or the refusal, with the failures above.
struct NonceDemanded {
  std::string nonce;  // visible ASCII and tabs only
};
Result<std::variant<Tokens, NonceDemanded>> read_token_reply(const http::Response& reply,
                                                             bool nonce_sent);

// A text that came from the realm or the browser, made fit to be shown and logged: control
// characters escaped and the length capped.
std::string outside_text(std::string_view text);

}  // namespace tarnhollow::identity
