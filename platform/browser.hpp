// Opens a URL in the person's default browser.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace tarnhollow::platform {

// Starts the opener with the URL as its only argument, detached from this process (its own
// session, standard streams on /dev/null) and without waiting for it: a browser may run for
// as long as it likes. The opener is the program named by BROWSER when that is set and not
// empty, else xdg-open; a name without "/" is looked up in PATH. Fails when the opener cannot
// be found or started.
Status open_browser(std::string_view url);

}  // namespace tarnhollow::platform
