#include "cli/skill.hpp"

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "platform/data_dir.hpp"

namespace tarnhollow::cli {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDocument =
#include "cli/skill_document.inc"
    ;

struct AgentTarget {
  std::string name;
  fs::path base;       // its presence tells that the agent is installed
  fs::path skill_dir;  // where its copy of the skill goes
};

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A link to a folder counts as a folder; a file or a dangling link does not.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

Status create_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(ec.message());
  return {};
}

// SKILL.md is replaced through a temporary file, so a link planted in its place is replaced and
// never followed.
Status write_document(const fs::path& skill_dir) {
  return atomic_file::write(skill_dir / "SKILL.md", kDocument, 0644);
}

Status install_for_agent(const AgentTarget& agent) {
  TH_TRY_VOID(create_folder(agent.skill_dir.parent_path()));
  std::error_code ec;
  auto status = fs::symlink_status(agent.skill_dir, ec);
  if (!ec && fs::is_symlink(status)) {
    // Only the link goes, never the folder it points to.
    if (!fs::remove(agent.skill_dir, ec) || ec)
      return fail(ec ? ec.message() : "falha ao remover o link");
  }
  TH_TRY_VOID(create_folder(agent.skill_dir));
  return write_document(agent.skill_dir);
}

}  // namespace

std::string_view skill_document() {
  return kDocument;
}

Status install_skill(std::ostream& out) {
  auto home = platform::home_dir();
  if (!home) return fail("não achei a pasta do usuário");

  fs::path shared = *home / ".agents/skills" / "tarnhollow";
  TH_TRY_VOID(create_folder(shared));
  TH_TRY_VOID(write_document(shared));
  out << (shared / "SKILL.md").string()
      << "  (Codex, Cursor, Gemini CLI, GitHub Copilot, OpenCode e outros que leem "
         "~/.agents/skills)\n";

  std::string claude_env = env_or_empty("CLAUDE_CONFIG_DIR");
  fs::path claude = claude_env.empty() ? *home / ".claude" : fs::path(claude_env);
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  fs::path config = xdg.empty() ? *home / ".config" : fs::path(xdg);

  std::vector<AgentTarget> agents{
      {"Claude Code", claude, claude / "skills" / "tarnhollow"},
      {"Windsurf", *home / ".codeium/windsurf",
       *home / ".codeium/windsurf" / "skills" / "tarnhollow"},
      {"Goose", config / "goose", config / "goose/skills" / "tarnhollow"},
      {"Kiro", *home / ".kiro", *home / ".kiro/skills" / "tarnhollow"},
  };
  for (const auto& agent : agents) {
    if (!is_folder(agent.base)) continue;
    auto done = install_for_agent(agent);
    if (!done) {
      return fail(std::move(done).error().context("instalar a skill para o " + agent.name + " em " +
                                                  agent.skill_dir.string()));
    }
    out << agent.skill_dir.string() << "  (" << agent.name << ")\n";
  }
  out << "Rode de novo depois de atualizar o app, para a skill acompanhar a CLI.\n";
  out.flush();
  return {};
}

}  // namespace tarnhollow::cli
