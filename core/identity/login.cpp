#include "core/identity/login.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/form_urlencoded.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/identity/dpop.hpp"
#include "core/identity/stored.hpp"
#include "core/identity/token.hpp"
#include "core/records.hpp"
#include "platform/browser.hpp"

namespace tarnhollow::identity {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(10);
// A request line longer than this is dropped like an unreadable one; real callbacks are a few
// kilobytes at most.
constexpr size_t kMaxRequestLine = 1 << 20;

bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The URL text with `pairs` appended to its query, as a browser's URLSearchParams does.
std::string with_query(const url::Url& base, std::span<const form::Pair> pairs) {
  std::string href = base.href();
  std::string fragment;
  auto hash = href.find('#');
  if (hash != std::string::npos) {
    fragment = href.substr(hash);
    href.resize(hash);
  }
  auto question = href.find('?');
  std::vector<std::pair<std::string, std::string>> existing;
  if (question != std::string::npos) {
    existing = form::parse(std::string_view(href).substr(question + 1));
    href.resize(question);
  }
  std::vector<form::Pair> all;
  for (const auto& [n, v] : existing) all.push_back({n, v});
  all.insert(all.end(), pairs.begin(), pairs.end());
  return href + "?" + form::serialize(all) + fragment;
}

struct Callback {
  platform::LoopbackConnection connection;
  std::optional<SecretString> query;  // may carry the code
};

// Serves the listener until a request for /callback arrives.
Result<Callback> wait_for_callback(platform::LoopbackListener& listener) {
  for (;;) {
    // Connections are read side by side: a local process that opens many and sends slowly
    // cannot hold the browser's callback back.
    TH_TRY(platform::LoopbackRequest request, listener.next_line(kMaxRequestLine, kReadTimeout));
    platform::LoopbackConnection connection = std::move(request.connection);
    // The line may carry the code.
    SecretString held = SecretString::adopt(std::move(request.line));
    TH_TRY(CallbackRequest asked, read_callback_request(held.view()));
    if (asked.kind == CallbackRequest::Kind::Ignored) continue;
    if (asked.kind == CallbackRequest::Kind::NotFound) {
      write_page(connection, Page::NotFound);
      connection.close_gracefully();
      continue;
    }
    return Callback{std::move(connection), std::move(asked.query)};
  }
}

// Ends the realm session of `older` unless the new login belongs to the same one.
void end_older_login(const std::optional<Stored>& older,
                     const std::optional<std::string>& new_session) {
  if (!older) return;
  if (older->session && new_session && *older->session == *new_session) return;
  auto outcome = logout_request(*older);
  if (outcome) {
    log::info(kLogTarget, "sessão anterior encerrada");
  } else {
    log::warn(kLogTarget, "sessão anterior não foi encerrada: " + outcome.error().message());
  }
}

// Everything after the callback arrived: judged, exchanged and saved. The browser is answered
// with the outcome of all of it, so that it never tells of a sign-in that did not happen.
Result<SecretString> finish_login(const Callback& callback, const PendingLogin& pending,
                                  const Config& config) {
  TH_TRY(SecretString code, judge_callback(callback.query, pending.state.view()));
  TH_TRY(SecretBytes key, new_dpop_key());
  const form::Pair pairs[] = {{"grant_type", "authorization_code"},
                              {"code", code.view()},
                              {"redirect_uri", pending.redirect_uri},
                              {"code_verifier", pending.verifier.view()}};
  auto tokens = token_request(config.issuer.href(), key.span(), pairs);
  if (!tokens) return fail(std::move(tokens).error().context("o login não foi concluído"));
  if (!tokens->refresh_token) return fail("o Keycloak não devolveu o offline token");

  Stored stored;
  stored.issuer = config.issuer.href();
  stored.refresh_token = std::move(*tokens->refresh_token);
  stored.dpop_key = SecretString::adopt(base64::encode_url(key.span()));
  stored.session = tokens->session_state;
  std::optional<Stored> older;
  {
    // The older login is read and replaced in one piece: a renewal of another program that
    // saved its rotated token after this would bring the older login back. Without the lock
    // the new login is still saved; only that order is then not kept.
    auto held = lock_saved_login();
    if (!held) log::warn(kLogTarget, "login salvo sem a trava do login: " + held.error().message());
    if (auto loaded = load_stored(); loaded && *loaded) older = std::move(**loaded);
    TH_TRY_VOID(save_stored(stored));
  }
  // Only now: a save that fails keeps the older login, and with it its realm session.
  end_older_login(older, stored.session);
  log::info(kLogTarget, "login concluído");
  return std::move(tokens->access_token);
}

}  // namespace

Result<CallbackRequest> read_callback_request(std::string_view line) {
  CallbackRequest out;
  if (!json::is_utf8(line)) return out;
  std::string_view target = request_target(line);
  // The URL parser would strip these from the end of the whole URL.
  while (!target.empty() && static_cast<unsigned char>(target.back()) <= 0x20)
    target.remove_suffix(1);
  // The query is cut off here, so that the code never reaches the parser's buffers: it starts
  // at the first "?" unless a "#" comes first, and the parser never fails inside it.
  const size_t question = target.find('?');
  const size_t hash = target.find('#');
  if (question != std::string_view::npos && question < hash) {
    out.query.emplace(target.substr(question + 1, hash == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : hash - question - 1));
  }
  std::string absolute = "http://127.0.0.1";
  absolute.append(target.substr(0, std::min(question, hash)));
  auto parsed = url::Url::parse(absolute);
  if (!parsed) return fail(std::move(parsed).error());
  out.kind = parsed->path() == "/callback" ? CallbackRequest::Kind::Callback
                                           : CallbackRequest::Kind::NotFound;
  if (out.kind != CallbackRequest::Kind::Callback) out.query.reset();
  return out;
}

Result<SecretString> judge_callback(const std::optional<SecretString>& raw_query,
                                    std::string_view expected_state) {
  std::map<std::string, SecretString> query;
  if (raw_query) {
    for (auto& [name, value] : form::parse(raw_query->view())) {
      query[name] = SecretString::adopt(std::move(value));
    }
  }
  auto state = query.find("state");
  if (state == query.end() || !same_bytes(state->second.view(), expected_state))
    return fail("o retorno do login não confere (state inválido)");
  if (auto error = query.find("error"); error != query.end())
    return fail("o login foi recusado: " + outside_text(error->second.view()));
  auto code = query.find("code");
  if (code == query.end()) return fail("o retorno do login veio sem código");
  return std::move(code->second);
}

std::string pkce_challenge(std::string_view verifier) {
  return base64::encode_url(crypto::sha256(verifier));
}

std::string page_reply(Page page) {
  std::string_view status, text;
  switch (page) {
    case Page::Done:
      status = "200 OK";
      text = "Login concluído. Pode fechar esta janela e voltar ao Tarn Hollow.";
      break;
    case Page::Refused:
      status = "400 Bad Request";
      text = "O login não foi concluído. Volte ao terminal para ver o motivo.";
      break;
    case Page::NotFound:
      status = "404 Not Found";
      text = "Página não encontrada.";
      break;
  }
  std::string html = "<!doctype html><meta charset=\"utf-8\"><title>Tarn Hollow</title><p>" +
                     std::string(text) + "</p>";
  std::string reply = "HTTP/1.1 " + std::string(status) + "\r\n";
  reply += "Content-Type: text/html; charset=utf-8\r\n";
  reply += "Content-Length: " + std::to_string(html.size()) + "\r\n";
  reply += "Connection: close\r\n\r\n";
  reply += html;
  return reply;
}

void write_page(platform::LoopbackConnection& connection, Page page) {
  connection.write_all(page_reply(page));
}

std::string_view request_target(std::string_view line) {
  // Words are separated by any Unicode white space; the line is UTF-8 by now.
  auto space_at = [line](size_t i) -> size_t {
    auto b = [line](size_t k) { return k < line.size() ? static_cast<unsigned char>(line[k]) : 0; };
    const unsigned char c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;    // U+1680
    if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;    // U+3000
    if (c == 0xE2 && b(i + 1) == 0x80) {
      const unsigned char d = b(i + 2);
      // U+2000 to U+200A, U+2028, U+2029, U+202F
      if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
    return 0;
  };
  size_t i = 0;
  std::string_view words[2];
  for (int w = 0; w < 2; ++w) {
    while (i < line.size()) {
      const size_t n = space_at(i);
      if (n == 0) break;
      i += n;
    }
    if (i >= line.size()) return "/";
    const size_t start = i;
    while (i < line.size() && space_at(i) == 0) ++i;
    words[w] = line.substr(start, i - start);
  }
  return words[1];
}

Result<PendingLogin> authorization_url(const Config& config) {
  TH_TRY(SecretString verifier, random_b64url(32));
  TH_TRY(SecretString state, random_b64url(16));
  TH_TRY(platform::LoopbackListener listener, platform::LoopbackListener::bind());
  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port()) + "/callback";
  TH_TRY(url::Url auth, url::Url::parse(endpoint_url(config.issuer.href(), "auth")));
  const std::string challenge = pkce_challenge(verifier.view());
  const form::Pair pairs[] = {
      {"response_type", "code"},      {"client_id", kClientId},
      {"redirect_uri", redirect_uri}, {"scope", "openid organization:* offline_access"},
      {"code_challenge", challenge},  {"code_challenge_method", "S256"},
      {"state", state.view()},
  };
  TH_TRY(url::Url full, url::Url::parse(with_query(auth, pairs)));
  return PendingLogin{std::move(state), std::move(verifier), std::move(redirect_uri),
                      std::move(full), std::move(listener)};
}

Result<SecretString> interactive_login(PendingLogin pending, const Config& config) {
  log::info(kLogTarget, "login iniciado; aguardando o redirect em " + pending.redirect_uri);
  if (auto opened = platform::open_browser(pending.authorization_url.href()); !opened)
    log::warn(kLogTarget, "navegador não abriu: " + opened.error().message());

  TH_TRY(Callback callback, wait_for_callback(pending.listener));
  auto token = finish_login(callback, pending, config);
  write_page(callback.connection, token ? Page::Done : Page::Refused);
  callback.connection.close_gracefully();
  return token;
}

}  // namespace tarnhollow::identity
