/*
 * Passes argument lists to parse_command_line inside the test process and checks the Cli value,
 * the exit code and the text of both streams. A list goes through parse, which adds the program
 * name and captures the streams; parse_ok also unwraps the Cli of a parse that has to succeed. The
 * parser reads environment variables, which the whole process shares, so the fixture clears two of
 * them before each of its tests, and a test that needs one sets it before parsing. The last test
 * leaves the parser aside and checks how a saved credential is matched with a user name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cli/grammar.hpp"

namespace tarnhollow::cli {
namespace {

struct Parsed {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  // The parser takes its arguments as main does, with the program name at index 0: {"ls"} arrives
  // as argc 2 and an empty list as argc 1.
  args.insert(args.begin(), "tarnhollow");
  std::vector<const char*> argv;
  // The pointers refer to the strings in args, so args must not change from here until the parser
  // has returned.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Parsed p{parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err), {}, {}};
  p.out = out.str();
  p.err = err.str();
  return p;
}

// A failed parse is recorded without ending the test, and a default Cli is returned. A std::get in
// the caller can then throw if the default holds another command, so look at the first reported
// failure.
Cli parse_ok(std::vector<std::string> args) {
  auto p = parse(std::move(args));
  EXPECT_TRUE(p.outcome.cli.has_value()) << p.err;
  return p.outcome.cli.value_or(Cli{});
}

class GrammarTest : public ::testing::Test {
 protected:
  // Values from the developer's shell or from an earlier test in the same process would otherwise
  // replace the built-in defaults that the tests compare with.
  void SetUp() override {
    ::unsetenv("TARNHOLLOW_API_URL");
    ::unsetenv("TARNHOLLOW_ISSUER");
  }
};

TEST_F(GrammarTest, GlobalOptionsBeforeAndAfterTheCommandGiveTheSameCli) {
  Cli before = parse_ok({"--workspace", "w1", "--api-url", "http://127.0.0.1:1", "ls", "--json"});
  Cli after = parse_ok({"ls", "--json", "--api-url", "http://127.0.0.1:1", "--workspace", "w1"});
  for (const Cli* c : {&before, &after}) {
    EXPECT_EQ(c->workspace, "w1");
    EXPECT_EQ(c->api_url, "http://127.0.0.1:1");
    EXPECT_EQ(c->issuer, TARNHOLLOW_DEFAULT_ISSUER);
    ASSERT_TRUE(std::holds_alternative<LsCommand>(c->command));
    EXPECT_TRUE(std::get<LsCommand>(c->command).json);
  }
  // Deeper levels too.
  Cli deep = parse_ok({"workspace", "use", "--workspace", "w2", "alias"});
  // The option stands between `use` and its positional argument, yet it sets the field of the
  // top-level Cli and leaves "alias" to the subcommand.
  EXPECT_EQ(deep.workspace, "w2");
  EXPECT_EQ(std::get<WorkspaceUse>(std::get<WorkspaceGroup>(deep.command).command).alias, "alias");
}

TEST_F(GrammarTest, CommandLineWinsOverEnvironmentWhichWinsOverDefault) {
  Cli plain = parse_ok({"login"});
  EXPECT_EQ(plain.api_url, TARNHOLLOW_DEFAULT_API_URL);
  EXPECT_FALSE(plain.workspace.has_value());

  ::setenv("TARNHOLLOW_API_URL", "https://env.example", 1);
  ::setenv("TARNHOLLOW_ISSUER", "https://issuer.example/realms/r", 1);
  Cli env = parse_ok({"logout"});
  EXPECT_EQ(env.api_url, "https://env.example");
  EXPECT_EQ(env.issuer, "https://issuer.example/realms/r");
  // Each setting is resolved by itself: the address comes from the command line while the issuer
  // still comes from the environment.
  Cli given = parse_ok({"logout", "--api-url", "https://cli.example"});
  EXPECT_EQ(given.api_url, "https://cli.example");
  EXPECT_EQ(given.issuer, "https://issuer.example/realms/r");

  // Set but empty is still set: the empty text is used, never the default.
  ::setenv("TARNHOLLOW_API_URL", "", 1);
  Cli empty = parse_ok({"logout"});
  EXPECT_EQ(empty.api_url, "");
  EXPECT_EQ(empty.issuer, "https://issuer.example/realms/r");
  ::unsetenv("TARNHOLLOW_ISSUER");
  auto bare = parse({});
  EXPECT_EQ(bare.outcome.exit_code, kFailureExitCode);
  EXPECT_NE(bare.err.find("error:"), std::string::npos) << bare.err;
}

TEST_F(GrammarTest, ConnectFields) {
  // A lone "-" is taken as the value of -c, not as an option. The user text keeps its backslash
  // and is not split into domain and name.
  Cli c = parse_ok({"connect", "srv", "-c", "-", "-t", "-l", "CORP\\ana"});
  const auto& cmd = std::get<ConnectCommand>(c.command);
  EXPECT_EQ(cmd.acesso, "srv");
  EXPECT_EQ(cmd.command, "-");
  EXPECT_TRUE(cmd.tty);
  EXPECT_EQ(cmd.user, "CORP\\ana");

  Cli bare = parse_ok({"connect", " spaced name "});
  const auto& b = std::get<ConnectCommand>(bare.command);
  EXPECT_EQ(b.acesso, " spaced name ");
  EXPECT_FALSE(b.command.has_value());
  EXPECT_FALSE(b.tty);
  EXPECT_FALSE(b.user.has_value());
}

TEST_F(GrammarTest, CredentialSubcommands) {
  Cli set = parse_ok({"credential", "set", "CORP\\ana", "--domain", "D", "--password-stdin"});
  const auto& s = std::get<CredentialSet>(std::get<CredentialGroup>(set.command).command);
  EXPECT_EQ(s.usuario, "CORP\\ana");
  EXPECT_EQ(s.domain, "D");
  EXPECT_TRUE(s.password_stdin);
  EXPECT_FALSE(s.key_file.has_value());
  EXPECT_FALSE(s.passphrase_stdin);

  Cli key = parse_ok({"credential", "set", "root", "--key-file", "-", "--passphrase-stdin"});
  const auto& k = std::get<CredentialSet>(std::get<CredentialGroup>(key.command).command);
  EXPECT_EQ(k.key_file, "-");
  EXPECT_TRUE(k.passphrase_stdin);

  Cli rm = parse_ok({"credential", "rm", "abc"});
  EXPECT_EQ(std::get<CredentialRm>(std::get<CredentialGroup>(rm.command).command).id, "abc");
  Cli gen = parse_ok({"credential", "generate", "u"});
  EXPECT_EQ(std::get<CredentialGenerate>(std::get<CredentialGroup>(gen.command).command).usuario,
            "u");
  Cli ls = parse_ok({"credential", "ls", "--json"});
  EXPECT_TRUE(std::get<CredentialLs>(std::get<CredentialGroup>(ls.command).command).json);

  // Refused are a domain or a password together with a key file, a passphrase without a key file,
  // and a missing positional argument. The first element spells out its type so that the compiler
  // can deduce the type of the list.
  for (std::vector<std::string> bad : {
           std::vector<std::string>{"credential", "set", "u", "--domain", "d", "--key-file", "f"},
           {"credential", "set", "u", "--password-stdin", "--key-file", "f"},
           {"credential", "set", "u", "--passphrase-stdin"},
           {"credential", "set"},
           {"credential", "rm"},
       }) {
    auto p = parse(bad);
    EXPECT_FALSE(p.outcome.cli.has_value()) << bad.back();
    EXPECT_EQ(p.outcome.exit_code, kFailureExitCode);
    EXPECT_TRUE(p.out.empty());
    EXPECT_NE(p.err.find("Usage: tarnhollow credential"), std::string::npos) << p.err;
  }
}

TEST_F(GrammarTest, SkillCompletionAndInstallerCommands) {
  // `skill` alone is a complete command with no action, unlike `workspace` alone, which is a usage
  // error.
  EXPECT_FALSE(std::get<SkillCommand>(parse_ok({"skill"}).command).action.has_value());
  EXPECT_EQ(std::get<SkillCommand>(parse_ok({"skill", "install"}).command).action,
            SkillAction::Install);
  const std::pair<const char*, CompletionShell> shells[] = {
      {"bash", CompletionShell::Bash}, {"elvish", CompletionShell::Elvish},
      {"fish", CompletionShell::Fish}, {"powershell", CompletionShell::Powershell},
      {"zsh", CompletionShell::Zsh},
  };
  for (const auto& [name, shell] : shells)
    EXPECT_EQ(std::get<CompletionCommand>(parse_ok({"completion", name}).command).shell, shell);
  EXPECT_TRUE(
      std::holds_alternative<AddToUserPathCommand>(parse_ok({"__add-to-user-path"}).command));
  EXPECT_TRUE(std::holds_alternative<RemoveFromUserPathCommand>(
      parse_ok({"__remove-from-user-path"}).command));

  // Shell names are compared with their case, so "PowerShell" is not "powershell".
  auto p = parse({"completion", "PowerShell"});
  EXPECT_EQ(p.outcome.exit_code, kFailureExitCode);
  EXPECT_NE(p.err.find("bash,elvish,fish,powershell,zsh"), std::string::npos) << p.err;
}

TEST_F(GrammarTest, WithAnEnvironmentVariableAnEmptyCommandLineIsAUsageError) {
  ::setenv("TARNHOLLOW_API_URL", "https://env.example", 1);
  auto p = parse({});
  EXPECT_EQ(p.outcome.exit_code, kFailureExitCode);
  EXPECT_TRUE(p.out.empty());
  EXPECT_NE(p.err.find("error:"), std::string::npos) << p.err;
  auto group = parse({"workspace"});
  EXPECT_EQ(group.outcome.exit_code, kFailureExitCode);
  EXPECT_NE(group.err.find("error:"), std::string::npos) << group.err;
}

TEST_F(GrammarTest, HiddenCommandsStayOutOfTheHelpAndTheTree) {
  auto p = parse({"--help"});
  EXPECT_EQ(p.outcome.exit_code, 0);
  EXPECT_EQ(p.out.find("__add-to-user-path"), std::string::npos);
  EXPECT_EQ(p.out.find("__remove-from-user-path"), std::string::npos);
  EXPECT_NE(p.out.find("Endereço da api"), std::string::npos);
  EXPECT_NE(p.out.find("TARNHOLLOW_API_URL"), std::string::npos);
  EXPECT_NE(p.out.find(TARNHOLLOW_DEFAULT_ISSUER), std::string::npos);

  // The tree does contain the hidden commands, marked by a flag. Only the top level is counted,
  // and another hidden command there has to raise the 2.
  TreeCommand tree = command_tree();
  int hidden = 0;
  for (const auto& sub : tree.subcommands) hidden += sub.hidden ? 1 : 0;
  EXPECT_EQ(hidden, 2);
}

TEST(CredentialMatchesUser, AsciiCaseAndDomains) {
  struct Case {
    std::string_view username, domain, user;
    // No value means that the domain is not compared; an empty text matches only a credential
    // saved without a domain.
    std::optional<std::string_view> given_domain;
    bool match;
  };
  // Names and domains are compared without regard to ASCII case, so "corp" matches "CORP". Other
  // letters must be identical: "USUÁRIO" fails against "Usuário" because Á and á differ, while
  // "usuário" matches.
  const Case cases[] = {
      {"admin", "CORP", "ADMIN", std::nullopt, true},
      {"admin", "CORP", "admin", std::nullopt, true},
      {"admin", "CORP", "Admin", "corp", true},
      {"admin", "CORP", "admin", "other", false},
      {"admin", "CORP", "admin", "", false},
      {"admin", "", "admin", "", true},
      {"Usuário", "", "USUÁRIO", std::nullopt, false},
      {"Usuário", "", "usuário", std::nullopt, true},
      {"admin", "CORP", "admin2", std::nullopt, false},
  };
  for (const auto& c : cases) {
    api::credential::StoredCredential saved;
    saved.username = c.username;
    saved.domain = c.domain;
    EXPECT_EQ(credential_matches_user(saved, c.user, c.given_domain), c.match)
        << c.username << " " << c.domain << " / " << c.user << " "
        << c.given_domain.value_or("(none)");
  }
}

}  // namespace
}  // namespace tarnhollow::cli
