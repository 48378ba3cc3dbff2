/*
 * Settles which language to speak: chosen_language loads the saved preference, and
 * resolve_language asks the platform only when it is System.
 */
#include "core/chosen_language.hpp"

#include "core/i18n.hpp"
#include "core/state.hpp"
#include "platform/ui_language.hpp"

namespace tarnhollow::i18n {

Language resolve_language(Language language) {
  if (language != Language::System) return language;
  auto preferred = platform::preferred_ui_languages();
  // An empty list has no front() to read.
  return preferred.empty() ? Language::Pt : language_for(preferred.front());
}

Language chosen_language() {
  auto preferences = state::load_preferences();
  return resolve_language(preferences ? preferences->language : Language::System);
}

}  // namespace tarnhollow::i18n
