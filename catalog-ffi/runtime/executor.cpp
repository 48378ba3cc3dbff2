#include "catalog-ffi/runtime/executor.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "catalog-core/reduce.hpp"
#include "catalog-core/snapshot.hpp"
#include "catalog-ffi/runtime/icon_jobs.hpp"
#include "catalog-ffi/runtime/job_guard.hpp"
#include "catalog-ffi/runtime/open_access.hpp"
#include "catalog-ffi/runtime/service.hpp"
#include "core/chosen_language.hpp"
#include "core/deep_link.hpp"
#include "core/i18n.hpp"
#include "core/identity/login.hpp"
#include "core/identity/stored.hpp"
#include "core/state.hpp"
#include "core/terminal_launcher.hpp"
#include "core/update/installation.hpp"
#include "core/update/update.hpp"
#include "core/version.hpp"

namespace tarnhollow::catalog::runtime {

namespace {

constexpr std::chrono::seconds kTickInterval{900};
// Icon results handled together before one snapshot, at most: a bound on how long the window
// waits for the next snapshot while icons pour in.
constexpr size_t kIconResultsPerSnapshot = 256;
// While icon results keep arriving, they are gathered for twice as long as the last snapshot
// took to build and deliver, and at least this long: each snapshot carries the whole catalog,
// so at thousands of accesses one per result (or per handful) would keep the executor, and
// the window drawing them, busy with snapshots instead of icons. A result that comes after a
// quiet spell goes out at once.
constexpr std::chrono::milliseconds kIconGatherMin{15};
constexpr std::chrono::milliseconds kIconGatherMax{250};
// What a job reports when the system refuses it a thread.
constexpr std::string_view kSpawnFailed = "failed to spawn thread";

// Everything the executor owns. Members go in reverse order: the state first, the observer
// last.
struct Context {
  Observer observer;
  Sender sender;
  std::filesystem::path session_program;
  Config config;
  std::optional<SecretString> access_token;
  CatalogState state;
  // Set when a call into the observer failed: the executor ends after the current message.
  bool observer_failed = false;
  // Icon loads asked for by the message being handled; started once its snapshot is out, so
  // that the catalog shows before any icon is fetched.
  std::vector<effect::LoadIcon> icons_wanted;
  // Created with the first icon job; going first, it drops the jobs still queued.
  std::unique_ptr<IconJobs> icon_jobs;
  // The last snapshot sent, brought up to date for the next: unchanged sections keep their
  // rows.
  SnapshotCache snapshots{};
};

void route(Context& ctx, ExecutorMessage message);
void run_effect(Context& ctx, Effect effect);

// Starts `job` on a detached thread of its own. `fail` makes the job's own failure report from
// a text. When the system refuses the thread, the report is handled at once; when the job
// throws, the job posts it: either way the window shows the failure instead of waiting for a
// result that never comes, and no exception reaches the host's process. A forced unwind (a host
// that ends the thread) goes on.
template <class Job, class Fail>
void spawn(Context& ctx, Job&& job, Fail fail) {
  try {
    std::thread([job = std::forward<Job>(job), fail, sender = ctx.sender]() mutable {
      run_job(job, [&](std::string text) { sender.send(fail(std::move(text))); });
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kLogTarget, std::string(kSpawnFailed) + ": " + e.what());
    route(ctx, fail(std::string(kSpawnFailed)));
  }
}

ExecutorMessage core(CatalogMessage m) {
  return exec::Core{std::move(m)};
}

template <class T>
std::optional<SecretString> take_token(ServiceOutcome<T>& outcome) {
  return std::move(outcome.renewed_token);
}

// The service-job pattern: signed out gives NotSignedIn alone; otherwise the job's message
// travels with the renewed token.
template <class T, class Build>
void post_service(const Sender& sender, ServiceOutcome<T> outcome, tarnhollow::Language language,
                  Build&& build) {
  outcome.tell_in(language);
  if (outcome.signed_out) {
    sender.send(core(msg::NotSignedIn{}));
    return;
  }
  auto token = take_token(outcome);
  sender.send(exec::JobResult{std::move(token), build(std::move(outcome))});
}

CredentialList credential_list(
    ServiceOutcome<std::optional<std::vector<api::credential::StoredCredential>>> outcome) {
  if (!outcome.ok()) return CredentialList{outcome.error()};
  auto& value = std::get<0>(outcome.outcome);
  if (!value) return CredentialList{CredentialList::NotConfigured{}};
  return CredentialList{std::move(*value)};
}

template <class T>
std::optional<std::string> error_of(const ServiceOutcome<T>& outcome) {
  if (outcome.ok()) return std::nullopt;
  return outcome.error();
}

void start_update_check(Context& ctx) {
  spawn(
      ctx,
      [sender = ctx.sender, config = ctx.config] {
        std::optional<msg::UpdateOffer> offer;
        if (auto min = update::required_version(config, kVersion))
          offer = msg::UpdateOffer{std::move(*min), true};
        else if (auto newer = update::available_version(config, kVersion))
          offer = msg::UpdateOffer{std::move(*newer), false};
        sender.send(core(msg::UpdateChecked{std::move(offer)}));
      },
      [](std::string) { return core(msg::UpdateChecked{}); });
}

// The access-token precondition of the service effects.
const SecretString* token_for_service(const Context& ctx) {
  if (ctx.access_token) return &*ctx.access_token;
  log::warn(kLogTarget, "chamada à api sem sessão");
  return nullptr;
}

std::string current_workspace(const Context& ctx) {
  return ctx.state.current_workspace.value_or(std::string());
}

// A job of an effect that calls the service: without an access token the effect is skipped
// (logged); otherwise `call(config, token)` runs on a thread of its own and its outcome is
// posted as `post_service` does, with `to_message` making the job's message. `fail` makes the
// job's failure message from a text, for a thread that cannot be started or a job that throws.
template <class Call, class ToMessage, class Fail>
void start_service_job(Context& ctx, Call call, ToMessage to_message, Fail fail) {
  const SecretString* token = token_for_service(ctx);
  if (token == nullptr) return;
  spawn(
      ctx,
      [sender = ctx.sender, config = ctx.config, token = *token, call = std::move(call),
       to_message = std::move(to_message), language = ctx.state.language]() mutable {
        post_service(sender, call(config, token), language, to_message);
      },
      [fail = std::move(fail)](std::string text) { return core(fail(std::move(text))); });
}

void notify(Context& ctx, ShellEvent event) {
  if (ctx.observer_failed) return;
  auto sent = ctx.observer.on_event(event);
  if (!sent) {
    log::error(kLogTarget, "observador falhou: " + sent.error().message());
    ctx.observer_failed = true;
  }
}

struct EffectRunner {
  Context& ctx;

  void operator()(effect::UseAccessToken& e) { ctx.access_token = std::move(e.token); }

  void operator()(effect::StartLogin&) {
    auto pending = identity::authorization_url(ctx.config);
    if (!pending) {
      route(ctx, exec::LoginFinished{
                     true, SecretString(person_text(pending.error(), ctx.state.language))});
      return;
    }
    route(ctx, core(msg::LoginUrl{pending->authorization_url.href()}));
    spawn(
        ctx,
        [sender = ctx.sender, config = ctx.config, login = std::move(*pending),
         language = ctx.state.language]() mutable {
          auto token = identity::interactive_login(std::move(login), config);
          if (token)
            sender.send(exec::LoginFinished{false, std::move(*token)});
          else
            sender.send(
                exec::LoginFinished{true, SecretString(person_text(token.error(), language))});
        },
        [](std::string text) -> ExecutorMessage {
          return exec::LoginFinished{true, SecretString(text)};
        });
  }

  void operator()(effect::Logout&) {
    spawn(
        ctx,
        [sender = ctx.sender, language = ctx.state.language] {
          auto done = identity::logout();
          std::optional<std::string> text;
          if (!done)
            text = person_text(done.error(), language);
          else if (*done == identity::SignOut::Refused)
            text = i18n::t(language, "notices.signOutRefused");
          sender.send(exec::LogoutFinished{std::move(text)});
        },
        [](std::string text) -> ExecutorMessage { return exec::LogoutFinished{std::move(text)}; });
  }

  void operator()(effect::RestoreSession&) {
    spawn(
        ctx,
        [sender = ctx.sender, config = ctx.config, language = ctx.state.language] {
          auto token = identity::access_token(config);
          if (token)
            sender.send(exec::RestoreFinished{exec::RestoreFinished::SignedIn{std::move(*token)}});
          else if (token.error().kind<IdentityError>() != nullptr)
            sender.send(exec::RestoreFinished{exec::RestoreFinished::NotSignedIn{}});
          else
            sender.send(exec::RestoreFinished{
                exec::RestoreFinished::Failed{person_text(token.error(), language)}});
        },
        [](std::string text) -> ExecutorMessage {
          return exec::RestoreFinished{exec::RestoreFinished::Failed{std::move(text)}};
        });
  }

  void operator()(effect::LoadContext& e) {
    if (!ctx.access_token) return;  // silently: the sign-in that follows loads it again
    const uint64_t generation = e.generation;
    spawn(
        ctx,
        [sender = ctx.sender, config = ctx.config, token = *ctx.access_token, generation,
         language = ctx.state.language] {
          auto outcome = load_context(config, token);
          if (outcome.ok() && !outcome.signed_out)
            sender.send(core(msg::UserLoaded{generation, std::get<0>(outcome.outcome).user}));
          post_service(sender, std::move(outcome), language, [&](auto o) -> CatalogMessage {
            if (!o.ok()) return msg::ContextLoaded{generation, o.error()};
            return msg::ContextLoaded{generation, std::move(std::get<0>(o.outcome).organizations)};
          });
        },
        [generation](std::string text) {
          return core(msg::ContextLoaded{generation, std::move(text)});
        });
  }

  void operator()(effect::LoadCatalog& e) {
    if (auto saved = state::select_workspace(e.alias); !saved)
      log::warn(kLogTarget, "workspace atual não gravado: " + saved.error().message());
    const uint64_t generation = e.generation;
    start_service_job(
        ctx,
        [alias = std::move(e.alias)](const Config& config, const SecretString& token) {
          return load_catalog(config, token, alias);
        },
        [generation](auto o) -> CatalogMessage {
          if (!o.ok()) return msg::CatalogLoaded{generation, o.error()};
          return msg::CatalogLoaded{generation, std::move(std::get<0>(o.outcome))};
        },
        [generation](std::string text) -> CatalogMessage {
          return msg::CatalogLoaded{generation, std::move(text)};
        });
  }

  void operator()(effect::SetFavorite& e) {
    start_service_job(
        ctx,
        [workspace = current_workspace(ctx), id = e.id, wanted = e.favorite](
            const Config& config, const SecretString& token) {
          return set_favorite(config, token, workspace, id, wanted);
        },
        [id = e.id, wanted = e.favorite](auto o) -> CatalogMessage {
          return msg::FavoriteSaved{id, wanted, o.ok()};
        },
        [id = e.id, wanted = e.favorite](std::string) -> CatalogMessage {
          return msg::FavoriteSaved{id, wanted, false};
        });
  }

  void operator()(effect::LoadIcon& e) { ctx.icons_wanted.push_back(std::move(e)); }

  void operator()(effect::OpenWithSavedCredential& e) {
    Logon logon{Logon::Stored{e.credential_id}};
    LogonUsed used{LogonUsed::Saved{e.credential_id, e.username, e.domain}};
    start_open_access(launch_context(), std::move(e.access_id), std::move(e.workspace),
                      std::move(logon), std::move(used), e.launch_seq);
  }

  void operator()(effect::OpenWithTypedCredential& e) {
    LogonUsed used{LogonUsed::Typed{e.username, e.domain}};
    Logon logon{
        Logon::Typed{std::move(e.username), std::move(e.domain), std::move(e.password), e.store}};
    start_open_access(launch_context(), std::move(e.access_id), std::move(e.workspace),
                      std::move(logon), std::move(used), e.launch_seq);
  }

  LaunchContext launch_context() {
    return LaunchContext{
        ctx.sender,          ctx.config,
        ctx.session_program, ctx.state.language,
        &ctx.state.items,    [this](ExecutorMessage m) { route(ctx, std::move(m)); }};
  }

  void operator()(effect::OpenTerminal& e) {
    spawn(
        ctx,
        [sender = ctx.sender, language = ctx.state.language, id = std::move(e.access_id),
         workspace = std::move(e.workspace), name = std::move(e.name)] {
          auto opened = open_terminal(id, workspace, name, language);
          std::optional<std::string> text;
          if (!opened)
            text = i18n::translate(language, "warnings.terminalFailed",
                                   {i18n::Param{"message", opened.error().message()}});
          sender.send(core(msg::TerminalFinished{std::move(text)}));
        },
        [language = ctx.state.language](std::string text) {
          return core(msg::TerminalFinished{i18n::translate(
              language, "warnings.terminalFailed", {i18n::Param{"message", std::move(text)}})});
        });
  }

  void operator()(effect::LoadDialogCredentials& e) {
    start_service_job(
        ctx,
        [workspace = e.workspace](const Config& config, const SecretString& token) {
          return load_credentials(config, token, workspace);
        },
        [id = e.access_id](auto o) -> CatalogMessage {
          return msg::DialogCredentialsLoaded{id, credential_list(std::move(o))};
        },
        [id = e.access_id](std::string text) -> CatalogMessage {
          return msg::DialogCredentialsLoaded{id, CredentialList{std::move(text)}};
        });
  }

  void operator()(effect::BindCredential& e) {
    start_service_job(
        ctx,
        [e](const Config& config, const SecretString& token) {
          return bind_credential(config, token, e.workspace, e.access_id, e.credential_id);
        },
        [e](auto o) -> CatalogMessage {
          if (!o.ok()) return msg::CredentialBound{e.access_id, o.error()};
          return msg::CredentialBound{e.access_id,
                                      api::CredentialRef{e.credential_id, e.username, e.domain}};
        },
        [id = e.access_id](std::string text) -> CatalogMessage {
          return msg::CredentialBound{id, std::move(text)};
        });
  }

  void operator()(effect::DownloadUpdate& e) {
    spawn(
        ctx,
        [sender = ctx.sender, config = ctx.config, version = e.version,
         language = ctx.state.language] {
          auto done = update::download_update(config);
          sender.send(core(msg::UpdateDownloaded{
              version, done ? std::nullopt
                            : std::optional<std::string>(person_text(done.error(), language))}));
        },
        [version = e.version](std::string text) {
          return core(msg::UpdateDownloaded{version, std::move(text)});
        });
  }

  void operator()(effect::ApplyUpdate&) {
    if (update::sessions_open())
      route(ctx, core(msg::UpdateBlockedBySessions{}));
    else
      notify(ctx, ShellEvent::Quit);
  }

  void operator()(effect::FocusWorkspaceSearch&) { notify(ctx, ShellEvent::FocusWorkspaceSearch); }

  void operator()(effect::SavePreferences& e) {
    if (auto saved = state::save_preferences(e.preferences); !saved)
      log::warn(kLogTarget, "preferências não gravadas: " + saved.error().message());
  }

  void operator()(effect::CheckUpdate&) { start_update_check(ctx); }

  void operator()(effect::LoadCredentials& e) {
    start_service_job(
        ctx,
        [workspace = e.workspace](const Config& config, const SecretString& token) {
          return load_credentials(config, token, workspace);
        },
        [](auto o) -> CatalogMessage {
          return msg::CredentialsLoaded{credential_list(std::move(o))};
        },
        [](std::string text) -> CatalogMessage {
          return msg::CredentialsLoaded{CredentialList{std::move(text)}};
        });
  }

  void operator()(effect::SavePassword& e) {
    start_service_job(
        ctx,
        [e = std::move(e)](const Config& config, const SecretString& token) {
          return save_password(config, token, e.workspace, e.username, e.domain, e.password);
        },
        [](auto o) -> CatalogMessage { return msg::PasswordSaved{error_of(o)}; },
        [](std::string text) -> CatalogMessage { return msg::PasswordSaved{std::move(text)}; });
  }

  void operator()(effect::ImportKey& e) {
    start_service_job(
        ctx,
        [e = std::move(e)](const Config& config, const SecretString& token) {
          return import_key(config, token, e.workspace, e.username, e.private_key, e.passphrase);
        },
        [](auto o) -> CatalogMessage { return key_saved(std::move(o)); },
        [](std::string text) -> CatalogMessage { return msg::KeySaved{std::move(text)}; });
  }

  void operator()(effect::GenerateKey& e) {
    start_service_job(
        ctx,
        [e = std::move(e)](const Config& config, const SecretString& token) {
          return generate_key(config, token, e.workspace, e.username);
        },
        [](auto o) -> CatalogMessage { return key_saved(std::move(o)); },
        [](std::string text) -> CatalogMessage { return msg::KeySaved{std::move(text)}; });
  }

  void operator()(effect::DeleteCredential& e) {
    start_service_job(
        ctx,
        [e = std::move(e)](const Config& config, const SecretString& token) {
          return delete_credential(config, token, e.workspace, e.credential_id);
        },
        [](auto o) -> CatalogMessage { return msg::CredentialDeleted{error_of(o)}; },
        [](std::string text) -> CatalogMessage { return msg::CredentialDeleted{std::move(text)}; });
  }

  static CatalogMessage key_saved(ServiceOutcome<api::credential::SavedCredential> o) {
    if (!o.ok()) return msg::KeySaved{o.error()};
    return msg::KeySaved{std::move(std::get<0>(o.outcome))};
  }
};

void run_effect(Context& ctx, Effect effect) {
  std::visit(EffectRunner{ctx}, effect);
}

void reduce_and_run(Context& ctx, CatalogMessage message) {
  Effects effects = reduce(ctx.state, std::move(message));
  // A new load makes the icons still queued for the old catalog stale.
  if (ctx.icon_jobs) ctx.icon_jobs->retire_before(ctx.state.load_generation);
  for (auto& effect : effects) run_effect(ctx, std::move(effect));
}

// The icon loads of the last message, queued for the icon workers.
void start_icon_jobs(Context& ctx) {
  if (ctx.icons_wanted.empty()) return;
  std::vector<effect::LoadIcon> wanted = std::exchange(ctx.icons_wanted, {});
  std::string workspace = current_workspace(ctx);
  const SecretString* token = token_for_service(ctx);
  if (token == nullptr) return;
  if (!ctx.icon_jobs) {
    ctx.icon_jobs = std::make_unique<IconJobs>(kIconWorkers, [sender = ctx.sender](IconJob& job) {
      run_job(
          [&] {
            // An icon's failure is never shown: its language does not matter.
            post_service(sender, load_icon(job.config, job.token, job.workspace, job.id),
                         tarnhollow::Language::Pt, [&](auto o) -> CatalogMessage {
                           return msg::IconLoaded{job.generation, job.id, icon_of(std::move(o))};
                         });
          },
          // The access goes without its icon, as when the icon cannot be fetched.
          [&](std::string) {
            sender.send(core(msg::IconLoaded{job.generation, job.id, std::nullopt}));
          });
    });
  }
  for (auto& load : wanted) {
    IconJob job{ctx.config, *token, workspace, load.id, load.generation};
    if (!ctx.icon_jobs->submit(std::move(job))) {
      log::error(kLogTarget, std::string(kSpawnFailed));
      route(ctx, core(msg::IconLoaded{load.generation, load.id, std::nullopt}));
    }
  }
}

// An icon result waiting right behind the message just handled: handled before the snapshot.
bool is_icon_result(const ExecutorMessage& m) {
  const auto* result = std::get_if<exec::JobResult>(&m);
  return result != nullptr && std::holds_alternative<msg::IconLoaded>(result->message);
}

struct Router {
  Context& ctx;
  void operator()(exec::Core& m) { reduce_and_run(ctx, std::move(m.message)); }
  void operator()(exec::JobResult& m) {
    if (m.token) ctx.access_token = std::move(m.token);
    reduce_and_run(ctx, std::move(m.message));
  }
  void operator()(exec::RestoreFinished& m) {
    if (auto* in = std::get_if<exec::RestoreFinished::SignedIn>(&m.value)) {
      reduce_and_run(
          ctx, msg::SignInFinished{std::nullopt, std::move(in->token), msg::SignInSource::Restore});
    } else if (auto* failed = std::get_if<exec::RestoreFinished::Failed>(&m.value)) {
      reduce_and_run(ctx, msg::RestoreFailed{std::move(failed->text)});
    } else {
      reduce_and_run(ctx, msg::NotSignedIn{});
    }
  }
  void operator()(exec::LoginFinished& m) {
    if (m.failed) {
      reduce_and_run(ctx, msg::SignInFinished{std::string(m.text.view()), SecretString(),
                                              msg::SignInSource::Browser});
    } else {
      reduce_and_run(
          ctx, msg::SignInFinished{std::nullopt, std::move(m.text), msg::SignInSource::Browser});
    }
  }
  void operator()(exec::LogoutFinished& m) {
    ctx.access_token.reset();
    reduce_and_run(ctx, msg::SignedOut{std::move(m.error)});
  }
  void operator()(exec::Tick&) { start_update_check(ctx); }
  void operator()(exec::Shutdown&) {}
};

void route(Context& ctx, ExecutorMessage message) {
  std::visit(Router{ctx}, message);
}

bool send_snapshot(Context& ctx) {
  if (ctx.observer_failed) return false;
  auto sent = ctx.observer.on_snapshot(ctx.snapshots.update(ctx.state));
  if (!sent) {
    log::error(kLogTarget, "observador falhou: " + sent.error().message());
    ctx.observer_failed = true;
    return false;
  }
  return true;
}

TARNHOLLOW_CATCHES_FORCED_UNWIND void executor_main(std::unique_ptr<Context> ctx,
                                                    Queue::Receiver receiver) {
  try {
    run_effect(*ctx, effect::RestoreSession{});
    start_update_check(*ctx);
    using Clock = std::chrono::steady_clock;
    auto sent_at = Clock::now();
    auto send_took = Clock::duration::zero();
    if (send_snapshot(*ctx)) {
      while (auto message = receiver.receive()) {
        if (std::holds_alternative<exec::Shutdown>(*message)) break;
        const bool icon = is_icon_result(*message);
        route(*ctx, std::move(*message));
        // Icon results go into one snapshot together: those already waiting, and while they
        // pour in, those that come within the gathering time after the last snapshot.
        const auto gather =
            std::clamp<Clock::duration>(2 * send_took, kIconGatherMin, kIconGatherMax);
        const auto until = icon ? sent_at + gather : Clock::time_point::min();
        for (size_t n = 0; n < kIconResultsPerSnapshot; ++n) {
          auto more = receiver.receive_if_until(is_icon_result, until);
          if (!more) break;
          route(*ctx, std::move(*more));
        }
        const auto start = Clock::now();
        if (!send_snapshot(*ctx)) break;
        sent_at = Clock::now();
        send_took = sent_at - start;
        start_icon_jobs(*ctx);
      }
    }
  } catch (const abi::__forced_unwind&) {
    // The host ends this thread (a host that is shutting down does so to a thread that calls
    // into it): the unwinding must go on. The observer is not called again on the way out.
    ctx->observer.abandon();
    throw;
  } catch (const std::exception& e) {
    log::error(kLogTarget, std::string("executor parou: ") + e.what());
  } catch (...) {
    log::error(kLogTarget, "executor parou");
  }
  // Later sends fail from here on; the context goes with the observer last. The observer is
  // released here, not inside a destructor, so that a host ending the thread in its `free` can.
  receiver.close();
  Observer observer = std::move(ctx->observer);
  ctx.reset();
  observer.release();
}

void ticker_main(Sender sender) {
  for (;;) {
    std::this_thread::sleep_for(kTickInterval);
    if (!sender.send(exec::Tick{})) return;
  }
}

// Every action but LinkOpened is the message of the same name with the same fields.
#define TH_EMPTY(N)                        \
  CatalogMessage to_message(action::N&&) { \
    return msg::N{};                       \
  }
#define TH_FIELD(N, f)                       \
  CatalogMessage to_message(action::N&& a) { \
    return msg::N{std::move(a.f)};           \
  }
TH_EMPTY(LoginPressed)
TH_EMPTY(CancelLogin)
TH_EMPTY(LogoutPressed)
TH_EMPTY(RetryPressed)
TH_FIELD(SearchChanged, query)
TH_FIELD(WorkspaceSelected, alias)
TH_FIELD(ToggleFavorite, id)
TH_FIELD(ViewChanged, view)
TH_FIELD(SectionToggled, key)
TH_EMPTY(RefreshPressed)
TH_FIELD(AccessClicked, id)
TH_EMPTY(WarningDismissed)
TH_FIELD(CredentialUsernameChanged, value)
TH_FIELD(CredentialDomainChanged, value)
TH_FIELD(CredentialPasswordChanged, value)
TH_FIELD(CredentialSelected, credential_id)
TH_FIELD(CredentialStoreToggled, store)
TH_EMPTY(CredentialCancelled)
TH_EMPTY(CredentialSubmitted)
TH_FIELD(UseOtherCredentialRequested, id)
TH_EMPTY(UpdatePressed)
TH_EMPTY(CheckUpdatePressed)
TH_EMPTY(PanelToggled)
TH_EMPTY(WorkspaceSwitchOpened)
TH_EMPTY(WorkspaceSwitchClosed)
TH_FIELD(WorkspaceQueryChanged, query)
TH_FIELD(DarkModeChanged, dark)
TH_EMPTY(PreferencesOpened)
TH_EMPTY(PreferencesClosed)
TH_FIELD(ThemeSelected, theme)
TH_FIELD(LanguageSelected, language)
TH_FIELD(RetinaDefaultToggled, enabled)
TH_EMPTY(CredentialsOpened)
TH_EMPTY(CredentialsClosed)
TH_EMPTY(CredentialsRetryPressed)
TH_FIELD(ChangePasswordOpened, credential_id)
TH_EMPTY(ChangePasswordClosed)
TH_FIELD(ChangePasswordChanged, value)
TH_FIELD(ChangePasswordConfirmChanged, value)
TH_EMPTY(ChangePasswordSubmitted)
TH_FIELD(RemoveCredentialRequested, credential_id)
TH_EMPTY(RemoveCredentialCancelled)
TH_EMPTY(RemoveCredentialConfirmed)
TH_FIELD(NewKeyOpened, mode)
TH_EMPTY(NewKeyClosed)
TH_FIELD(NewKeyUsernameChanged, value)
TH_FIELD(NewKeyPrivateKeyChanged, value)
TH_FIELD(NewKeyPassphraseChanged, value)
TH_EMPTY(NewKeySubmitted)
#undef TH_EMPTY
#undef TH_FIELD

}  // namespace

std::optional<CatalogMessage> action_message(Action action) {
  return std::visit(
      [](auto& a) -> std::optional<CatalogMessage> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::LinkOpened>) {
          auto parsed = deep_link::parse(a.url);
          if (!parsed) return std::nullopt;
          return msg::LinkOpened{PendingLink{std::move(parsed->workspace), std::move(parsed->id)}};
        } else {
          return to_message(std::move(a));
        }
      },
      action);
}

Result<Sender> start_executor(const Config& config, std::filesystem::path session_program,
                              Observer observer, std::optional<std::string> link) {
  auto [sender, receiver] = Queue::open();
  auto ctx = std::unique_ptr<Context>(
      new Context{std::move(observer),
                  sender,
                  std::move(session_program),
                  config,
                  std::nullopt,
                  initial_state(i18n::resolve_language(tarnhollow::Language::System)),
                  false,
                  {},
                  nullptr});
  CatalogState& s = ctx->state;
  if (auto workspace = state::load_workspace(); workspace) s.current_workspace = *workspace;
  if (auto recent = state::read_state_part(); recent)
    s.recent_workspaces = std::move(*recent);
  else
    s.recent_workspaces.clear();
  if (auto prefs = state::load_preferences(); prefs) s.preferences = std::move(*prefs);
  s.language = display_language(s, s.preferences.language);
  s.status.value = CatalogStatus::Loading{};
  if (link) {
    if (auto parsed = deep_link::parse(*link))
      (void)reduce(s, msg::LinkOpened{PendingLink{parsed->workspace, parsed->id}});
  }

  try {
    std::thread(executor_main, std::move(ctx), std::move(receiver)).detach();
  } catch (const std::system_error& e) {
    // The thread never took the context: the observer goes with it here.
    return fail(std::string(kSpawnFailed) + ": " + e.what());
  }
  try {
    std::thread(ticker_main, sender).detach();
  } catch (const std::system_error& e) {
    sender.send(exec::Shutdown{});
    return fail(std::string(kSpawnFailed) + ": " + e.what());
  }
  return std::move(sender);
}

}  // namespace tarnhollow::catalog::runtime
