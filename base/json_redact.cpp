// Failure texts of the reader without the input they quote.
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tarnhollow::json {
namespace {

// "string \"...\"" (escaped as the reader shows it), "integer `5`", "boolean `true`" and so on
// become their first word(s); "null", "map" and "sequence" stay.
std::string found_kind(std::string_view found, std::string_view& rest) {
  if (found.substr(0, 8) == "string \"") {
    size_t i = 8;
    while (i < found.size() && found[i] != '"') i += found[i] == '\\' ? 2 : 1;
    rest = i < found.size() ? found.substr(i + 1) : std::string_view{};
    return "string";
  }
  size_t tick = found.find('`');
  size_t comma = found.find(',');
  if (tick != std::string_view::npos && (comma == std::string_view::npos || tick < comma)) {
    size_t close = found.find('`', tick + 1);
    rest = close == std::string_view::npos ? std::string_view{} : found.substr(close + 1);
    std::string_view word = found.substr(0, tick);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    return std::string(word);
  }
  size_t end = comma == std::string_view::npos ? found.size() : comma;
  rest = found.substr(end);
  return std::string(found.substr(0, end));
}

std::string redact(std::string_view message) {
  for (std::string_view prefix : {"invalid type: ", "invalid value: "}) {
    if (message.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest;
    std::string kind = found_kind(message.substr(prefix.size()), rest);
    return std::string(prefix) + kind + std::string(rest);
  }
  constexpr std::string_view kVariant = "unknown variant `";
  if (message.substr(0, kVariant.size()) == kVariant) {
    // The names expected come from the schema; the last separator is the reader's own.
    size_t sep = message.rfind("`, expected ");
    if (sep == std::string_view::npos || sep < kVariant.size() - 1) return "unknown variant";
    return "unknown variant" + std::string(message.substr(sep + 1));
  }
  return std::string(message);
}

}  // namespace

Error without_input(Error error) {
  const ReadError* read = error.kind<ReadError>();
  if (read == nullptr) return error;
  ReadError clean{redact(read->message), read->line, read->column};
  std::string text = clean.message;
  if (clean.line != 0) {
    text += " at line " + std::to_string(clean.line) + " column " + std::to_string(clean.column);
  }
  Error out = Error::of(std::move(clean), std::move(text));
  // Contexts added by callers are the program's own texts; they stay, outermost first.
  const auto& texts = error.texts();
  for (size_t i = texts.size() > 1 ? texts.size() - 1 : 0; i-- > 0;)
    out = std::move(out).context(texts[i]);
  return out;
}

}  // namespace tarnhollow::json
