#include "catalog-ffi/runtime/open_access.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "catalog-ffi/runtime/job_guard.hpp"
#include "core/i18n.hpp"
#include "core/identity/stored.hpp"
#include "core/update/update.hpp"
#include "core/version.hpp"

namespace tarnhollow::catalog::runtime {

namespace {

using session_launch::LaunchOutcome;

struct Launch {
  Sender sender;
  Config config;
  std::filesystem::path program;
  tarnhollow::Language language;
  std::string access_id;
  std::string workspace;
  Logon logon;
  WindowIdentity identity;
  LogonUsed used;
  uint64_t launch_seq;
  bool error_reply = false;  // the program's first line was "error"
  bool finished = false;     // OpenFinished has been posted
};

LaunchOutcome failed(std::string text) {
  return LaunchOutcome{LaunchOutcome::LaunchFailed{std::move(text)}};
}

// The launch itself: the version gate, then the program with its first report line.
std::pair<LaunchOutcome, std::optional<session_launch::OutputReader>> open_access_job(
    Launch& launch) {
  if (auto min = update::required_version(launch.config, kVersion))
    return {failed(i18n::translate(launch.language, "warnings.versionOutdated",
                                   {i18n::Param{"min", *min}})),
            std::nullopt};
  // The program receives the saved login: only the one beside the host program is run.
  if (launch.program.empty() || !launch.program.is_absolute())
    return {failed("programa de sessão não encontrado: tarnhollow-session"), std::nullopt};
  auto session = session_launch::launch_session(launch.program, launch.config, launch.workspace,
                                                launch.access_id, launch.logon, launch.identity);
  if (!session) return {failed(person_text(session.error(), launch.language)), std::nullopt};
  platform::child_waiter(std::move(session->process));
  launch.error_reply = session->first_reply.logon == "error";
  return {session_launch::reply_outcome(std::move(session->first_reply)),
          std::move(session->output)};
}

// A program that could not start says only "error", also when the sign-in it was handed has
// ended. Renewing the saved login here tells which: when it fails for want of a sign-in, the
// catalog is signed out too and shows its sign-in.
void check_sign_in(const Launch& launch) {
  auto token = identity::access_token(launch.config);
  if (!token && token.error().is<IdentityError>())
    launch.sender.send(exec::Core{msg::NotSignedIn{}});
}

void session_watcher(Launch& launch) {
  auto [outcome, reader] = open_access_job(launch);
  // The typed password is not needed any more: wiped before anything is posted.
  zeroize_logon_password(launch.logon);
  launch.finished = true;
  launch.sender.send(exec::Core{
      msg::OpenFinished{launch.access_id, launch.used, std::move(outcome), launch.launch_seq}});
  if (launch.error_reply) check_sign_in(launch);
  if (!reader) return;
  while (auto reply = read_next_reply(*reader)) {
    auto later = session_launch::reply_outcome(std::move(*reply));
    if (auto* connected = std::get_if<LaunchOutcome::Connected>(&later.value)) {
      if (connected->credential)
        launch.sender.send(exec::Core{
            msg::CredentialLearned{launch.access_id, std::move(*connected->credential)}});
    } else if (std::holds_alternative<LaunchOutcome::CredentialRequired>(later.value)) {
      std::string username, domain;
      std::visit(
          [&](const auto& u) {
            username = u.username;
            domain = u.domain;
          },
          launch.used.value);
      launch.sender.send(exec::Core{msg::CredentialRequested{launch.access_id, username, domain}});
      break;
    }
  }
  // The reader closes the program's output as it goes; the program keeps running.
}

}  // namespace

std::optional<session_launch::Reply> read_next_reply(session_launch::OutputReader& reader) {
  auto line = reader.read_line();
  if (!line || !*line) return std::nullopt;
  return session_launch::read_reply(**line);
}

void start_open_access(LaunchContext ctx, std::string access_id, std::string workspace, Logon logon,
                       LogonUsed used, uint64_t launch_seq) {
  WindowIdentity identity;
  for (const auto& item : *ctx.items) {
    if (item.access.id != access_id) continue;
    identity = build_window_identity(item.access.type, item.access.name,
                                     item.icon ? &item.icon->data.vector() : nullptr);
    break;
  }
  Launch launch{std::move(ctx.sender),
                std::move(ctx.config),
                std::move(ctx.session_program),
                ctx.language,
                std::move(access_id),
                std::move(workspace),
                std::move(logon),
                std::move(identity),
                std::move(used),
                launch_seq};
  std::string id = launch.access_id;
  LogonUsed used_copy = launch.used;
  try {
    std::thread([launch = std::move(launch)]() mutable {
      run_job([&] { session_watcher(launch); },
              [&](std::string text) {
                zeroize_logon_password(launch.logon);
                if (launch.finished) return;
                launch.sender.send(exec::Core{msg::OpenFinished{
                    launch.access_id, launch.used, failed(std::move(text)), launch.launch_seq}});
              });
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kLogTarget, std::string("failed to spawn thread: ") + e.what());
    ctx.feed(exec::Core{
        msg::OpenFinished{std::move(id), std::move(used_copy),
                          failed(std::string("failed to spawn thread: ") + e.what()), launch_seq}});
  }
}

}  // namespace tarnhollow::catalog::runtime
