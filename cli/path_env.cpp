/*
 * Edits a separator-joined folder list as plain text, then applies that edit to the stored user
 * path. The store is read first, and a list that needs no change is never written back.
 */
#include "cli/path_env.hpp"

#include <vector>

#include "platform/user_path.hpp"

namespace tarnhollow::cli::path_env {
namespace {

// The views point into `list`, which must outlive them. Empty entries survive: "a::b" gives "a",
// "" and "b", and an empty list gives one empty entry.
std::vector<std::string_view> entries(std::string_view list, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(separator, start);
    if (end == std::string_view::npos) {
      out.push_back(list.substr(start));
      return out;
    }
    out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
}

// Only ASCII letters fold: the installer writes the folder the way the system reports it.
bool same_entry(std::string_view entry, std::string_view folder) {
  if (entry.empty() || entry.size() != folder.size()) return false;
  for (size_t i = 0; i < entry.size(); ++i) {
    auto fold = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (fold(entry[i]) != fold(folder[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> edited_list(std::optional<std::string_view> current,
                                       std::string_view folder, Edit edit, char separator) {
  if (edit == Edit::Add) {
    std::string_view text = current.value_or(std::string_view{});
    for (auto e : entries(text, separator)) {
      if (same_entry(e, folder)) return std::nullopt;
    }
    if (text.empty()) return std::string(folder);
    std::string out(text);
    // A trailing separator is reused: "/a:" plus "/b" gives "/a:/b", with no empty entry between
    // them.
    if (out.back() != separator) out += separator;
    out += folder;
    return out;
  }
  if (!current) return std::nullopt;
  bool found = false;
  std::string out;
  // A flag, since `out` may still be empty after a leading empty entry: removing "/x" from
  // ":/a:/x" must keep ":/a".
  bool first = true;
  for (auto e : entries(*current, separator)) {
    if (same_entry(e, folder)) {
      found = true;
      continue;
    }
    if (!first) out += separator;
    out += e;
    first = false;
  }
  if (!found) return std::nullopt;
  // Removing the sole entry yields an empty string, which is still a change to write.
  return out;
}

Status edit_user_path(platform::UserPathStore& store, std::string_view folder, Edit edit) {
  TH_TRY(auto current, store.read());
  std::optional<std::string_view> view;
  if (current) view = *current;
  auto updated = edited_list(view, folder, edit, platform::kPathListSeparator);
  if (!updated) return {};
  return store.write(*updated);
}

}  // namespace tarnhollow::cli::path_env
