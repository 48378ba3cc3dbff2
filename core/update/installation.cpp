#include "core/update/installation.hpp"

#include "platform/process.hpp"

namespace tarnhollow::update {
namespace fs = std::filesystem;

namespace {
// A deleted executable reads back as "<path> (deleted)"; it no longer belongs to the folder.
bool same_file(const fs::path& running, const fs::path& expected) {
  std::error_code ec;
  fs::path canon = fs::canonical(running, ec);
  return (ec ? running : canon) == expected;
}
}  // namespace

bool session_processes_running() {
  auto exe = platform::current_exe();
  if (!exe) return true;
  return session_processes_running_in(exe->parent_path());
}

bool session_processes_running_in(const fs::path& folder) {
  std::error_code ec;
  fs::path canon = fs::canonical(folder, ec);
  if (ec) return true;
  const fs::path session = canon / "tarnhollow-session";
  const fs::path cli = canon / "tarnhollow";
  auto processes = platform::process_executables();
  if (!processes) return true;
  for (const fs::path& exe : *processes) {
    auto name = exe.filename();
    // Started by a bare name and hidden from us: which installation it runs cannot be told.
    if (exe.is_relative() && (name == session.filename() || name == cli.filename())) return true;
    if (name == session.filename() && same_file(exe, session)) return true;
    if (name == cli.filename() && same_file(exe, cli)) return true;
  }
  return false;
}

Status launch_installer(const fs::path& archive) {
  auto exe = platform::current_exe();
  if (!exe) return fail(std::move(exe).error().context("executável atual não encontrado"));
  return launch_installer_for(archive, *exe);
}

namespace {

// Extracts the archive ($1) into a fresh folder beside the installation ($2), and only when
// that worked and it holds the program ($4, the program's file name) swaps the two folders;
// then starts the program ($3), the new one or, after any failure, the old one that was left in
// place. Every tool is named by its absolute path so that PATH cannot choose it.
constexpr const char* kInstallScript = R"(exec >"$1.log" 2>&1
new="$2.update-new"
old="$2.update-old"
/bin/rm -rf -- "$new" "$old"
if /bin/mkdir -m 0700 -- "$new" &&
   /usr/bin/tar -xzf "$1" -C "$new" --no-same-owner &&
   [ -f "$new/$4" ] && [ -x "$new/$4" ] &&
   /bin/chmod --reference="$2" -- "$new"; then
  if /bin/mv -T -- "$2" "$old"; then
    if /bin/mv -T -- "$new" "$2"; then
      /bin/rm -rf -- "$old"
    else
      /bin/mv -T -- "$old" "$2"
    fi
  fi
fi
/bin/rm -rf -- "$new"
exec "$3"
)";

}  // namespace

Status launch_installer_for(const fs::path& archive, const fs::path& program) {
  platform::SpawnOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c",
               kInstallScript,
               "sh",
               archive.string(),
               program.parent_path().string(),
               program.string(),
               program.filename().string()};
  opts.new_session = true;
  auto child = platform::spawn(opts);
  if (!child) return fail(std::move(child).error().context("falha ao disparar a atualização"));
  // Reap it in the background so that it leaves no zombie while we live.
  platform::child_waiter(std::move(*child));
  return {};
}

}  // namespace tarnhollow::update
