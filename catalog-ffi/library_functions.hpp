// The library's free functions, which need no catalog: texts, links, the pending update and
// the refused PATH installation. They keep no state between calls.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog-ffi/wire/interface.hpp"

namespace tarnhollow::catalog {

// Pt and En stay; System follows the user's first preferred interface language, asked anew
// at every call: En when it begins with "en" in any case, Pt otherwise.
Language resolve_language(Language language);

std::string t(Language language, std::string_view key);
std::string t_with(Language language, std::string_view key,
                   const std::map<std::string, std::string>& params);

// "tarnhollow://connect/{workspace}/{id}", absent when either is not an identifier.
std::optional<std::string> access_link(std::string_view workspace, std::string_view id);

// TARNHOLLOW_WEB_URL when it is set, UTF-8 and a secure endpoint (https, or http to a loopback
// host); the built-in web application address otherwise.
std::string web_base();
std::optional<std::string> agents_page_url(std::string_view workspace, Language language);

// True when the installer of a downloaded update was started; problems are logged and give
// false.
bool apply_pending_update();

// This platform has no PATH installation: the refusal's text.
InstallError install_to_path();

}  // namespace tarnhollow::catalog
