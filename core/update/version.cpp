/*
 * Compares version texts after trimming them and dropping one leading "v"; text that does not
 * parse makes both comparisons false, so it never counts as older or equal.
 */
#include "core/update/version.hpp"

#include "base/semver.hpp"
#include "base/text.hpp"

namespace tarnhollow::update {

namespace {
std::string_view strip(std::string_view s) {
  s = text::trim_space(s);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}
}  // namespace

bool is_older(std::string_view a, std::string_view b) {
  auto va = semver::parse(strip(a));
  auto vb = semver::parse(strip(b));
  if (!va || !vb) return false;
  // Build metadata only breaks ties: it is compared when precedence finds both versions equal.
  if (int c = semver::compare_precedence(*va, *vb); c != 0) return c < 0;
  return semver::compare_build(*va, *vb) < 0;
}

bool same_version(std::string_view a, std::string_view b) {
  auto va = semver::parse(strip(a));
  auto vb = semver::parse(strip(b));
  if (!va || !vb) return false;
  return semver::compare_precedence(*va, *vb) == 0 && semver::compare_build(*va, *vb) == 0;
}

}  // namespace tarnhollow::update
