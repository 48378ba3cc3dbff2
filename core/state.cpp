/*
 * Keeps the chosen workspace, the recent ones and the preferences in state.json inside a private
 * data folder. Loading takes no lock and falls back to the defaults when the file is missing or
 * unreadable. Saving preferences or selecting a workspace goes through update_state, which locks,
 * loads the current state, applies one change and writes the whole file. These calls first go
 * through data_dir(), which creates and checks the folder, so its failure reaches their callers.
 */
#include "core/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"

namespace tarnhollow::state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarnhollow_core::state";
constexpr std::string_view kStateFile = "state.json";
// Orders the read-change-write of state.json between threads and programs; readers need no
// lock because the file is only ever replaced whole.
constexpr std::string_view kLockFile = "state.json.lock";
// A change holds the lock for one small read and write. The catalog changes the state on the
// thread that sends the window its snapshots, so a program that keeps the lock longer than
// this costs that change, not the window.
constexpr auto kLockWait = std::chrono::seconds(2);

// Gives the empty list for an absent value or one that is not an array, and also when a single
// item is not a string: ["a", 1] yields nothing, not ["a"].
std::vector<std::string> string_list(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return {};
    out.push_back(item.as_string());
  }
  return out;
}

// Each setting stands alone: a missing, mistyped or unknown value leaves that member at its
// default and does not affect the others, so a theme of "blue" still lets the language through.
Preferences read_preferences(const json::Value* v) {
  Preferences p;
  if (v == nullptr || !v->is_object()) return p;
  auto text = [&](std::string_view key) -> const std::string* {
    const json::Value* m = v->find(key);
    return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
  };
  if (const std::string* s = text("theme")) {
    if (*s == "dark")
      p.theme = Theme::Dark;
    else if (*s == "light")
      p.theme = Theme::Light;
  }
  if (const std::string* s = text("language")) {
    if (*s == "pt")
      p.language = Language::Pt;
    else if (*s == "en")
      p.language = Language::En;
  }
  if (const json::Value* m = v->find("retina_default"); m != nullptr && m->is_bool())
    p.retina_default = m->as_bool();
  if (const std::string* s = text("view"); s != nullptr && *s == "list") p.view = View::List;
  p.collapsed_sections = string_list(v->find("collapsed_sections"));
  return p;
}

const char* theme_text(Theme t) {
  switch (t) {
    case Theme::Light:
      return "light";
    case Theme::Dark:
      return "dark";
    case Theme::System:
      break;
  }
  return "system";
}

const char* language_text(Language l) {
  switch (l) {
    case Language::Pt:
      return "pt";
    case Language::En:
      return "en";
    case Language::System:
      break;
  }
  return "system";
}

fs::path state_file(const fs::path& dir) {
  return dir / kStateFile;
}

// Runs change() on the stored state and saves it, with the state's lock held throughout so
// that no other change is lost in between.
template <class Change>
Status update_state(Change change) {
  TH_TRY(auto dir, data_dir());
  // The lock is on a file of its own because each save replaces state.json, and a lock on the
  // replaced file would not hold back a program that opens the new one.
  auto lock = platform::FileLock::acquire_within(dir / kLockFile,
                                                 platform::FileLock::Mode::Exclusive, kLockWait);
  if (!lock) {
    if (lock.error().is<platform::FileLock::Busy>())
      return fail(std::move(lock).error().context(
          "outro programa do tarnhollow está gravando state.json; a mudança não foi gravada"));
    return fail(std::move(lock).error());
  }
  fs::path path = state_file(dir);
  AppState state = load_state(path);
  change(state);
  return save_state(path, state);
}

}  // namespace

Result<fs::path> data_dir() {
  auto where = platform::data_dir_path();
  if (!where)
    return fail(std::move(where).error().context("diretório de dados do usuário não encontrado"));
  const fs::path& dir = *where;
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(Error(ec.message()).context("não foi possível criar " + dir.string()));
  // The mode is given at creation, so a new folder is not open to others even briefly. EEXIST is
  // the usual case after the first run; what is there is checked below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // Kept first, since building the message may overwrite errno.
    int e = errno;
    return fail(Error(std::error_code(e, std::system_category()).message())
                    .context("não foi possível criar " + dir.string()));
  }
  // symlink_status looks at the entry itself. A plain file is refused as not a directory, while a
  // link passes on to make_data_dir_private.
  const auto kind = fs::symlink_status(dir, ec).type();
  if (kind != fs::file_type::directory && kind != fs::file_type::symlink)
    return fail(Error(std::error_code(ENOTDIR, std::system_category()).message())
                    .context("não foi possível criar " + dir.string()));
  // The folder holds the saved login and the log: a link is never followed, and a folder
  // that others may read is made private.
  TH_TRY_VOID(platform::make_data_dir_private(dir));
  return dir;
}

// Serves messages such as the one in reply_outcome, so it gives the bare file name instead of
// failing when the folder cannot be had.
std::string log_file_text() {
  auto dir = data_dir();
  if (!dir) return "tarnhollow.log";
  return (*dir / "tarnhollow.log").string();
}

AppState load_state(const fs::path& path) {
  AppState state;
  auto bytes = atomic_file::read(path);
  if (!bytes) {
    const auto* sys = bytes.error().kind<atomic_file::SystemError>();
    // No file yet is normal on a first run and passes without a warning; other read failures are
    // logged.
    if (sys != nullptr && sys->code == ENOENT) return state;
    log::warn(kTarget, "estado local ilegível (" + path.string() +
                           "), usando o padrão: " + bytes.error().chain());
    return state;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto read = read_state(text);
  if (!read) {
    log::warn(kTarget, "estado local inválido (" + path.string() +
                           "), usando o padrão: " + read.error().message());
    return state;
  }
  return std::move(*read);
}

// Fails only when the text does not parse as JSON; a wrong type under a known key counts as
// absent.
Result<AppState> read_state(std::string_view text) {
  AppState state;
  TH_TRY(json::Value root, json::parse(text));
  const json::Value& v = root;
  if (const json::Value* w = v.find("workspace"); w != nullptr && w->is_string())
    state.workspace = w->as_string();
  state.recent_workspaces = string_list(v.find("recent_workspaces"));
  // Keeps the current workspace among the recent ones: "c" with ["a","b"] becomes ["c","a","b"].
  // One already listed keeps its place, and the cut drops from the end, so the inserted one stays.
  if (state.workspace) {
    auto& recent = state.recent_workspaces;
    if (std::find(recent.begin(), recent.end(), *state.workspace) == recent.end()) {
      recent.insert(recent.begin(), *state.workspace);
      if (recent.size() > kMaxRecentWorkspaces) recent.resize(kMaxRecentWorkspaces);
    }
  }
  state.preferences = read_preferences(v.find("preferences"));
  return state;
}

// Writes each key even at its default. The keys and words must match those that read_state and
// read_preferences look for, as an unknown one is silently read back as the default.
std::string write_state(const AppState& state) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("workspace");
  if (state.workspace)
    w.string(*state.workspace);
  else
    w.null();
  const Preferences& p = state.preferences;
  w.key("preferences").begin_object();
  w.key("theme").string(theme_text(p.theme));
  w.key("language").string(language_text(p.language));
  w.key("retina_default").boolean(p.retina_default);
  w.key("view").string(p.view == View::List ? "list" : "grid");
  w.key("collapsed_sections").begin_array();
  for (const auto& s : p.collapsed_sections) w.string(s);
  w.end_array();
  w.end_object();
  w.key("recent_workspaces").begin_array();
  for (const auto& s : state.recent_workspaces) w.string(s);
  w.end_array();
  w.end_object();
  return out;
}

Status save_state(const fs::path& path, const AppState& state) {
  // A reader sees the previous complete file or this one, never a part.
  return atomic_file::write(path, write_state(state));
}

Result<Preferences> load_preferences() {
  TH_TRY(auto dir, data_dir());
  return load_state(state_file(dir)).preferences;
}

Result<std::optional<std::string>> load_workspace() {
  TH_TRY(auto dir, data_dir());
  return load_state(state_file(dir)).workspace;
}

// The list holds the current workspace even when the file did not, as read_state adds it.
Result<std::vector<std::string>> read_state_part() {
  TH_TRY(auto dir, data_dir());
  return load_state(state_file(dir)).recent_workspaces;
}

Status save_preferences(const Preferences& preferences) {
  return update_state([&](AppState& s) { s.preferences = preferences; });
}

Status select_workspace(std::string_view alias) {
  return update_state([&](AppState& s) {
    s.workspace = std::string(alias);
    auto& recent = s.recent_workspaces;
    // Removing the alias before putting it in front prevents a duplicate and keeps the rest in
    // order: selecting "b" in ["a","b","c"] gives ["b","a","c"].
    recent.erase(std::remove(recent.begin(), recent.end(), alias), recent.end());
    recent.insert(recent.begin(), std::string(alias));
    if (recent.size() > kMaxRecentWorkspaces) recent.resize(kMaxRecentWorkspaces);
  });
}

}  // namespace tarnhollow::state
