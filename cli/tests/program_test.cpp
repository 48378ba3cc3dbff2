// The built program, run as the user and the installer run it.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/skill.hpp"
#include "cli/tests/run_program.hpp"
#include "core/version.hpp"

namespace tarnhollow::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::read_all;
using testing::TempDir;

// Runs the built program in a private home, so the real home and its settings stay out of the
// tests. The data folder is named but not created, which lets a test tell whether the program made
// it.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    data_ = dir_.path() / "data";
    fs::create_directories(home_);
  }
  ProgramRun run(const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}) {
    // Empty values make run_program remove the variable, so settings of the developer's shell do
    // not reach the program. Entries given by a test are written over these.
    std::map<std::string, std::string> base{
        {"HOME", home_.string()},  {"XDG_DATA_HOME", data_.string()}, {"XDG_CONFIG_HOME", ""},
        {"CLAUDE_CONFIG_DIR", ""}, {"TARNHOLLOW_API_URL", ""},        {"TARNHOLLOW_ISSUER", ""},
    };
    for (auto& [k, v] : env) base[k] = v;
    return testing::run_program(TARNHOLLOW_CLI_PROGRAM, args, base);
  }
  TempDir dir_;
  fs::path home_;
  fs::path data_;
};

enum class Stream { Out, Err };

TEST_F(ProgramTest, ParseOutcomesGoToTheirStreamWithTheirExitCode) {
  // Built from the version constant, so a new version needs no change here.
  const std::string version_line = std::string("tarnhollow ") + tarnhollow::kVersion + "\n";
  struct Case {
    std::vector<std::string> args;
    Stream stream;
    int code;
    std::string expected;  // found in that stream; the other one stays empty
  };
  // Usage errors go to the error stream with 255, requested help and version text to the output
  // with 0. An option repeated at two levels is refused just like one repeated at the same level.
  // A bad address or issuer does no harm to commands that do not use it, as the `completion` and
  // `skill` rows show. The last row expects an empty text, which is found in any output, so it
  // checks the exit code and the silent error stream.
  const Case cases[] = {
      {{}, Stream::Err, 255, "Usage: tarnhollow [OPTIONS] SUBCOMMAND"},
      {{"--help"}, Stream::Out, 0, "Usage: tarnhollow [OPTIONS] SUBCOMMAND"},
      {{"-h"}, Stream::Out, 0, "Acessos do Tarn Hollow pela linha de comando"},
      {{"--version"}, Stream::Out, 0, version_line},
      {{"-V"}, Stream::Out, 0, version_line},
      {{"help"}, Stream::Out, 0, "Usage: tarnhollow [OPTIONS] SUBCOMMAND"},
      {{"help", "connect"}, Stream::Out, 0, "Usage: tarnhollow connect [OPTIONS] ACESSO"},
      {{"help", "workspace", "use"}, Stream::Out, 0, "Usage: tarnhollow workspace use"},
      {{"workspace", "help", "use"}, Stream::Out, 0, "Usage: tarnhollow workspace use"},
      {{"credential", "help"}, Stream::Out, 0, "Usage: tarnhollow credential"},
      {{"skill", "help", "install"}, Stream::Out, 0, "Usage: tarnhollow skill install"},
      {{"connect", "--help"}, Stream::Out, 0, "-c,--command COMANDO"},
      {{"help", "nope"}, Stream::Err, 255, "nope"},
      {{"workspace"}, Stream::Err, 255, "Usage: tarnhollow workspace [OPTIONS] SUBCOMMAND"},
      {{"credential"}, Stream::Err, 255, "Usage: tarnhollow credential [OPTIONS] SUBCOMMAND"},
      {{"--bogus"}, Stream::Err, 255, "--bogus"},
      {{"ls", "--bogus"}, Stream::Err, 255, "--bogus"},
      {{"nope"}, Stream::Err, 255, "nope"},
      {{"ls", "--version"}, Stream::Err, 255, "--version"},
      {{"connect", "x", "--tty"}, Stream::Err, 255, "--tty"},
      {{"connect", "x", "--user", "u"}, Stream::Err, 255, "--user"},
      {{"ls", "--json", "--json"}, Stream::Err, 255, "--json"},
      {{"--workspace", "a", "ls", "--workspace", "b"}, Stream::Err, 255, "--workspace"},
      {{"--workspace"}, Stream::Err, 255, "--workspace"},
      {{"connect", "x", "-c"}, Stream::Err, 255, "--command"},
      {{"connect"}, Stream::Err, 255, "ACESSO"},
      {{"workspace", "use"}, Stream::Err, 255, "ALIAS"},
      {{"connect", "x", "-t"}, Stream::Err, 255, "-t requires --command"},
      {{"completion"}, Stream::Err, 255, "SHELL"},
      {{"completion", "PowerShell"}, Stream::Err, 255, "{bash,elvish,fish,powershell,zsh}"},
      // Global options after the command, at every level.
      {{"completion", "bash", "--workspace", "w", "--api-url", "ftp://refused"},
       Stream::Out,
       0,
       "complete -F _tarnhollow"},
      {{"skill", "--issuer", "not a url"}, Stream::Out, 0, "name: tarnhollow"},
      {{"__add-to-user-path", "--workspace", "w"}, Stream::Out, 0, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    // The joined arguments name the failing row in the messages.
    for (const auto& a : c.args) line += a + " ";
    ProgramRun r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << line << r.err;
    const std::string& in = c.stream == Stream::Out ? r.out : r.err;
    const std::string& other = c.stream == Stream::Out ? r.err : r.out;
    EXPECT_NE(in.find(c.expected), std::string::npos) << line << "\n" << in;
    EXPECT_EQ(other, "") << line;
    // The search above would also accept text around the version; this row requires the whole
    // output to be that one line.
    if (c.args.size() == 1 && c.args[0] == "--version") {
      EXPECT_EQ(r.out, version_line);
    }
  }
}

TEST_F(ProgramTest, AnEmptyAddressVariableIsUsedAndRefused) {
  // run() drops empty variables, so `env` sets this one.
  for (const char* name : {"TARNHOLLOW_API_URL", "TARNHOLLOW_ISSUER"}) {
    // `env` takes its first argument as an assignment and then starts the program, which therefore
    // sees a variable that is set but empty. The empty text is refused as an address instead of
    // being replaced by the default.
    ProgramRun r = testing::run_program(
        "/usr/bin/env", {std::string(name) + "=", TARNHOLLOW_CLI_PROGRAM, "logout"},
        {{"HOME", home_.string()}, {"XDG_DATA_HOME", data_.string()}});
    EXPECT_EQ(r.exit_code, 255) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_NE(r.err.find("relative URL without a base"), std::string::npos) << name << r.err;
  }
}

TEST_F(ProgramTest, HelpHidesTheInstallerCommandsWhichStillRun) {
  ProgramRun help = run({"--help"});
  EXPECT_EQ(help.out.find("__add-to-user-path"), std::string::npos);
  EXPECT_EQ(help.out.find("__remove-from-user-path"), std::string::npos);
  EXPECT_NE(help.out.find("TARNHOLLOW_ISSUER"), std::string::npos);
  // Hidden commands can still be called by name. With no stored list there is nothing to remove,
  // and that counts as success.
  EXPECT_EQ(run({"__remove-from-user-path"}).exit_code, 0);
}

TEST_F(ProgramTest, AFailingCommandPrintsOneLineAndLogsIt) {
  // Nobody is signed in for the built-in issuer; `ls` never touches the saved login.
  ProgramRun r = run({"ls"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "");
  // Needed before the next check: on an empty text find gives npos, which equals 0 - 1 in size_t,
  // so the comparison would pass without any output.
  ASSERT_FALSE(r.err.empty());
  // The first line break is also the last character, so there is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  std::string log = read_all(data_ / "tarnhollow" / "tarnhollow.log");
  EXPECT_NE(log.find(" INFO tarnhollow_cli: comando: ls"), std::string::npos) << log;
  // The log must hold the same text as the error stream, compared without its final line break.
  EXPECT_NE(log.find("ERROR tarnhollow_cli: " + r.err.substr(0, r.err.size() - 1)),
            std::string::npos)
      << log;
}

TEST_F(ProgramTest, WithoutADataFolderTheCommandRunsUnlogged) {
  // The data folder cannot be created under a file.
  std::ofstream(dir_.path() / "blocker") << "x";
  // The command is expected to end with the same code as when it can log, and without a second
  // line about the folder.
  ProgramRun r = run({"ls"}, {{"XDG_DATA_HOME", (dir_.path() / "blocker").string()}});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(ProgramTest, SkillAndCompletionLeaveNoDataFolder) {
  EXPECT_EQ(run({"skill"}).exit_code, 0);
  EXPECT_EQ(run({"completion", "zsh"}).exit_code, 0);
  EXPECT_EQ(run({"skill", "install"}).exit_code, 0);
  // SetUp does not create this folder, so its absence shows that none of the three commands
  // started a log there.
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(ProgramTest, SkillPrintsTheDocumentByteForByte) {
  ProgramRun r = run({"skill"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(skill_document()));
  // A reverse search that starts at position 0 can match only there, which makes this a test of
  // how the text begins.
  EXPECT_EQ(r.out.rfind("---\nname: tarnhollow\ndescription: \"Use the tarnhollow CLI", 0), 0u);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // A carriage return would mean that line endings were changed on the way into the program or out
  // of it.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  // The line breaks on both sides make sure that a heading fills its own line and is not just
  // mentioned in a sentence.
  for (const char* heading : {"\n## Learn the current CLI\n", "\n## Login is human\n",
                              "\n## Discover accesses\n", "\n## Connect\n", "\n## Run commands\n",
                              "\n## Credentials\n", "\n## Exit codes\n", "\n## Safety rules\n"})
    EXPECT_NE(r.out.find(heading), std::string::npos) << heading;
}

TEST_F(ProgramTest, SkillInstallWritesEveryAgentFolderWithTheSameDocument) {
  // An agent gets a copy only if its own folder already exists, so four are prepared. The shared
  // .agents folder is left out because the program creates it in any case.
  fs::create_directories(home_ / ".claude");
  fs::create_directories(home_ / ".codeium/windsurf");
  fs::create_directories(home_ / ".config/goose");
  fs::create_directories(home_ / ".kiro");
  ProgramRun printed = run({"skill"});
  ProgramRun r = run({"skill", "install"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The order matters: the expected text below pairs each index with an agent's name, in the order
  // in which the program prints them.
  const fs::path copies[] = {
      home_ / ".agents/skills/tarnhollow",
      home_ / ".claude/skills/tarnhollow",
      home_ / ".codeium/windsurf/skills/tarnhollow",
      home_ / ".config/goose/skills/tarnhollow",
      home_ / ".kiro/skills/tarnhollow",
  };
  for (const auto& dir : copies) EXPECT_EQ(read_all(dir / "SKILL.md"), printed.out) << dir;
  // The shared copy is listed by the path of its document, the agents' copies by their folder.
  std::string expected = (copies[0] / "SKILL.md").string() +
                         "  (Codex, Cursor, Gemini CLI, GitHub Copilot, OpenCode e outros que leem "
                         "~/.agents/skills)\n" +
                         copies[1].string() + "  (Claude Code)\n" + copies[2].string() +
                         "  (Windsurf)\n" + copies[3].string() + "  (Goose)\n" +
                         copies[4].string() + "  (Kiro)\n" +
                         "Rode de novo depois de atualizar o app, para a skill acompanhar a CLI.\n";
  EXPECT_EQ(r.out, expected);
  // Running it again changes nothing.
  ProgramRun again = run({"skill", "install"});
  EXPECT_EQ(again.out, expected);
}

TEST_F(ProgramTest, SkillInstallWithoutAgentsPrintsTwoLinesAndHonoursTheVariables) {
  ProgramRun r = run({"skill", "install"});
  ASSERT_EQ(r.exit_code, 0);
  // One line is for the shared copy and one is the reminder to run the command again after an
  // update.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

  // Both variables name the folder that stands in for the one under the home: Claude's copy goes
  // directly below the first, Goose's below the `goose` folder of the second.
  fs::path claude = dir_.path() / "claude-config";
  fs::path config = dir_.path() / "config";
  fs::create_directories(claude);
  fs::create_directories(config / "goose");
  fs::create_directories(home_ / ".claude");  // not looked at while the variable is set
  ProgramRun set = run({"skill", "install"}, {{"CLAUDE_CONFIG_DIR", claude.string()},
                                              {"XDG_CONFIG_HOME", config.string()}});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_TRUE(fs::is_regular_file(claude / "skills/tarnhollow/SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(config / "goose/skills/tarnhollow/SKILL.md"));
  EXPECT_FALSE(fs::exists(home_ / ".claude/skills"));
}

TEST_F(ProgramTest, SkillInstallReplacesPlantedLinksWithoutFollowingThem) {
  fs::path shared = home_ / ".agents/skills/tarnhollow";
  fs::create_directories(shared);
  // Stands outside the home. Writing through the link would replace its text, so the unchanged
  // text shows that the link itself was replaced.
  fs::path victim = dir_.path() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, shared / "SKILL.md");
  // An agent's skill folder that links to the shared one becomes a folder of its own.
  fs::create_directories(home_ / ".kiro/skills");
  fs::create_directory_symlink(shared, home_ / ".kiro/skills/tarnhollow");

  ProgramRun r = run({"skill", "install"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_all(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(shared / "SKILL.md"));
  EXPECT_EQ(read_all(shared / "SKILL.md"), std::string(skill_document()));
  EXPECT_FALSE(fs::is_symlink(home_ / ".kiro/skills/tarnhollow"));
  EXPECT_EQ(read_all(home_ / ".kiro/skills/tarnhollow/SKILL.md"), std::string(skill_document()));
  // Clearing the agent's folder through its link would have emptied the shared folder, which is
  // written earlier in the run; its document must still be there.
  EXPECT_TRUE(fs::is_regular_file(shared / "SKILL.md"));
}

TEST_F(ProgramTest, SkillInstallFailuresEndWith255AndNoLog) {
  // The shared folder cannot be created: the system's text alone.
  std::ofstream(home_ / ".agents") << "not a folder";
  // The shared copy comes first, so its failure leaves nothing printed. Its message lacks the
  // "instalar" prefix that agents' failures carry.
  ProgramRun shared = run({"skill", "install"});
  EXPECT_EQ(shared.exit_code, 255);
  EXPECT_EQ(shared.out, "");
  EXPECT_EQ(shared.err.find("instalar"), std::string::npos) << shared.err;
  // While this file is there, the next run would fail at the shared folder again and not get as
  // far as the agent.
  fs::remove(home_ / ".agents");

  // An agent failing stops the run with its name and folder, after what was printed.
  fs::create_directories(home_ / ".kiro");
  std::ofstream(home_ / ".kiro/skills") << "not a folder";
  ProgramRun agent = run({"skill", "install"});
  EXPECT_EQ(agent.exit_code, 255);
  EXPECT_EQ(agent.err.rfind("instalar a skill para o Kiro em " +
                                (home_ / ".kiro/skills/tarnhollow").string() + ": ",
                            0),
            0u)
      << agent.err;
  // The one line is the shared copy, finished before the agent failed. The closing reminder is not
  // printed after a failure.
  EXPECT_EQ(std::count(agent.out.begin(), agent.out.end(), '\n'), 1) << agent.out;
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(ProgramTest, UserPathCommandsAddOnceAndRemoveOnlyTheirFolder) {
  fs::path config = dir_.path() / "config";
  fs::path file = config / "environment.d/60-user-path.conf";
  fs::create_directories(file.parent_path());
  // The empty entry between the two colons has to survive both the adding and the removing.
  std::ofstream(file) << "PATH=${PATH}:/opt/a::/opt/b\n";
  // The commands take no folder argument; they use the one that holds the program. It is resolved
  // here so that the text equals the entry written to the file, even if the path contains links.
  std::string folder = fs::canonical(TARNHOLLOW_CLI_PROGRAM).parent_path().string();
  std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", config.string()}};

  // The second run must find the entry of the first and add no other.
  for (int i = 0; i < 2; ++i) {
    ProgramRun add = run({"__add-to-user-path"}, env);
    EXPECT_EQ(add.exit_code, 0) << add.err;
    EXPECT_EQ(add.out + add.err, "");
  }
  EXPECT_EQ(read_all(file), "PATH=${PATH}:/opt/a::/opt/b:" + folder + "\n");

  ProgramRun remove = run({"__remove-from-user-path"}, env);
  EXPECT_EQ(remove.exit_code, 0) << remove.err;
  // Removing takes the folder and its separator, so the file is back to its first text.
  EXPECT_EQ(read_all(file), "PATH=${PATH}:/opt/a::/opt/b\n");
  // Nothing stored, nothing to take out.
  fs::remove(file);
  EXPECT_EQ(run({"__remove-from-user-path"}, env).exit_code, 0);
  // Removing from a missing list must not create the file.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace tarnhollow::cli
