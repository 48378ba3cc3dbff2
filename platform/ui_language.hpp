// The user's preferred interface languages, most preferred first, as locale names
// ("pt_BR.UTF-8", "en_GB"...). Empty when none is set.
#pragma once

#include <string>
#include <vector>

namespace tarnhollow::platform {

std::vector<std::string> preferred_ui_languages();

}  // namespace tarnhollow::platform
