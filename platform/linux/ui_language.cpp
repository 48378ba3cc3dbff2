#include <cstdlib>
#include <string_view>

#include "platform/ui_language.hpp"

namespace tarnhollow::platform {

std::vector<std::string> preferred_ui_languages() {
  // The first of these that is set and not empty decides, as for message catalogs.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::vector<std::string> out;
    std::string_view rest(value);
    // LANGUAGE holds a list separated by ":"; the others hold one name.
    const bool is_list = std::string_view(name) == "LANGUAGE";
    while (true) {
      size_t colon = is_list ? rest.find(':') : std::string_view::npos;
      std::string_view item = rest.substr(0, colon);
      if (!item.empty()) out.emplace_back(item);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (!out.empty()) return out;
  }
  return {};
}

}  // namespace tarnhollow::platform
