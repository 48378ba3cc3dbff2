// The only translation unit that sees CLI11: it is heavy to compile, so everything else works
// with `Cli` and `TreeCommand`.
#include "cli/grammar.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>

#include "core/version.hpp"

#ifndef TARNHOLLOW_DEFAULT_API_URL
#error "TARNHOLLOW_DEFAULT_API_URL must come from the build"
#endif
#ifndef TARNHOLLOW_DEFAULT_ISSUER
#error "TARNHOLLOW_DEFAULT_ISSUER must come from the build"
#endif

namespace tarnhollow::cli {
namespace {

constexpr const char* kProgram = "tarnhollow";
// These two names are used both to read the environment and to write the help text, so the help
// cannot name a different variable.
constexpr const char* kApiUrlEnv = "TARNHOLLOW_API_URL";
constexpr const char* kIssuerEnv = "TARNHOLLOW_ISSUER";
constexpr const char* kJsonHelp = "Imprime só JSON no stdout";
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The order is part of the contract: command_from_matches casts an index of this list to
// CompletionShell, so "fish" at index 2 becomes the enumerator with value 2. A name added or moved
// here needs the same change in the enum.
const std::vector<std::string>& shell_names() {
  static const std::vector<std::string> names{"bash", "elvish", "fish", "powershell", "zsh"};
  return names;
}

// A variable that is set counts even when empty: its value is used (and refused later as an
// address), so a mistaken empty setting never silently falls back to production.
std::optional<std::string> env_value(const char* name) {
  // The pointer belongs to the environment and a later change to it may make the pointer invalid,
  // so the text is copied at once.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Shows where --api-url and --issuer come from when the command line leaves them out.
class HelpFormatter final : public CLI::Formatter {
 public:
  // Extends the base description instead of replacing it. Options are recognised by name, so
  // renaming one of them in add_global_options without changing it here would silently drop its
  // note. The defaults are joined to the text by the compiler, which works only while the build
  // macros are string literals.
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = CLI::Formatter::make_option_desc(opt);
    if (opt->get_name() == "--api-url")
      desc += std::string(" [env: ") + kApiUrlEnv + "] [default: " TARNHOLLOW_DEFAULT_API_URL "]";
    else if (opt->get_name() == "--issuer")
      desc += std::string(" [env: ") + kIssuerEnv + "] [default: " TARNHOLLOW_DEFAULT_ISSUER "]";
    return desc;
  }
};

// The built tree with what the conversion and the completion generator need beside it.
struct Tree {
  // Owns the apps and options that the raw pointers below refer to. The top app is on the heap, so
  // those pointers stay valid when a Tree is moved or returned, but not after it is destroyed.
  std::unique_ptr<CLI::App> app;
  std::optional<std::string> api_url_env;
  std::optional<std::string> issuer_env;
  // The accepted values of an option as plain data for describe; the parser refuses other values
  // through its own check on the option.
  std::map<const CLI::Option*, std::vector<std::string>> choices;
  // The apps that carry a `help` subcommand, and the apps that are `help` subcommands.
  std::vector<const CLI::App*> help_commands;
};

// A repeat at the same command level becomes a parse error. The same global option at two levels
// is two separate CLI11 options, which this policy cannot relate; check_globals_once covers that
// case.
CLI::Option* once(CLI::Option* opt) {
  return opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// The global options are declared on every command, so that they are accepted before and after
// it; the values are merged after the parse.
void add_global_options(CLI::App& app) {
  // The type names are more than help text: describe passes them on as the value names of the
  // completion tree.
  once(app.add_option("--workspace", "Usa este workspace só neste comando, sem trocar o atual"))
      ->type_name("WORKSPACE");
  once(app.add_option("--api-url", "Endereço da api"))->type_name("API_URL");
  once(app.add_option("--issuer", "Issuer do Keycloak (realm)"))->type_name("ISSUER");
}

// Gives an ordinary command the global options. The returned pointer is owned by the parent app
// and lives as long as the tree. Commands made with parent.add_subcommand directly, as in
// add_help_command, do not take those options.
CLI::App* add_command(Tree& tree, CLI::App& parent, const std::string& name,
                      const std::string& about) {
  CLI::App* sub = parent.add_subcommand(name, about);
  add_global_options(*sub);
  return sub;
}

void add_help_command(Tree& tree, CLI::App& parent) {
  CLI::App* help = parent.add_subcommand("help", kHelpAbout);
  // Gathers the words that follow, so `help credential set` yields the two names that
  // run_help_command walks down. It is not required: a bare `help` shows the command that carries
  // it.
  help->add_option("COMMAND", "The subcommand whose help is shown")
      ->expected(-1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("");
  // Recorded by address so that is_help_command can later tell this app from the ordinary
  // commands.
  tree.help_commands.push_back(help);
}

CLI::Option* add_flag(CLI::App& app, const std::string& name, const std::string& help) {
  return once(app.add_flag(name, help));
}

CLI::Option* add_json_flag(CLI::App& app) {
  return add_flag(app, "--json", kJsonHelp);
}

void build_workspace_subcommand(Tree& tree, CLI::App& workspace) {
  // Exactly one subcommand: a bare `workspace` makes the parse throw RequiredError, and
  // parse_command_line reads this same minimum to decide whether to show the group's help.
  workspace.require_subcommand(1);
  CLI::App* ls =
      add_command(tree, workspace, "ls", "Lista os workspaces (o atual vem marcado com *)");
  add_json_flag(*ls);
  CLI::App* use = add_command(tree, workspace, "use", "Troca o workspace atual");
  once(use->add_option("ALIAS")->required());
  add_help_command(tree, workspace);
}

void build_credential_subcommand(Tree& tree, CLI::App& credential) {
  credential.require_subcommand(1);
  CLI::App* ls = add_command(tree, credential, "ls",
                             "Lista as credenciais guardadas: usuário, domínio, tipo e último uso");
  add_json_flag(*ls);

  CLI::App* set = add_command(tree, credential, "set",
                              "Guarda ou troca uma credencial, por senha (a padrão) ou por chave "
                              "SSH. Nenhum segredo é aceito como argumento");
  once(set->add_option("USUARIO", "Usuário da credencial")->required());
  auto* domain = once(set->add_option("--domain", "Domínio (só na senha; a chave não tem)"))
                     ->type_name("DOMAIN");
  auto* password_stdin =
      add_flag(*set, "--password-stdin", "Lê a senha do stdin (sem TTY não há prompt)");
  auto* key_file =
      once(set->add_option("--key-file",
                           "Importa esta chave SSH privada (`-` lê do stdin), para device Linux"))
          ->type_name("ARQUIVO");
  auto* passphrase_stdin =
      add_flag(*set, "--passphrase-stdin",
               "Lê a passphrase da chave do stdin (com TTY, ela vem por prompt)");
  // An exclusion in CLI11 works both ways, so the order on the command line does not matter: a key
  // import refuses a domain and a password from standard input. The need on the last line works
  // one way: --key-file alone is valid, --passphrase-stdin alone is not.
  domain->excludes(key_file);
  password_stdin->excludes(key_file);
  passphrase_stdin->needs(key_file);

  CLI::App* generate = add_command(
      tree, credential, "generate",
      "Gera um par de chaves SSH e imprime a chave pública, para o `authorized_keys` do device");
  once(generate->add_option("USUARIO", "Usuário da credencial")->required());

  CLI::App* rm = add_command(tree, credential, "rm",
                             "Remove uma credencial guardada (o id vem do `credential ls`)");
  once(rm->add_option("ID")->required());
  add_help_command(tree, credential);
}

void build_subcommands(Tree& tree, CLI::App& app) {
  add_command(tree, app, "login", "Entra com a conta Brack Moor pelo navegador");
  add_command(tree, app, "logout", "Encerra a sessão deste computador");
  add_json_flag(*add_command(tree, app, "ls", "Lista os acessos do workspace"));

  CLI::App* connect = add_command(
      tree, app, "connect",
      "Abre um acesso: o terminal interativo (no próprio terminal, como o ssh) ou, para área de "
      "trabalho e aplicação, a janela da sessão. Com `-c`, roda um comando num acesso de terminal "
      "e sai com o código de saída dele");
  once(connect
           ->add_option("ACESSO",
                        "Id, nome exato ou parte do nome do acesso, ou o link do acesso "
                        "(`tarnhollow://connect/<workspace>/<id>`), que vale só neste comando. Com "
                        "`-c`, só id, "
                        "nome exato ou link")
           ->required());
  auto* command =
      once(connect->add_option(
               "-c,--command",
               "Roda este comando no shell do device (PowerShell no Windows, shell de "
               "login no Linux), byte a byte, até 16 KiB; script maior vai pelo stdin. "
               "stdout e stderr remotos saem separados, e o stdin é repassado até o EOF"))
          ->type_name("COMANDO");
  // A terminal is requested only for a remote command, so `-t` without `-c` is refused by the
  // parse and never reaches the handler.
  add_flag(*connect, "-t",
           "Com `-c`, roda o comando num terminal (PTY): stdout e stderr chegam juntos")
      ->needs(command);
  once(connect->add_option("-l",
                           "Usa a credencial guardada deste usuário (`usuário` ou "
                           "`DOMÍNIO\\usuário`), como o `ssh -l`, no lugar da credencial em uso do "
                           "acesso. Veja `tarnhollow credential ls`"))
      ->type_name("USUARIO");

  build_workspace_subcommand(
      tree, *add_command(tree, app, "workspace", "Lista e troca o workspace atual"));
  build_credential_subcommand(
      tree, *add_command(tree, app, "credential",
                         "Gerencia as credenciais guardadas do workspace (senha ou chave SSH)"));

  CLI::App* skill = add_command(
      tree, app, "skill",
      "Imprime as instruções de uso da CLI para agentes de IA (em inglês). `skill install` as "
      "instala para os agentes desta máquina");
  // Zero is allowed because a bare `skill` is a complete command that prints the document;
  // skill_action_from_matches tells it from `skill install`.
  skill->require_subcommand(0, 1);
  add_command(tree, *skill, "install",
              "Instala a skill em ~/.agents/skills (Codex, Cursor, Gemini CLI, GitHub Copilot, "
              "OpenCode…) e a liga aos agentes que leem outra pasta (Claude Code, Windsurf, Goose, "
              "Kiro), como o `npx skills add -g`");
  add_help_command(tree, *skill);

  CLI::App* completion = add_command(tree, app, "completion", "Gera o completion do shell");
  auto* shell =
      once(completion->add_option("SHELL")->required())->check(CLI::IsMember(shell_names()));
  // The same list goes to the check above and to this map, so the completion offers just what the
  // parse accepts.
  tree.choices[shell] = shell_names();

  // Reserved for the installer; hidden from the help but accepted like the others.
  add_command(tree, app, "__add-to-user-path",
              "Uso interno do instalador MSI (desktop#12): registra a própria pasta no PATH do "
              "usuário — ver o comentário em `cli/src/path_env`")
      ->group("");
  add_command(tree, app, "__remove-from-user-path",
              "Uso interno do desinstalador MSI (desktop#12): tira a própria pasta do PATH do "
              "usuário — ver o comentário em `cli/src/path_env`")
      ->group("");
  add_help_command(tree, app);
}

// Builds a complete tree on each call and reads the environment again. CLI11 keeps the results of
// a parse inside the apps, so a new call is also the way to get a tree that carries none.
Tree cli_global_args() {
  Tree tree;
  tree.api_url_env = env_value(kApiUrlEnv);
  tree.issuer_env = env_value(kIssuerEnv);
  tree.app = std::make_unique<CLI::App>("Acessos do Tarn Hollow pela linha de comando", kProgram);
  CLI::App& app = *tree.app;
  // Like the help flag below, the formatter is copied from the parent when a subcommand is
  // created. Set any later, it would be missing from the commands, and help_text uses the
  // formatter of the deepest one.
  app.formatter(std::make_shared<HelpFormatter>());
  // Set before the commands are added: subcommands copy the help flag of their parent.
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(kProgram) + " " + kVersion, "Print version");
  app.require_subcommand(1);
  add_global_options(app);
  build_subcommands(tree, app);
  return tree;
}

// ---- rendering of parse outcomes ----

// The command path from the top to the deepest command the parse selected.
std::vector<const CLI::App*> selected_path(const CLI::App& top) {
  // For `credential set ana` the path is tarnhollow, credential, set. Without an argument
  // get_subcommands lists only what the parse selected, and each group accepts at most one, so the
  // first entry is the whole choice at its level. The path has at least the top app, so back() is
  // valid for the callers.
  std::vector<const CLI::App*> path{&top};
  const CLI::App* cur = &top;
  for (;;) {
    auto subs = cur->get_subcommands();
    if (subs.empty()) break;
    cur = subs.front();
    path.push_back(cur);
  }
  return path;
}

// The full path, such as "tarnhollow credential set", is passed to the formatter so that the usage
// line can be typed as shown.
std::string path_name(const std::vector<const CLI::App*>& path) {
  std::string name;
  for (const auto* app : path) {
    if (!name.empty()) name += ' ';
    name += app->get_name();
  }
  return name;
}

std::string help_text(const std::vector<const CLI::App*>& path) {
  return path.back()->get_formatter()->make_help(path.back(), path_name(path),
                                                 CLI::AppFormatMode::Normal);
}

// The usage printed belongs to the last command of the path, so a caller chooses what is shown by
// where its path ends. The path must not be empty.
void print_usage_error(const std::vector<const CLI::App*>& path, const std::string& message,
                       std::ostream& err) {
  HelpFormatter formatter;
  err << "error: " << message << "\n\n"
      << formatter.make_usage(path.back(), path_name(path)) << "\n"
      << "For more information, try '--help'.\n";
  err.flush();
}

// `help [COMMAND]...`: the help of the named command below the one that carries it.
int run_help_command(const std::vector<const CLI::App*>& path, std::ostream& out,
                     std::ostream& err) {
  const CLI::App* help = path.back();
  // Drops `help` itself and starts at the command that carries it, so `credential help set` looks
  // for `set` below credential, and `help credential set` goes down two levels from the top.
  std::vector<const CLI::App*> target(path.begin(), path.end() - 1);
  for (const auto& name : help->get_option("COMMAND")->results()) {
    const CLI::App* found = nullptr;
    // With an empty filter get_subcommands lists the declared commands, selected or not, which is
    // what a lookup by name needs; the call without an argument would list only the parsed ones.
    for (const auto* sub : target.back()->get_subcommands({})) {
      if (sub->get_name() == name) found = sub;
    }
    if (found == nullptr) {
      print_usage_error(path, "unrecognized subcommand '" + name + "'", err);
      return kFailureExitCode;
    }
    target.push_back(found);
  }
  out << help_text(target);
  out.flush();
  return 0;
}

// ---- conversion ----

struct UsageError {
  std::string message;
};

// Conversion errors are returned as values, unlike those of the parse, which are thrown. Each
// caller looks for UsageError before it takes the value, because std::get throws on the wrong
// alternative.
template <class T>
using Converted = std::variant<T, UsageError>;

// Null when the parse selected nothing below this app, which is normal only where a subcommand is
// optional, as in `skill`.
const CLI::App* chosen_subcommand(const CLI::App& app) {
  auto subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

UsageError missing_subcommand() {
  return UsageError{"a subcommand is required but one was not provided"};
}
// The parse has already refused names it does not know, so this error appears when a command was
// added to the builders but has no branch in the conversion.
UsageError unknown_subcommand(const std::string& name) {
  return UsageError{"the subcommand '" + name + "' wasn't recognized"};
}

// An option that the command does not declare reads as not given, so a misspelt name here yields
// false instead of an error.
bool flag(const CLI::App& app, const std::string& name) {
  const CLI::Option* opt = app.get_option_no_throw(name);
  return opt != nullptr && opt->count() > 0;
}

// Nothing is returned both when the option was left out and when this command does not declare it.
// The first result is the only one for the options read here, since they are declared through
// once.
std::optional<std::string> optional_value(const CLI::App& app, const std::string& name) {
  const CLI::Option* opt = app.get_option_no_throw(name);
  if (opt == nullptr || opt->count() == 0 || opt->results().empty()) return std::nullopt;
  return opt->results().front();
}

// `name` must match the declaration in the tree, while `id` only appears in the message. The parse
// already demands these arguments, so the error is a second line of defence.
Converted<std::string> required_value(const CLI::App& app, const std::string& name,
                                      const std::string& id) {
  auto v = optional_value(app, name);
  if (!v) return UsageError{"the following required argument was not provided: " + id};
  return *v;
}

Converted<WorkspaceCommand> workspace_from_matches(const CLI::App& app) {
  const CLI::App* sub = chosen_subcommand(app);
  if (sub == nullptr) return missing_subcommand();
  if (sub->get_name() == "ls") return WorkspaceCommand{WorkspaceLs{flag(*sub, "--json")}};
  if (sub->get_name() == "use") {
    auto alias = required_value(*sub, "ALIAS", "alias");
    if (auto* e = std::get_if<UsageError>(&alias)) return *e;
    return WorkspaceCommand{WorkspaceUse{std::get<std::string>(alias)}};
  }
  return unknown_subcommand(sub->get_name());
}

Converted<CredentialCommand> credential_command_from_matches(const CLI::App& app) {
  const CLI::App* sub = chosen_subcommand(app);
  if (sub == nullptr) return missing_subcommand();
  const std::string& name = sub->get_name();
  if (name == "ls") return CredentialCommand{CredentialLs{flag(*sub, "--json")}};
  // Both commands take the user name as a required argument, so it is read once before they part.
  if (name == "set" || name == "generate") {
    auto usuario = required_value(*sub, "USUARIO", "usuario");
    if (auto* e = std::get_if<UsageError>(&usuario)) return *e;
    if (name == "generate")
      return CredentialCommand{CredentialGenerate{std::get<std::string>(usuario)}};
    // The fields are copied without checking their combinations: the exclusions and the need
    // declared in build_credential_subcommand have already stopped a command line that gives both
    // --key-file and --password-stdin.
    CredentialSet set;
    set.usuario = std::get<std::string>(usuario);
    set.domain = optional_value(*sub, "--domain");
    set.password_stdin = flag(*sub, "--password-stdin");
    set.key_file = optional_value(*sub, "--key-file");
    set.passphrase_stdin = flag(*sub, "--passphrase-stdin");
    return CredentialCommand{std::move(set)};
  }
  if (name == "rm") {
    auto id = required_value(*sub, "ID", "id");
    if (auto* e = std::get_if<UsageError>(&id)) return *e;
    return CredentialCommand{CredentialRm{std::get<std::string>(id)}};
  }
  return unknown_subcommand(name);
}

// No value stands for the bare `skill`, which prints the document; it is not an error, so this
// conversion has no UsageError.
std::optional<SkillAction> skill_action_from_matches(const CLI::App& app) {
  const CLI::App* sub = chosen_subcommand(app);
  if (sub != nullptr && sub->get_name() == "install") return SkillAction::Install;
  return std::nullopt;
}

// Has a branch for each ordinary command that build_subcommands adds directly below the top; a new
// one without a branch would parse and then end as unknown. `help` has none because
// parse_command_line answers it before the conversion.
Converted<CliCommand> command_from_matches(const CLI::App& top) {
  const CLI::App* sub = chosen_subcommand(top);
  if (sub == nullptr) return missing_subcommand();
  const std::string& name = sub->get_name();
  if (name == "login") return CliCommand{LoginCommand{}};
  if (name == "logout") return CliCommand{LogoutCommand{}};
  if (name == "ls") return CliCommand{LsCommand{flag(*sub, "--json")}};
  if (name == "connect") {
    auto acesso = required_value(*sub, "ACESSO", "acesso");
    if (auto* e = std::get_if<UsageError>(&acesso)) return *e;
    ConnectCommand c;
    c.acesso = std::get<std::string>(acesso);
    // The short name finds the option however it was spelt, so a value given with --command
    // arrives here too.
    c.command = optional_value(*sub, "-c");
    c.tty = flag(*sub, "-t");
    c.user = optional_value(*sub, "-l");
    return CliCommand{std::move(c)};
  }
  if (name == "workspace") {
    auto w = workspace_from_matches(*sub);
    if (auto* e = std::get_if<UsageError>(&w)) return *e;
    return CliCommand{WorkspaceGroup{std::get<WorkspaceCommand>(std::move(w))}};
  }
  if (name == "credential") {
    auto c = credential_command_from_matches(*sub);
    if (auto* e = std::get_if<UsageError>(&c)) return *e;
    return CliCommand{CredentialGroup{std::get<CredentialCommand>(std::move(c))}};
  }
  if (name == "skill") return CliCommand{SkillCommand{skill_action_from_matches(*sub)}};
  if (name == "completion") {
    auto shell = required_value(*sub, "SHELL", "shell");
    if (auto* e = std::get_if<UsageError>(&shell)) return *e;
    const auto& names = shell_names();
    // The position in the list becomes the enumerator: "bash" gives 0 and "zsh" gives 4. The parse
    // has already limited the value to these names, so the error after the loop is reached only if
    // that check is removed or changed.
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == std::get<std::string>(shell))
        return CliCommand{CompletionCommand{static_cast<CompletionShell>(i)}};
    }
    return UsageError{"invalid value '" + std::get<std::string>(shell) + "' for SHELL"};
  }
  if (name == "__add-to-user-path") return CliCommand{AddToUserPathCommand{}};
  if (name == "__remove-from-user-path") return CliCommand{RemoveFromUserPathCommand{}};
  return unknown_subcommand(name);
}

// A global option may be given at any level of the selected path, but only once in all.
std::optional<std::string> global_value(const std::vector<const CLI::App*>& path,
                                        const std::string& name) {
  // A value at a deeper level would replace one from above, but check_globals_once has run by now
  // and left at most one. `--workspace a ls` and `ls --workspace a` therefore give the same
  // result.
  std::optional<std::string> value;
  for (const auto* app : path) {
    if (auto v = optional_value(*app, name)) value = std::move(v);
  }
  return value;
}

// CLI11 counts an option within one command only, so `--workspace a ls --workspace b` passes its
// parse with one use at each level. Here the two add up to 2 and the throw turns them into a usage
// error, where global_value would silently keep b.
void check_globals_once(const std::vector<const CLI::App*>& path) {
  for (const char* name : {"--workspace", "--api-url", "--issuer"}) {
    size_t given = 0;
    for (const auto* app : path) {
      if (const CLI::Option* opt = app->get_option_no_throw(name)) given += opt->count();
    }
    if (given > 1) throw CLI::ArgumentMismatch::AtMost(name, 1, given);
  }
}

Converted<Cli> cli_from_matches(const Tree& tree) {
  auto path = selected_path(*tree.app);
  Cli cli;
  cli.workspace = global_value(path, "--workspace");
  // The command line comes before the environment, and the environment before the built-in
  // default. A variable set to an empty text still counts as a value, so the result is then empty
  // and not the default.
  cli.api_url = global_value(path, "--api-url")
                    .value_or(tree.api_url_env.value_or(TARNHOLLOW_DEFAULT_API_URL));
  cli.issuer =
      global_value(path, "--issuer").value_or(tree.issuer_env.value_or(TARNHOLLOW_DEFAULT_ISSUER));
  auto command = command_from_matches(*tree.app);
  if (auto* e = std::get_if<UsageError>(&command)) return *e;
  cli.command = std::get<CliCommand>(std::move(command));
  return cli;
}

// Compares addresses, not names, so the app must come from this same tree.
bool is_help_command(const Tree& tree, const CLI::App* app) {
  for (const auto* h : tree.help_commands) {
    if (h == app) return true;
  }
  return false;
}

// ---- the plain tree for completion ----

TreeCommand describe(const Tree& tree, const CLI::App& app) {
  TreeCommand cmd;
  cmd.name = app.get_name();
  cmd.about = app.get_description();
  // An empty group is how CLI11 hides a command from the help, as done for the two installer
  // commands. The top app has no parent and is never marked hidden.
  cmd.hidden = app.get_parent() != nullptr && app.get_group().empty();
  for (const CLI::Option* opt : app.get_options()) {
    auto choices = tree.choices.find(opt);
    std::vector<std::string> values =
        choices == tree.choices.end() ? std::vector<std::string>{} : choices->second;
    // Positionals have no dashes and go to a list of their own, in the order in which CLI11
    // returns them.
    if (opt->get_positional()) {
      cmd.positionals.push_back(TreePositional{opt->get_name(), std::move(values)});
      continue;
    }
    TreeOption o;
    // CLI11 keeps names without their dashes, so they are put back: `-c,--command` becomes
    // "--command" followed by "-c".
    for (const auto& l : opt->get_lnames()) o.names.push_back("--" + l);
    for (const auto& s : opt->get_snames()) o.names.push_back("-" + s);
    o.help = opt->get_description();
    // A flag such as --json expects no value and gives 0; an option such as --domain gives 1.
    o.takes_value = opt->get_items_expected_max() > 0;
    o.value_name = opt->get_type_name();
    o.values = std::move(values);
    cmd.options.push_back(std::move(o));
  }
  for (const CLI::App* sub : app.get_subcommands({}))
    cmd.subcommands.push_back(describe(tree, *sub));
  return cmd;
}

}  // namespace

// A result without a Cli means that the answer or the error has already been written, and the
// caller only has to end with the given exit code. With a Cli the command is still to be run.
ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err) {
  Tree tree = cli_global_args();
  CLI::App& app = *tree.app;
  // An empty command line asks for the help, shown as the failure it is.
  if (argc <= 1 && !tree.api_url_env && !tree.issuer_env) {
    err << help_text({&app});
    err.flush();
    return {std::nullopt, kFailureExitCode};
  }
  std::vector<std::string> args;
  // The vector form of CLI11's parse takes the arguments last to first: `ls --json` is passed as
  // "--json", "ls". The program path in argv[0] is left out.
  for (int i = argc - 1; i >= 1; --i) args.emplace_back(argv[i]);
  try {
    app.parse(args);
    // Inside the try because it throws the same kind of error as the parse and is reported by the
    // same handler.
    check_globals_once(selected_path(app));
  } catch (const CLI::CallForHelp&) {
    // Requests for help and for the version arrive as exceptions derived from ParseError, so their
    // handlers must come before that one, or they would be reported as usage errors. The path
    // makes `credential --help` show the help of credential.
    out << help_text(selected_path(app));
    out.flush();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    // The exception's text is the version line given to set_version_flag.
    out << e.what() << "\n";
    out.flush();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    auto path = selected_path(app);
    const CLI::App* last = path.back();
    // A group named without its subcommand shows its own help, as a failure.
    bool missing_subcommand = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
                              last->get_require_subcommand_min() > 0 &&
                              last->get_subcommands().empty();
    // Words that no command took, collected from the subcommands as well. In `credential foo` the
    // missing subcommand and the leftover "foo" together give a message about an unrecognized
    // subcommand, which says more than that one is required.
    auto extra = app.remaining(true);
    // As with an empty command line, the help stands in for the error only while no setting
    // comes from the environment.
    if (missing_subcommand && extra.empty() && !tree.api_url_env && !tree.issuer_env) {
      err << help_text(path);
      err.flush();
    } else if (missing_subcommand && !extra.empty()) {
      print_usage_error(path, "unrecognized subcommand '" + extra.front() + "'", err);
    } else {
      print_usage_error(path, e.what(), err);
    }
    return {std::nullopt, kFailureExitCode};
  } catch (const CLI::Error& e) {
    print_usage_error(selected_path(app), e.what(), err);
    return {std::nullopt, kFailureExitCode};
  }

  auto path = selected_path(app);
  // Must come before the conversion, which has no branch for `help`: it would call `help` an
  // unknown subcommand and take `skill help` for a bare `skill`.
  if (is_help_command(tree, path.back())) return {std::nullopt, run_help_command(path, out, err)};

  auto converted = cli_from_matches(tree);
  if (auto* e = std::get_if<UsageError>(&converted)) {
    // Rendered against a fresh tree, like every usage error.
    Tree fresh = cli_global_args();
    // The path holds only the top app, so the usage shown is that of the whole program and not of
    // the command whose conversion failed.
    print_usage_error({fresh.app.get()}, e->message, err);
    return {std::nullopt, kFailureExitCode};
  }
  return {std::get<Cli>(std::move(converted)), 0};
}

// The tree is destroyed on return, which is fine because describe copies names, texts and values
// and keeps no pointer into CLI11. No parse takes place, so the result does not depend on the
// command line.
TreeCommand command_tree() {
  Tree tree = cli_global_args();
  return describe(tree, *tree.app);
}

// Without a domain the user name alone decides, so `ana` matches both CORP\ana and an entry with
// no domain. A domain that is given but empty matches only an entry whose domain is empty.
bool credential_matches_user(const api::credential::StoredCredential& saved, std::string_view user,
                             std::optional<std::string_view> domain) {
  // Ignores case for the letters A to Z only and compares the other bytes as they are: "ANA"
  // equals "ana", but "É" and "é" differ. The size check comes first, so one index is valid for
  // both texts.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      auto fold = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
      };
      if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  };
  if (!same(saved.username, user)) return false;
  return !domain || same(saved.domain, *domain);
}

// Returns fixed texts without any argument of the command, which is what lets log_command write
// them. There is no catch-all overload, so a new command type does not build until it is named
// here.
std::string command_name(const CliCommand& command) {
  struct Namer {
    std::string operator()(const LoginCommand&) const { return "login"; }
    std::string operator()(const LogoutCommand&) const { return "logout"; }
    std::string operator()(const LsCommand&) const { return "ls"; }
    std::string operator()(const ConnectCommand&) const { return "connect"; }
    std::string operator()(const WorkspaceGroup& w) const {
      return std::holds_alternative<WorkspaceLs>(w.command) ? "workspace ls" : "workspace use";
    }
    std::string operator()(const CredentialGroup& c) const {
      // Indexed by the position of the alternative in CredentialCommand, so this list must keep
      // the variant's order. Reordering the variant would give wrong names without a build error,
      // and a fifth alternative would read past the end.
      static const char* names[] = {"credential ls", "credential set", "credential generate",
                                    "credential rm"};
      return names[c.command.index()];
    }
    std::string operator()(const SkillCommand& s) const {
      return s.action ? "skill install" : "skill";
    }
    std::string operator()(const CompletionCommand&) const { return "completion"; }
    std::string operator()(const AddToUserPathCommand&) const { return "__add-to-user-path"; }
    std::string operator()(const RemoveFromUserPathCommand&) const {
      return "__remove-from-user-path";
    }
  };
  return std::visit(Namer{}, command);
}

}  // namespace tarnhollow::cli
