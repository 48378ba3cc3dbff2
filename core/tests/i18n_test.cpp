#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "core/chosen_language.hpp"
#include "core/errors.hpp"
#include "core/i18n.hpp"

namespace th = tarnhollow;
namespace i18n = th::i18n;
using th::Language;

namespace {

// Every leaf as (dotted key, text), in table order; a leaf that is not a text fails the test.
void flatten(const th::json::Value& v, const std::string& prefix,
             std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& m : v.as_object()) {
    std::string key = prefix.empty() ? m.key : prefix + "." + m.key;
    if (m.value.is_object())
      flatten(m.value, key, out);
    else if (m.value.is_string())
      out.emplace_back(key, m.value.as_string());
    else
      ADD_FAILURE() << key << " is not a text";
  }
}

std::vector<std::pair<std::string, std::string>> leaves(Language l) {
  auto root = th::json::parse(i18n::table_text(l));
  EXPECT_TRUE(root) << root.error().message();
  std::vector<std::pair<std::string, std::string>> out;
  if (root) flatten(*root, "", out);
  return out;
}

std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex re(R"(\{[a-z]*\})");
  std::multiset<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    out.insert(it->str());
  return out;
}

}  // namespace

TEST(TextTables, BothTablesHaveTheSameKeysInTheSameOrder) {
  auto en = leaves(Language::En);
  auto pt = leaves(Language::Pt);
  ASSERT_EQ(en.size(), 155u);
  ASSERT_EQ(pt.size(), en.size());
  std::vector<std::string> groups;
  for (size_t i = 0; i < en.size(); ++i) {
    EXPECT_EQ(en[i].first, pt[i].first);
    EXPECT_EQ(placeholders(en[i].second), placeholders(pt[i].second)) << en[i].first;
    EXPECT_FALSE(en[i].second.empty()) << en[i].first;
    EXPECT_FALSE(pt[i].second.empty()) << pt[i].first;
    std::string group = en[i].first.substr(0, en[i].first.find('.'));
    if (groups.empty() || groups.back() != group) groups.push_back(group);
  }
  EXPECT_EQ(groups,
            (std::vector<std::string>{"catalog", "account", "workspaceSwitch", "preferences",
                                      "dialogs", "credentials", "session", "notices", "warnings"}));
}

TEST(TextTables, TextsOtherPartsRelyOn) {
  struct Row {
    const char* key;
    const char* en;
    const char* pt;
  };
  const Row rows[] = {
      {"catalog.windowTitle", "Tarn Hollow — Access", "Tarn Hollow — Acessos"},
      {"catalog.states.loggingIn.hint", "If it doesn't open, visit:\n{url}",
       "Se não abrir, acesse:\n{url}"},
      {"session.credentialRejected", "Credential rejected — reconnect from the catalog or the CLI.",
       "Credencial recusada — conecte de novo pelo catálogo ou CLI."},
      {"warnings.accessUnavailable", "\"{name}\" is unavailable right now.",
       "\"{name}\" está indisponível agora."},
      {"warnings.versionOutdated",
       "This version of tarnhollow is outdated (minimum: {min}). Update before connecting.",
       "Esta versão do tarnhollow está desatualizada (mínima: {min}). Atualize antes de conectar."},
      {"preferences.cli.installed", "tarnhollow on PATH ✓", "tarnhollow no PATH ✓"},
      {"warnings.dismiss", "Ok", "Ok"},
      {"catalog.states.noResults.title", "No access items match your search",
       "Nenhum acesso corresponde à busca"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(i18n::t(Language::En, r.key), r.en);
    EXPECT_EQ(i18n::t(Language::Pt, r.key), r.pt);
  }
}

TEST(TextLookup, Parameters) {
  EXPECT_EQ(i18n::translate(Language::En, "warnings.terminalFailed", {{"message", "boom"}}),
            "Couldn't open the terminal: boom");
  EXPECT_EQ(i18n::translate(Language::Pt, "warnings.terminalFailed", {{"message", "boom"}}),
            "Não foi possível abrir o terminal: boom");
  EXPECT_EQ(i18n::translate(Language::En, "session.reconnecting", {{"n", "2"}, {"total", "5"}}),
            "Reconnecting… attempt 2 of 5");
  // Without parameters, and with one the text does not use, nothing changes.
  EXPECT_EQ(i18n::t(Language::En, "catalog.accessCount"), "{n} access items");
  EXPECT_EQ(i18n::translate(Language::En, "catalog.accessCount", {{"total", "9"}}),
            "{n} access items");
  // An inserted value is not searched again.
  EXPECT_EQ(i18n::translate(Language::En, "catalog.accessCount", {{"n", "{n}"}}),
            "{n} access items");
  EXPECT_EQ(i18n::translate(Language::En, "catalog.accessCount", {{"n", "{n}"}, {"n", "7"}}),
            "7 access items");
  // Every occurrence, and the parameters also apply to a key that comes back.
  EXPECT_EQ(i18n::translate(Language::En, "x.{a}.{a}{a}", {{"a", "b"}}), "x.b.bb");
  EXPECT_EQ(i18n::translate(Language::En, "x.{}.y", {{"", "E"}}), "x.E.y");
  EXPECT_EQ(i18n::t_with(Language::Pt, "session.reconnecting", {{"total", "5"}, {"n", "1"}}),
            "Reconectando… tentativa 1 de 5");
}

TEST(TextLookup, MissingKeysComeBack) {
  for (const char* key : {"catalog.nothing", "catalog.toolbar", "catalog.windowTitle.extra",
                          "catalog", "", ".", "catalog..windowTitle", ".catalog.windowTitle",
                          "catalog.windowTitle.", "Catalog.windowTitle"}) {
    EXPECT_EQ(i18n::t(Language::En, key), key);
    EXPECT_EQ(i18n::t(Language::Pt, key), key);
  }
}

TEST(TextLookup, LanguageChoice) {
  EXPECT_EQ(i18n::t(Language::En, "session.actions.close"), "Close");
  EXPECT_EQ(i18n::t(Language::Pt, "session.actions.close"), "Fechar");
  EXPECT_EQ(i18n::t(Language::System, "session.actions.close"), "Fechar");

  EXPECT_EQ(i18n::language_for("en"), Language::En);
  EXPECT_EQ(i18n::language_for("EN-GB"), Language::En);
  EXPECT_EQ(i18n::language_for("en_GB.UTF-8"), Language::En);
  EXPECT_EQ(i18n::language_for("e"), Language::Pt);
  EXPECT_EQ(i18n::language_for("pt_BR.UTF-8"), Language::Pt);
  EXPECT_EQ(i18n::language_for("es"), Language::Pt);
  EXPECT_EQ(i18n::language_for(""), Language::Pt);

  EXPECT_EQ(i18n::resolve_language(Language::En), Language::En);
  EXPECT_EQ(i18n::resolve_language(Language::Pt), Language::Pt);
  for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(v);
  EXPECT_EQ(i18n::resolve_language(Language::System), Language::Pt);  // nothing set
  ::setenv("LANG", "EN_GB.UTF-8", 1);
  EXPECT_EQ(i18n::resolve_language(Language::System), Language::En);
  ::setenv("LC_MESSAGES", "pt_BR.UTF-8", 1);  // more specific, set first
  EXPECT_EQ(i18n::resolve_language(Language::System), Language::Pt);
  ::setenv("LANGUAGE", "en_US:pt_BR", 1);
  EXPECT_EQ(i18n::resolve_language(Language::System), Language::En);
  ::setenv("LANGUAGE", "", 1);  // empty counts as not set
  EXPECT_EQ(i18n::resolve_language(Language::System), Language::Pt);
}

// A request without a reply is told by its kind in the person's language, after the context
// lines of the callers; any other failure by its outermost text.
TEST(PersonText, FailedRequestsAreToldInEachLanguage) {
  using Kind = th::http::Failure::Kind;
  const struct {
    Kind kind;
    th::Language language;
    std::string text;
  } cases[] = {
      {Kind::Unreachable, th::Language::Pt,
       "Não foi possível alcançar o serviço. Verifique a conexão e tente de novo."},
      {Kind::Unreachable, th::Language::En,
       "The service can't be reached. Check your connection and try again."},
      {Kind::TimedOut, th::Language::Pt,
       "O serviço não respondeu a tempo. Tente de novo em instantes."},
      {Kind::TimedOut, th::Language::En,
       "The service didn't answer in time. Try again in a moment."},
      {Kind::Refused, th::Language::Pt,
       "O endereço do serviço foi recusado. Verifique o endereço configurado."},
      {Kind::Refused, th::Language::En,
       "The service's address was refused. Check the configured address."},
  };
  for (const auto& c : cases) {
    th::Error bare = th::Error::of(th::http::Failure{c.kind}, th::http::failure_message(c.kind));
    EXPECT_EQ(th::person_text(bare, c.language), c.text);
    EXPECT_EQ(th::person_text(bare.context("o login não foi concluído"), c.language),
              "o login não foi concluído: " + c.text);
  }
  EXPECT_EQ(th::person_text(th::Error("causa").context("fora"), th::Language::En), "fora");
}
