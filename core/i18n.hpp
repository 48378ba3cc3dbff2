// The English and Portuguese text tables, compiled in, and the lookup of a dotted key with
// named "{name}" parameters. A key that names no text gives the key itself.
#pragma once

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/state_records.hpp"

namespace tarnhollow::i18n {

using Param = std::pair<std::string_view, std::string_view>;

// English for En, Portuguese otherwise (an unresolved System included). Parameters are
// applied in the order given.
std::string translate(Language language, std::string_view key, std::span<const Param> params);
std::string translate(Language language, std::string_view key, std::initializer_list<Param> params);
std::string t(Language language, std::string_view key);
// The map's entries are the parameters, in the map's order.
std::string t_with(Language language, std::string_view key,
                   const std::map<std::string, std::string>& params);

// En when the user's first preferred interface language begins with "en" (any case), else Pt.
// Settling System from the environment is core/chosen_language.hpp's part.
Language language_for(std::string_view first_preferred);

// The embedded table text (for tests of the tables themselves).
std::string_view table_text(Language language);

}  // namespace tarnhollow::i18n
