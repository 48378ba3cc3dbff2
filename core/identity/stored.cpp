#include "core/identity/stored.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/base64.hpp"
#include "base/form_urlencoded.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "core/identity/dpop.hpp"
#include "core/identity/token.hpp"
#include "core/state.hpp"
#include "core/vault.hpp"

namespace tarnhollow::identity {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr std::string_view kLockFile = "login.lock";
// A renewal waits for the lock and then makes at most two exchanges with the realm (the second
// with a DPoP nonce), each bounded by the HTTP time-out: a thread that joins it waits as long.
constexpr auto kJoinWait = kSavedLoginWait + 2 * kTimeout + std::chrono::seconds(10);
// The longest a renewal holds the lock: its two exchanges and the saved login's reads and save.
constexpr auto kRenewalHold = 2 * kTimeout + std::chrono::seconds(10);
// An access token this recent stands in for a new renewal after a refusal: access tokens live
// for minutes, and jobs refused together ask within moments of one another.
constexpr auto kReuseWindow = std::chrono::seconds(10);

// The renewals of this process, one at a time. Never destroyed: job threads that outlive
// everything else may still be renewing while the process ends.
struct RenewalGate {
  std::mutex mutex;
  std::condition_variable finished;
  bool running = false;
  uint64_t completed = 0;
  // The outcome of the last renewal, for the threads that waited for it and for refusals that
  // follow it closely.
  std::optional<Result<SecretString>> last;
  std::string last_issuer;
  std::chrono::steady_clock::time_point last_at;
};

RenewalGate& gate() {
  static auto* g = new RenewalGate;
  return *g;
}

Result<SecretString> shared_renewal(const Config& config, const SecretString* refused) {
  RenewalGate& g = gate();
  const std::string issuer = config.issuer.href();
  std::unique_lock lock(g.mutex);
  for (;;) {
    if (refused != nullptr && g.last && *g.last && g.last_issuer == issuer &&
        std::chrono::steady_clock::now() - g.last_at < kReuseWindow && !(**g.last == *refused)) {
      return **g.last;
    }
    if (!g.running) break;
    const uint64_t seen = g.completed;
    if (!g.finished.wait_for(lock, kJoinWait, [&] { return g.completed != seen; }))
      return fail("a renovação do login em andamento não terminou a tempo");
    if (g.completed == seen + 1 && g.last_issuer == issuer) return *g.last;
  }
  g.running = true;
  lock.unlock();
  auto outcome = renew_saved_login(config);
  lock.lock();
  g.running = false;
  ++g.completed;
  g.last = outcome;
  g.last_issuer = issuer;
  g.last_at = std::chrono::steady_clock::now();
  g.finished.notify_all();
  return outcome;
}

}  // namespace

Result<SecretBytes> decode_key(const Stored& stored) {
  auto bytes = base64::decode_url(stored.dpop_key.view());
  if (!bytes) return fail("a chave DPoP guardada não é base64url válido");
  return SecretBytes::adopt(std::move(*bytes));
}

namespace {

bool same_login(const Stored& a, const Stored& b) {
  return a.issuer == b.issuer && a.dpop_key == b.dpop_key && a.refresh_token == b.refresh_token;
}

// After an erasure without the lock: the renewal that held it finds the login gone and saves
// nothing, unless it read the login just before the erasure. Once it has let the lock go, what
// it may have saved of the erased login (same key: a rotated token of it) is erased too; a
// login of a new sign-in has a new key and stays.
void erase_late_renewal(const Stored& erased) {
  auto held = lock_saved_login(kRenewalHold);
  if (!held) {
    log::warn(kLogTarget, "logout sem a trava do login: " + held.error().message());
    return;
  }
  auto current = load_stored();
  if (!current || !*current || !((*current)->dpop_key == erased.dpop_key)) return;
  if (auto cleared = vault::clear(); !cleared)
    log::warn(kLogTarget,
              "login renovado após o logout não foi apagado: " + cleared.error().message());
}

}  // namespace

Result<std::optional<Stored>> load_stored() {
  TH_TRY(std::optional<SecretString> sealed, vault::open());
  if (!sealed) return std::optional<Stored>();
  auto stored = Stored::deserialize_slice(sealed->view());
  if (!stored) {
    log::warn(kLogTarget, "conteúdo do cofre ilegível; tratado como sem login");
    return std::optional<Stored>();
  }
  return std::optional<Stored>(std::move(*stored));
}

Status save_stored(const Stored& stored) {
  SecretString text = stored.serialize();
  return vault::seal(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<Renewal> refresh_session(std::string_view issuer, const Stored& stored) {
  if (stored.issuer != issuer) {
    log::warn(kLogTarget,
              "o login guardado é de outro issuer (" + outside_text(stored.issuer) + ")");
    return fail(to_error(IdentityError::NotLoggedIn));
  }
  TH_TRY(SecretBytes key, decode_key(stored));
  const form::Pair pairs[] = {{"grant_type", "refresh_token"},
                              {"refresh_token", stored.refresh_token.view()}};
  TH_TRY(Tokens tokens, token_request(issuer, key.span(), pairs));
  log::info(kLogTarget, "sessão renovada");
  Renewal renewal;
  renewal.access_token = std::move(tokens.access_token);
  if (tokens.refresh_token && !(*tokens.refresh_token == stored.refresh_token))
    renewal.refresh_token = std::move(tokens.refresh_token);
  return renewal;
}

Result<platform::FileLock> lock_saved_login(std::chrono::milliseconds wait) {
  TH_TRY(auto dir, state::data_dir());
  auto lock = platform::FileLock::acquire_within(dir / kLockFile,
                                                 platform::FileLock::Mode::Exclusive, wait);
  if (!lock && lock.error().is<platform::FileLock::Busy>()) {
    return fail(std::move(lock).error().context(
        "outro programa do tarnhollow está renovando o login e não terminou a tempo; tente de "
        "novo"));
  }
  return lock;
}

Result<SecretString> renew_saved_login(const Config& config, std::chrono::milliseconds lock_wait) {
  TH_TRY(platform::FileLock held, lock_saved_login(lock_wait));
  // The keyring's first exchanges mostly wait on the keyring. The HTTP library that the
  // renewal needs next loads meanwhile, once the keyring's own libraries are in: a process
  // loads one library at a time.
  vault::connect();
  http::WarmUpAside http_loading;
  TH_TRY(std::optional<Stored> stored, load_stored());
  if (!stored) return fail(to_error(IdentityError::NotLoggedIn));
  TH_TRY(Renewal renewal, refresh_session(config.issuer.href(), *stored));
  // A sign-out that could not wait for the lock may have erased the login during the
  // exchange: the renewal then ends signed out and saves nothing, or it would undo the
  // sign-out. A login saved meanwhile by a sign-in is not overwritten with the older one.
  TH_TRY(std::optional<Stored> current, load_stored());
  if (!current || !same_login(*current, *stored)) {
    log::info(kLogTarget, "renovação descartada: o login mudou durante a renovação");
    return fail(to_error(IdentityError::NotLoggedIn));
  }
  if (renewal.refresh_token) {
    stored->refresh_token = std::move(*renewal.refresh_token);
    TH_TRY_VOID(save_stored(*stored));
  }
  return std::move(renewal.access_token);
}

Result<SecretString> access_token(const Config& config) {
  return shared_renewal(config, nullptr);
}

Result<SecretString> access_token_after_refusal(const Config& config, const SecretString& refused) {
  return shared_renewal(config, &refused);
}

Result<bool> logout_request(const Stored& stored) {
  TH_TRY(url::Url issuer, config::check_url(stored.issuer));
  const std::string url = endpoint_url(issuer.href(), "logout");
  http::Agent agent(kTimeout);
  TH_TRY(SecretBytes key, decode_key(stored));
  TH_TRY(SecretString proof, dpop_proof(key.span(), url, std::nullopt));
  const form::Pair pairs[] = {{"client_id", kClientId},
                              {"refresh_token", stored.refresh_token.view()}};
  http::Request request = dpop_form_post(url, std::move(proof), pairs);
  // The body of the reply is of no use here.
  request.want_body = [](uint16_t) { return false; };
  TH_TRY(http::Response reply, agent.send(request));
  return reply.status >= 200 && reply.status <= 299;
}

Result<SignOut> logout(std::chrono::milliseconds lock_wait) {
  // A renewal that saves after the erasure would bring the login back: the lock orders them.
  // Erasing matters more than the order, so a lock that cannot be had does not stop it.
  auto held = lock_saved_login(lock_wait);
  if (!held) log::warn(kLogTarget, "logout sem a trava do login: " + held.error().message());
  TH_TRY(std::optional<Stored> stored, load_stored());
  if (!stored) {
    TH_TRY_VOID(vault::clear());
    return SignOut::NothingSaved;
  }
  auto outcome = logout_request(*stored);
  TH_TRY_VOID(vault::clear());
  if (!held) erase_late_renewal(*stored);
  if (!outcome) {
    return fail(std::move(outcome).error().context(
        "o login foi apagado deste computador, mas não deu para encerrar a sessão no servidor"));
  }
  if (*outcome) {
    log::info(kLogTarget, "logout concluído");
    return SignOut::Ended;
  }
  log::warn(kLogTarget, "logout recusado pelo Keycloak");
  return SignOut::Refused;
}

}  // namespace tarnhollow::identity
