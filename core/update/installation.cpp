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
    if (name == session.filename() && same_file(exe, session)) return true;
    if (name == cli.filename() && same_file(exe, cli)) return true;
  }
  return false;
}

Status launch_installer(const fs::path& package) {
  auto exe = platform::current_exe();
  if (!exe) return fail(std::move(exe).error().context("executável atual não encontrado"));
  return launch_installer_for(package, *exe);
}

Status launch_installer_for(const fs::path& package, const fs::path& program) {
  const fs::path* exe = &program;
  platform::SpawnOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c",
               "tar -xzf \"$1\" -C \"$2\" > \"$1.log\" 2>&1; exec \"$3\"",
               "sh",
               package.string(),
               exe->parent_path().string(),
               exe->string()};
  opts.new_session = true;
  auto child = platform::spawn(opts);
  if (!child) return fail(std::move(child).error().context("falha ao disparar a atualização"));
  // Reap it in the background so that it leaves no zombie while we live.
  platform::child_waiter(std::move(*child));
  return {};
}

}  // namespace tarnhollow::update
