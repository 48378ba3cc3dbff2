/*
 * Answers the library's stateless calls by handing them to the core modules, after settling what
 * the core should not decide. Texts and the agents page first pass their language through one
 * resolver, so System becomes a concrete language. Failures are flattened into a bool, an absent
 * value or an error record.
 */
#include "catalog-ffi/library_functions.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/chosen_language.hpp"
#include "core/config.hpp"
#include "core/deep_link.hpp"
#include "core/i18n.hpp"
#include "core/update/update.hpp"
#include "platform/process.hpp"

namespace tarnhollow::catalog {

namespace {

constexpr std::string_view kLogTarget = "tarnhollow_catalog_ffi";

}  // namespace

Language resolve_language(Language language) {
  return i18n::resolve_language(language);
}

std::string t(Language language, std::string_view key) {
  return i18n::t(resolve_language(language), key);
}

std::string t_with(Language language, std::string_view key,
                   const std::map<std::string, std::string>& params) {
  return i18n::t_with(resolve_language(language), key, params);
}

std::optional<std::string> access_link(std::string_view workspace, std::string_view id) {
  return deep_link::build(workspace, id);
}

std::string web_base() {
  // The address is opened in the person's browser: an override may not turn it into plain
  // http towards another machine.
  const char* value = std::getenv("TARNHOLLOW_WEB_URL");
  // A rejected override is ignored without a log line. The null test must come first, as the later
  // checks read the text.
  if (value != nullptr && text::is_utf8(value) && config::check_url(value)) return value;
  return TARNHOLLOW_DEFAULT_WEB_URL;
}

std::optional<std::string> agents_page_url(std::string_view workspace, Language language) {
  return deep_link::agents_page(web_base(), workspace, resolve_language(language) == Language::En);
}

bool apply_pending_update() {
  auto applied = update::apply_pending_update();
  // A successful result may itself be false; only an error is logged.
  if (applied) return *applied;
  log::warn(kLogTarget, "atualização pendente não aplicada: " + applied.error().chain());
  return false;
}

InstallError install_to_path() {
  // The lookup decides only which message is returned: both paths give Failed.
  auto program = platform::sibling_exe_path("tarnhollow");
  if (!program) return {InstallError::Kind::Failed, program.error().message()};
  return {InstallError::Kind::Failed, "instalar no PATH só é suportado no macOS"};
}

}  // namespace tarnhollow::catalog
