/*
 * Gives each failure kind a text for the person and a debug form for logs, and wraps the kinds
 * into Error values. to_error stores the display text beside the kind, so a caller that reads only
 * the message still has something to show. person_text works from the finished Error: it looks for
 * an http::Failure inside and puts a translated text in its place, while other errors keep their
 * own message.
 */
#include "core/errors.hpp"

#include <fmt/format.h>

#include "base/http.hpp"
#include "core/i18n.hpp"

namespace tarnhollow {
namespace {

// A text as a debug form quotes it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned, so that UTF-8 bytes from 0x80 up cannot turn negative, pass the c < 0x20
  // test and be escaped one by one.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string display(IdentityError e) {
  switch (e) {
    case IdentityError::NotLoggedIn:
      return "Você não está logado. Rode `tarnhollow login`.";
    case IdentityError::Expired:
      return "Sua sessão expirou ou foi encerrada. Rode `tarnhollow login` para entrar de novo.";
  }
  return {};
}

std::string display(const ApiError& e) {
  return fmt::format("a api recusou o pedido ({}, {})", e.status, e.code);
}

std::string display(const ExecutionUnsupported& e) {
  if (e.min_agent_version) {
    return fmt::format("O agente do device não aceita execução: atualize o agente para \u2265 {}.",
                       *e.min_agent_version);
  }
  return "O agente do device não aceita execução: atualize o agente (a plataforma ainda não "
         "informou a versão mínima).";
}

std::string display(const NotConfigured&) {
  return "credenciais guardadas indisponíveis nesta plataforma";
}

std::string display(const Denied&) {
  return "sem acesso";
}

std::string debug(IdentityError e) {
  return e == IdentityError::NotLoggedIn ? "NotLoggedIn" : "Expired";
}

std::string debug(const ApiError& e) {
  return fmt::format("ApiError {{ status: {}, code: {} }}", e.status, quoted(e.code));
}

std::string debug(const ExecutionUnsupported& e) {
  // Doubled braces print as single ones. A version "1.2" prints as Some("1.2"), an absent one as
  // None.
  return fmt::format(
      "ExecutionUnsupported {{ min_agent_version: {} }}",
      e.min_agent_version ? "Some(" + quoted(*e.min_agent_version) + ")" : std::string("None"));
}

std::string debug(const NotConfigured&) {
  return "NotConfigured";
}
std::string debug(const Denied&) {
  return "Denied";
}

Error to_error(IdentityError e) {
  return Error::of(e, display(e));
}
Error to_error(ApiError e) {
  // The text is made before e is moved: argument order is not fixed, so display(e) inside the call
  // could read an emptied record.
  std::string text = display(e);
  return Error::of(std::move(e), std::move(text));
}
Error to_error(ExecutionUnsupported e) {
  std::string text = display(e);
  return Error::of(std::move(e), std::move(text));
}
Error to_error(NotConfigured e) {
  return Error::of(e, display(e));
}
Error to_error(Denied e) {
  return Error::of(e, display(e));
}

std::string person_text(const Error& error, Language language) {
  const auto* failure = error.kind<http::Failure>();
  if (failure == nullptr) return error.message();
  // Kept for a failure kind that is neither TimedOut nor Refused.
  std::string_view key = "warnings.serviceUnreachable";
  if (failure->kind == http::Failure::Kind::TimedOut) key = "warnings.serviceTimedOut";
  if (failure->kind == http::Failure::Kind::Refused) key = "warnings.serviceAddressRefused";
  std::string out;
  const auto& texts = error.texts();
  // The last text is left out because the translated one replaces it: "a", "b", "c" give "a: b: ".
  // Writing the bound as i + 1 also covers an empty list, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < texts.size(); ++i) out += texts[i] + ": ";
  return out + i18n::t(language, key);
}

}  // namespace tarnhollow
