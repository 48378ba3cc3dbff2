/*
 * Carries out the credential commands: list, set, generate and remove. credential_command first
 * refuses input combinations it cannot serve, then gets an access token, settles the workspace and
 * passes the parsed command to one handler. The handler calls the api, turns failures into user
 * messages and writes to the streams of CommandEnv. Setting a credential means saving a password,
 * or importing a key when key_file is given. Secrets are held in SecretString and come from
 * standard input, a key file or a hidden prompt.
 */
#include "cli/credential.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/json.hpp"
#include "base/log.hpp"
#include "cli/display.hpp"
#include "cli/listing.hpp"
#include "cli/resolve.hpp"
#include "core/api/credential.hpp"
#include "core/errors.hpp"

namespace tarnhollow::cli {
namespace {

constexpr std::string_view kLog = "tarnhollow_cli::credential";
// Shared by the listing, which learns of this state from the result kind, and by the error
// translation, which learns of it from an api code.
constexpr std::string_view kNotConfigured =
    "Este workspace não tem credenciais guardadas: a plataforma está sem a chave de credencial "
    "configurada. Fale com quem administra o Tarn Hollow.";

Result<SecretString> read_fd_to_end(int fd) {
  SecretString text;
  // Holds secret bytes outside SecretString, so it is wiped both on a read error and at the end of
  // input.
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      wipe(buffer, sizeof buffer);
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    text.append(std::string_view(buffer, static_cast<size_t>(n)));
  }
  wipe(buffer, sizeof buffer);
  // Checked on the whole text, because a multi-byte character may be split between two reads.
  if (!json::is_utf8(text.view())) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<SecretString> read_key_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to a program started with exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(
        Error(std::strerror(errno)).context(fmt::format("Não consegui ler a chave em {}.", path)));
  // The result is looked at only after the descriptor is closed, so a failed read closes it too.
  auto text = read_fd_to_end(fd);
  ::close(fd);
  if (!text)
    return fail(
        std::move(text).error().context(fmt::format("Não consegui ler a chave em {}.", path)));
  return text;
}

Result<uint32_t> list(const RequestContext& ctx, const std::string& workspace,
                      const CredentialLs& command, const CommandEnv& env) {
  auto listed = api::credential::list_credentials(ctx.config, ctx.token, workspace);
  if (!listed) return fail(credential_error_message(std::move(listed).error()));
  // The call itself succeeded here, but this kind is reported as a failure so that it is not
  // mistaken for an empty list.
  if (listed->kind == api::credential::CredentialList::Kind::NotConfigured)
    return fail(std::string(kNotConfigured));
  if (command.json) {
    *env.out << json::to_string(credentials_to_json(listed->items)) << "\n";
  } else {
    print_credential_table(*env.out, listed->items);
  }
  env.out->flush();
  return uint32_t{0};
}

Result<uint32_t> set_password(const RequestContext& ctx, const std::string& workspace,
                              const CredentialSet& command, const CommandEnv& env) {
  SecretString password;
  if (command.password_stdin) {
    TH_TRY(password, read_to_end(env.stdin_fd));
    trim_line_end(password);
  } else {
    TH_TRY(password, prompt::hidden(env.terminal, "Senha", false));
  }
  // Comes after the trim, so input made of a single newline is refused as empty too.
  if (password.empty()) return fail("A senha está vazia.");
  auto saved = api::credential::save_password(ctx.config, ctx.token, workspace, command.usuario,
                                              command.domain.value_or(""), password);
  // Cleared before the result is examined, so the failure path drops the password as well.
  password.clear();
  if (!saved) return fail(credential_error_message(std::move(saved).error()));
  *env.out << fmt::format("Credencial guardada para {}.", safe_text(saved->username)) << "\n";
  env.out->flush();
  return uint32_t{0};
}

Result<uint32_t> set_key(const RequestContext& ctx, const std::string& workspace,
                         const CredentialSet& command, const CommandEnv& env) {
  const std::string& file = *command.key_file;
  // Decides both where the key comes from and whether a prompt is possible: once the key has used
  // up standard input, no passphrase is asked for.
  const bool from_stdin = file == "-";
  SecretString key;
  if (from_stdin) {
    TH_TRY(key, read_to_end(env.stdin_fd));
  } else {
    TH_TRY(key, read_key_file(file));
  }
  SecretString passphrase;
  // The flag wins over the prompt. With neither, the passphrase stays empty and the key is sent
  // without one.
  if (command.passphrase_stdin) {
    TH_TRY(passphrase, read_to_end(env.stdin_fd));
    trim_line_end(passphrase);
  } else if (env.stdin_is_terminal && !from_stdin) {
    TH_TRY(passphrase,
           prompt::hidden(env.terminal, "Passphrase da chave (Enter se não tiver)", true));
  }
  auto saved = api::credential::import_key(ctx.config, ctx.token, workspace, command.usuario, key,
                                           passphrase);
  // The key is no longer needed, but the passphrase is kept because passphrase_hint checks whether
  // it was empty.
  key.clear();
  if (!saved)
    return fail(passphrase_hint(std::move(saved).error(), passphrase, env.stdin_is_terminal,
                                command.passphrase_stdin));
  *env.out << fmt::format("Chave importada para {}.", safe_text(saved->username)) << "\n";
  if (saved->fingerprint)
    *env.out << fmt::format("Impressão digital: {}", safe_text(*saved->fingerprint)) << "\n";
  if (saved->public_key) *env.out << safe_text(*saved->public_key) << "\n";
  env.out->flush();
  return uint32_t{0};
}

Result<uint32_t> generate(const RequestContext& ctx, const std::string& workspace,
                          const CredentialGenerate& command, const CommandEnv& env) {
  auto saved = api::credential::generate_key(ctx.config, ctx.token, workspace, command.usuario);
  if (!saved) return fail(credential_error_message(std::move(saved).error()));
  if (!saved->public_key) return fail("a api não devolveu a chave pública.");
  *env.out << safe_text(*saved->public_key) << "\n";
  // Standard output carries just the public key, so it can be redirected to a file; the advice
  // goes to the error stream.
  env.out->flush();
  *env.err << fmt::format(
                  "Chave gerada para {}. Instale a chave pública no authorized_keys do usuário "
                  "no device.",
                  safe_text(saved->username))
           << "\n";
  env.err->flush();
  return uint32_t{0};
}

Result<uint32_t> remove(const RequestContext& ctx, const std::string& workspace,
                        const CredentialRm& command, const CommandEnv& env) {
  auto removed = api::credential::delete_credential(ctx.config, ctx.token, workspace, command.id);
  if (!removed) return fail(credential_error_message(std::move(removed).error()));
  *env.out << "Credencial removida.\n";
  env.out->flush();
  return uint32_t{0};
}

// The table follows the order of the alternatives in CredentialCommand, since index() picks the
// entry. Reordering or adding an alternative means changing both.
const char* event(const CredentialCommand& command) {
  static const char* names[] = {"comando: credential ls", "comando: credential set",
                                "comando: credential generate", "comando: credential rm"};
  return names[command.index()];
}

}  // namespace

Result<SecretString> read_to_end(int fd) {
  return read_fd_to_end(fd);
}

void trim_line_end(SecretString& text) {
  std::string_view v = text.view();
  // Removes one line end at most, either \n or \r\n. For "abc\r\n" the size is 5, cut goes from 4
  // to 3 and "abc" remains, while "abc\n\n" keeps its first newline. Text without a final \n is
  // left as it is.
  if (v.empty() || v.back() != '\n') return;
  size_t cut = v.size() - 1;
  if (cut > 0 && v[cut - 1] == '\r') --cut;
  // v still looks into text, so the shorter copy has to be complete before text is replaced.
  SecretString shorter(v.substr(0, cut));
  text = std::move(shorter);
}

Error credential_error_message(Error error) {
  const auto* api_error = error.kind<ApiError>();
  // Errors that did not come from the api pass through unchanged, as do api codes not listed
  // below.
  if (api_error == nullptr) return error;
  const std::string& code = api_error->code;
  if (code == "INVALID_BODY") return Error("A api recusou os dados da credencial.");
  if (code == "CREDENTIAL_NOT_FOUND")
    return Error("Credencial não encontrada. Veja `tarnhollow credential ls`.");
  if (code == "CREDENTIALS_NOT_CONFIGURED") return Error(std::string(kNotConfigured));
  if (code == "CREDENTIAL_INVALID") return Error("Chave ou passphrase inválida.");
  return error;
}

Error passphrase_hint(Error error, const SecretString& passphrase, bool stdin_is_terminal,
                      bool passphrase_stdin) {
  Error translated = credential_error_message(std::move(error));
  // The hint is added only if no passphrase was sent, no prompt was possible and the flag was not
  // used.
  if (passphrase.empty() && !stdin_is_terminal && !passphrase_stdin)
    return std::move(translated)
        .context("Dica: para chave cifrada, passe a passphrase com --passphrase-stdin.");
  return translated;
}

Result<uint32_t> credential_command(const Config& config,
                                    const std::optional<std::string>& workspace_option,
                                    const CredentialCommand& command, const CommandEnv& env) {
  if (const auto* set = std::get_if<CredentialSet>(&command)) {
    // These checks run before the token and the workspace are requested, so a command that cannot
    // succeed fails at once.
    if (!set->key_file && !env.stdin_is_terminal && !set->password_stdin)
      return fail(
          "Sem terminal (TTY) para pedir a senha. Use --password-stdin (senha pelo stdin) ou "
          "--key-file <arquivo> para importar uma chave.");
    if (set->key_file && *set->key_file == "-" && set->passphrase_stdin)
      return fail("O stdin já leva a chave (--key-file -): a passphrase só pode vir por prompt.");
  }
  TH_TRY(SecretString token, env.access_token(config));
  RequestContext ctx{config, std::move(token)};
  TH_TRY(std::string workspace, require_workspace(workspace_option, ctx));
  log::info(kLog, event(command));
  return std::visit(
      [&](const auto& c) -> Result<uint32_t> {
        using T = std::decay_t<decltype(c)>;
        // Picks the handler at compile time from the alternative held; the last branch takes
        // CredentialRm.
        if constexpr (std::is_same_v<T, CredentialLs>) {
          return list(ctx, workspace, c, env);
        } else if constexpr (std::is_same_v<T, CredentialSet>) {
          return c.key_file ? set_key(ctx, workspace, c, env)
                            : set_password(ctx, workspace, c, env);
        } else if constexpr (std::is_same_v<T, CredentialGenerate>) {
          return generate(ctx, workspace, c, env);
        } else {
          return remove(ctx, workspace, c, env);
        }
      },
      command);
}

}  // namespace tarnhollow::cli
