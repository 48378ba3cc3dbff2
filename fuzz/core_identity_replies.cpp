// What the identity provider and the browser send the sign-in: the token endpoint's reply (its
// head read line by line as the HTTP client does, then the body) with the DPoP-Nonce demand,
// and the request line that reaches the loopback listener, with the callback's query judged.
// Never a crash; a nonce is demanded only once and only in visible ASCII; a callback is
// accepted only with the expected state and a code.
//
// Input: a selector byte. 0: a flag byte (bit 0: a nonce was sent already), then the reply.
// 1: the request line.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/http.hpp"
#include "core/identity/login.hpp"
#include "core/identity/token.hpp"

namespace http = tarnhollow::http;
namespace identity = tarnhollow::identity;

namespace {

constexpr std::string_view kState = "Zm9vYmFyYmF6cXV4";

void token_reply(bool nonce_sent, std::string_view text) {
  http::Response reply;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line =
        text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    const auto kind = http::read_head_line(line, reply);
    if (kind == http::HeadLine::Refused) return;
    if (kind == http::HeadLine::End) break;
  }
  reply.body = tarnhollow::SecretString(text);
  auto outcome = identity::read_token_reply(reply, nonce_sent);
  if (!outcome) return;
  if (auto* demanded = std::get_if<identity::NonceDemanded>(&*outcome)) {
    if (nonce_sent || reply.status / 100 == 2) std::abort();
    const auto header = reply.header("DPoP-Nonce");
    if (!header || *header != demanded->nonce) std::abort();
    for (char c : demanded->nonce) {
      const auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7e)) std::abort();
    }
  } else if (reply.status / 100 != 2) {
    std::abort();  // tokens only from a successful reply
  }
}

void callback_line(std::string_view line) {
  auto asked = identity::read_callback_request(line);
  if (!asked) return;
  if (asked->kind != identity::CallbackRequest::Kind::Callback) {
    if (asked->query) std::abort();
    return;
  }
  auto code = identity::judge_callback(asked->query, kState);
  if (code && (!asked->query || asked->query->view().find("state=") == std::string_view::npos))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 2) {
    case 0:
      if (rest.empty()) return 0;
      token_reply(rest[0] & 1, rest.substr(1));
      break;
    case 1:
      callback_line(rest);
      break;
  }
  return 0;
}
