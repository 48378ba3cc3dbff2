// The completion scripts of the built program, loaded into the real shells.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/completion.hpp"
#include "cli/tests/run_program.hpp"

namespace tarnhollow::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TempDir;

// Gets the script from the built program, so the tests see what a user would load. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value. Warnings would show up
// as error output.
std::string script_of(const std::string& shell) {
  ProgramRun r = testing::run_program(TARNHOLLOW_CLI_PROGRAM, {"completion", shell});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

// Runs `shell args... file` where the file holds `text`.
ProgramRun run_shell(const std::string& shell, std::vector<std::string> args,
                     const std::string& text, const TempDir& dir) {
  fs::path file = dir.path() / "script";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // shell reads it.
  std::ofstream(file) << text;
  // The file goes after the options, as the shells take the first plain argument for the script to
  // run.
  args.push_back(file.string());
  // The shells keep their own state under these folders: a private set per test.
  const std::string home = dir.path().string();
  return testing::run_program(shell, args,
                              {{"HOME", home},
                               {"XDG_CONFIG_HOME", home + "/.config"},
                               {"XDG_DATA_HOME", home + "/.local/share"},
                               {"XDG_STATE_HOME", home + "/.local/state"},
                               {"XDG_CACHE_HOME", home + "/.cache"},
                               {"XDG_RUNTIME_DIR", ""}});
}

bool have(const std::string& program) {
  return fs::exists(program);
}

TEST(Completion, EveryShellHasAScriptWithoutTheHiddenCommands) {
  for (const char* shell : {"bash", "elvish", "fish", "powershell", "zsh"}) {
    std::string script = script_of(shell);
    // A low bound that only catches an empty or cut-off script; the words searched below check the
    // content.
    EXPECT_GT(script.size(), 500u) << shell;
    EXPECT_EQ(script.find("__add-to-user-path"), std::string::npos) << shell;
    EXPECT_EQ(script.find("__remove-from-user-path"), std::string::npos) << shell;
    for (const char* word : {"credential", "workspace", "api-url", "json", "powershell"})
      EXPECT_NE(script.find(word), std::string::npos) << shell << " " << word;
  }
}

TEST(Completion, BashCompletesCommandsOptionsAndShells) {
  TempDir dir;
  // comp plays the part of bash: it fills in the words and the index of the one being completed,
  // calls the script's function and prints its answer. For `comp tarnhollow cre` there are two
  // words, so COMP_CWORD is 1.
  std::string driver = script_of("bash") + R"(
comp() {
  COMP_WORDS=("$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=()
  _tarnhollow
  echo "${COMPREPLY[*]}"
}
comp tarnhollow cre
comp tarnhollow completion ''
comp tarnhollow workspace ''
comp tarnhollow --workspace ls ''
comp tarnhollow ls --js
comp tarnhollow __add
comp tarnhollow completion bash ''
comp tarnhollow skill -h ''
)";
  ProgramRun r = run_shell("/bin/bash", {"--norc", "--noprofile"}, driver, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // One line per call. After `--workspace ls` the "ls" is the option's value, so the top-level
  // commands are still offered. The two empty lines are the hidden command, which must not be
  // suggested, and `completion bash`, which takes nothing more.
  EXPECT_EQ(r.out,
            "credential\n"
            "bash elvish fish powershell zsh\n"
            "ls use help\n"
            "login logout ls connect workspace credential skill completion help\n"
            "--json\n"
            "\n"
            "\n"
            "install help\n");
}

TEST(Completion, ZshAndFishScriptsParse) {
  TempDir dir;
  if (!have("/usr/bin/zsh") || !have("/usr/bin/fish")) GTEST_SKIP() << "zsh or fish missing";
  // With -n the shell only parses the script and runs nothing, so this finds syntax errors and not
  // wrong suggestions.
  ProgramRun zsh = run_shell("/usr/bin/zsh", {"-n"}, script_of("zsh"), dir);
  EXPECT_EQ(zsh.exit_code, 0) << zsh.err;
  ProgramRun fish = run_shell("/usr/bin/fish", {"-n"}, script_of("fish"), dir);
  EXPECT_EQ(fish.exit_code, 0) << fish.err;
}

TEST(Completion, FishCompletesThroughItsOwnEngine) {
  TempDir dir;
  if (!have("/usr/bin/fish")) GTEST_SKIP() << "fish missing";
  // complete -C returns what fish would offer for the given command line. Each candidate has its
  // description after a tab, and the last call cuts that off so that only the names are compared.
  std::string driver = script_of("fish") + R"(
complete -C 'tarnhollow cre'
echo ==
complete -C 'tarnhollow completion '
echo ==
complete -C 'tarnhollow workspace ' | string match -r '^\S+'
)";
  ProgramRun r = run_shell("/usr/bin/fish", {"--no-config"}, driver, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "credential\tGerencia as credenciais guardadas do workspace (senha ou chave SSH)\n"
            "==\nbash\nelvish\nfish\npowershell\nzsh\n==\nhelp\nls\nuse\n");
}

TEST(Completion, ZshCompletesThroughTheScriptsWalker) {
  TempDir dir;
  if (!have("/usr/bin/zsh")) GTEST_SKIP() << "zsh missing";
  // The completion system's builtins are replaced by ones that print what they are given.
  std::string driver = R"(
compdef() { :; }
_describe() { local arr=${@[-1]}; print -r -- "${(j: :)${(@)${(P)arr}%%:*}}"; }
compadd() { print -r -- "${(j: :)${(P)2}}"; }
_default() { print default; }
)" + script_of("zsh") + R"(
t() { words=("$@"); CURRENT=${#words}; _tarnhollow; }
t tarnhollow cre
t tarnhollow completion ''
t tarnhollow workspace use --
)";
  ProgramRun r = run_shell("/usr/bin/zsh", {"-f"}, driver, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // "cre" still lists every command: the script hands over all candidates and zsh itself would
  // filter them by prefix. The bash script has to do that filtering on its own.
  EXPECT_EQ(r.out,
            "login logout ls connect workspace credential skill completion help\n"
            "bash elvish fish powershell zsh\n"
            "--help -h --workspace --api-url --issuer\n");
}

TEST(Completion, ElvishScriptRunsWhenTheEditorIsStubbed) {
  TempDir dir;
  if (!have("/usr/bin/elvish")) GTEST_SKIP() << "elvish missing";
  std::string script = script_of("elvish");
  // The editor exists only in an interactive elvish: the completer is kept in a variable instead.
  const std::string hook = "set edit:completion:arg-completer[tarnhollow] = ";
  auto at = script.find(hook);
  // Without this stop, replace would throw on a position that was not found. If the script's
  // wording changes, the text searched for here has to change with it.
  ASSERT_NE(at, std::string::npos);
  script.replace(at, hook.size(), "var completer = ");
  // Building a candidate needs the editor module as well, so each one is reduced to its plain
  // text, which the driver can join and print.
  const std::string cand = "edit:complex-candidate $text &display=$text'  '$desc";
  at = script.find(cand);
  ASSERT_NE(at, std::string::npos);
  script.replace(at, cand.size(), "put $text");
  script += R"(
echo (str:join ' ' [($completer tarnhollow completion '')])
echo (str:join ' ' [($completer tarnhollow workspace ls -)])
)";
  ProgramRun r = run_shell("/usr/bin/elvish", {"-norc"}, script, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The options come in a fixed order, with the command's own --json after the general ones.
  EXPECT_EQ(r.out,
            "bash elvish fish powershell zsh\n"
            "--help -h --workspace --api-url --issuer --json\n");
}

}  // namespace
}  // namespace tarnhollow::cli
