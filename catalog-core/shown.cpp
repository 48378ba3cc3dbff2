/*
 * Stateless string helpers: two build text from names, one decides whether key input is complete.
 */
#include "catalog-core/shown.hpp"

#include "catalog-core/unicode.hpp"

namespace tarnhollow::catalog {

std::string credential_identity(std::string_view domain, std::string_view username) {
  // Without a domain no backslash is added: CORP and ann give CORP\ann, ann alone stays ann.
  if (domain.empty()) return std::string(username);
  std::string out;
  out.reserve(domain.size() + 1 + username.size());
  out.append(domain).append(1, '\\').append(username);
  return out;
}

std::string label_initial(std::string_view label) {
  return unicode::upper_first(label);
}

bool new_key_can_submit(KeyDialogMode mode, std::string_view username,
                        std::string_view private_key) {
  // The private key is tested untrimmed, so blanks alone pass; Generate ignores it.
  return !unicode::trim(username).empty() &&
         (mode == KeyDialogMode::Generate || !private_key.empty());
}

}  // namespace tarnhollow::catalog
