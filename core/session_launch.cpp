#include "core/session_launch.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/base64.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/api.hpp"
#include "core/identity/stored.hpp"
#include "core/state.hpp"

namespace tarnhollow {

WindowIdentity build_window_identity(std::optional<api::AccessKind> kind, std::string_view name,
                                     const std::vector<uint8_t>* icon) {
  WindowIdentity id;
  id.kind = kind;
  id.name = std::string(name);
  if (icon != nullptr && icon->size() <= 131072) id.icon = base64::encode(*icon);
  return id;
}

}  // namespace tarnhollow

namespace tarnhollow::session_launch {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "tarnhollow_core::session_launch";

// The launch request is read in three passes over the same text: the keys that may appear once
// (which also settle that the text is one object), then each logon form in turn, as a form
// counts only when all of its keys read.
struct OpeningHead {
  std::optional<identity::Stored> grant;
  std::optional<api::AccessKind> kind;
  std::optional<std::string> name;
  std::optional<std::string> icon;
};
struct SavedForm {
  std::string credential_id;
};
struct TypedForm {
  std::string username;
  std::string domain;
  SecretString password;
  bool store = false;
};

const json::RecordType& opening_head_type() {
  static const json::Field fields[] = {
      json::record<&OpeningHead::grant>("grant", identity::Stored::json_type()),
      json::enumeration<&OpeningHead::kind>("kind", api::access_kind_json_type()),
      json::text<&OpeningHead::name>("name"),
      json::text<&OpeningHead::icon>("icon"),
  };
  static const json::RecordType type{"Opening", fields};
  return type;
}
const json::RecordType& saved_form_type() {
  static const json::Field fields[] = {json::text<&SavedForm::credential_id>("credentialId")};
  static const json::RecordType type{"Stored", fields};
  return type;
}
const json::RecordType& typed_form_type() {
  static const json::Field fields[] = {
      json::text<&TypedForm::username>("username"),
      json::text<&TypedForm::domain>("domain", json::kDefaulted),
      json::secret<&TypedForm::password>("password"),
      json::boolean<&TypedForm::store>("store", json::kDefaulted),
  };
  static const json::RecordType type{"Typed", fields};
  return type;
}

}  // namespace

std::string startup_id() {
  static std::atomic<uint64_t> launches{0};
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  // Unique on this display: the launcher's process, its launch count, the host.
  std::string id = fmt::format("tarnhollow-session-{}-{}-{}", ::getpid(), ++launches, host);
  for (char& c : id)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) c = '_';
  return id;
}

Result<Opening> read_opening(std::string_view text) {
  auto head = json::read<OpeningHead>(text, opening_head_type());
  if (!head) return fail(json::without_input(std::move(head).error()));
  Opening opening;
  opening.identity.kind = head->kind;
  opening.identity.name = std::move(head->name);
  opening.identity.icon = std::move(head->icon);
  opening.grant = std::move(head->grant);
  if (auto saved = json::read<SavedForm>(text, saved_form_type())) {
    opening.logon.value = Logon::Stored{std::move(saved->credential_id)};
    return opening;
  }
  auto typed = json::read<TypedForm>(text, typed_form_type());
  if (!typed) return fail("data did not match any variant of untagged enum Logon");
  opening.logon.value = Logon::Typed{std::move(typed->username), std::move(typed->domain),
                                     std::move(typed->password), typed->store};
  return opening;
}

SecretString write_opening(const Opening& opening) {
  return write_opening(opening.identity, opening.grant ? &*opening.grant : nullptr, opening.logon);
}

OutputReader::OutputReader(OutputReader&& o) noexcept
    : fd_(o.fd_), buffer_(std::move(o.buffer_)), begin_(o.begin_), end_(o.end_) {
  o.fd_ = -1;
}

OutputReader::~OutputReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<std::string>> OutputReader::read_line() {
  std::string line;
  bool any = false;
  while (true) {
    if (begin_ == end_) {
      if (fd_ < 0) break;
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      if (n == 0) break;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    any = true;
    const char* start = buffer_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
      line.append(start, len + 1);
      begin_ += len + 1;
      break;
    }
    line.append(start, end_ - begin_);
    begin_ = end_;
    if (line.size() > kMaxLine) return fail("linha de resposta longa demais");
  }
  if (!any) return std::optional<std::string>();
  if (!text::is_utf8(line)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(line));
}

SecretString write_opening(const WindowIdentity& identity, const identity::Stored* grant,
                           const Logon& logon) {
  // One block for the whole request: the saved login's length (measured in a wiped scratch
  // copy), the icon's, and room for the rest; it grows only when the rest does not fit.
  size_t capacity = 8192;
  if (grant != nullptr) capacity += grant->serialize().size();
  if (identity.icon) capacity += identity.icon->size();
  SecretString out;
  out.reserve(capacity);
  json::Writer w(out);
  w.begin_object();
  if (identity.kind) w.key("kind").string(api::to_text(*identity.kind));
  if (identity.name) w.key("name").string(*identity.name);
  if (identity.icon) w.key("icon").string(*identity.icon);
  if (grant != nullptr) {
    w.key("grant");
    grant->write(w);
  }
  write_logon_members(w, logon);
  w.end_object();
  return out;
}

Result<LaunchedSession> launch_session_with(const fs::path& program, const Config& config,
                                            std::string_view workspace, std::string_view connection,
                                            const Logon& logon, const WindowIdentity& identity,
                                            std::optional<identity::Stored> grant) {
  // Nothing from outside goes on a command line unchecked, and the saved login only goes to
  // the program next to ours.
  TH_TRY(std::string ws, api::validate_id("Workspace inválido", workspace));
  TH_TRY(std::string id, api::validate_id("Conexão inválida", connection));
  if (!program.is_absolute())
    return fail(Error("caminho do programa de sessão não é absoluto")
                    .context(fmt::format("não foi possível abrir {}", program.string())));

  platform::SpawnOptions options;
  options.program = program;
  options.args = {
      "--api-url", config.api_url.href(), "--issuer", config.issuer.href(), "--workspace",
      ws,          "--connection",        id};
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.null_stderr = true;
  options.new_session = true;
  // The launch is the user's doing: a startup token lets the window manager give the new
  // window the focus, where otherwise it could keep it on the window the user clicked in.
  // Without a time in it, the session window asks the X server for one before it shows.
  options.env = {"DESKTOP_STARTUP_ID=" + startup_id()};
  auto spawned = platform::spawn(options);
  if (!spawned)
    return fail(std::move(spawned).error().context(
        fmt::format("não foi possível abrir {}", program.string())));
  platform::Child child = std::move(*spawned);
  log::info(kLog, fmt::format("sessão lançada para a conexão {}", id));

  // On a failure below the process is left running; the waiter reaps it when it ends, so it
  // does not linger as a zombie of a long-lived launcher.
  int in = child.take_stdin();
  if (in < 0) {
    platform::child_waiter(std::move(child));
    return fail("stdin da sessão");
  }
  {
    SecretString request = write_opening(identity, grant ? &*grant : nullptr, logon);
    grant.reset();  // its tokens are wiped now, not after the wait for the first reply
    request.push_back('\n');
    // A program that died already shows up below as the end of its output.
    (void)platform::write_to_pipe(in, request.view());
    ::close(in);
  }

  int out = child.take_stdout();
  if (out < 0) {
    platform::child_waiter(std::move(child));
    return fail("stdout da sessão");
  }
  OutputReader reader(out);
  auto line = reader.read_line();
  if (!line) {
    platform::child_waiter(std::move(child));
    return fail(std::move(line).error());
  }
  Reply first = *line ? read_reply(**line) : Reply{};
  return LaunchedSession{std::move(child), std::move(reader), std::move(first)};
}

Result<LaunchedSession> launch_session(const fs::path& program, const Config& config,
                                       std::string_view workspace, std::string_view connection,
                                       const Logon& logon, const WindowIdentity& identity) {
  TH_TRY(std::optional<identity::Stored> grant, identity::load_stored());
  return launch_session_with(program, config, workspace, connection, logon, identity,
                             std::move(grant));
}

LaunchOutcome reply_outcome(Reply reply) {
  if (reply.logon == "credential_not_found") return {LaunchOutcome::CredentialNotFound{}};
  if (reply.logon == "credential_rejected") return {LaunchOutcome::CredentialRejected{}};
  if (reply.logon == "credential_required") return {LaunchOutcome::CredentialRequired{}};
  if (reply.logon == "ok") return {LaunchOutcome::Connected{std::move(reply.credential)}};
  if (!reply.message.empty()) return {LaunchOutcome::LaunchFailed{std::move(reply.message)}};
  return {LaunchOutcome::LaunchFailed{
      fmt::format("A sessão terminou sem conectar. Veja o log em {}.", state::log_file_text())}};
}

}  // namespace tarnhollow::session_launch
