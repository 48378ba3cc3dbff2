// The display language as the environment and the person's preferences settle it: the programs'
// side of the text tables (core/i18n.hpp), which reads the environment and state.json.
#pragma once

#include "core/state_records.hpp"

namespace tarnhollow::i18n {

// Pt and En stay; System becomes En when the user's first preferred interface language
// begins with "en" (any case), else Pt.
Language resolve_language(Language language);
// The language the person chose in the preferences, resolved (the system's when none can be
// read): what the programs without a window of their own tell the person in.
Language chosen_language();

}  // namespace tarnhollow::i18n
