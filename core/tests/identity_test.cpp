// The whole sign-in against the identity provider peer, with the real keyring of the test
// session: browser sign-in, renewal, nonce challenge, refused renewal and sign-out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/form_urlencoded.hpp"
#include "base/http.hpp"
#include "core/api.hpp"
#include "core/identity/dpop.hpp"
#include "core/identity/login.hpp"
#include "core/identity/stored.hpp"
#include "core/tests/idp_support.hpp"
#include "core/tests/support.hpp"
#include "core/vault.hpp"
#include "platform/tests/keyring_support.hpp"
#include "tests/support/node_peer.hpp"

namespace th = tarnhollow;
namespace identity = tarnhollow::identity;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfo = "INFO tarnhollow_core::identity: ";
constexpr std::string_view kWarn = "WARN tarnhollow_core::identity: ";

std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool is_kind(const th::Error& e, th::IdentityError kind) {
  return e.kind<th::IdentityError>() != nullptr && *e.kind<th::IdentityError>() == kind;
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_REQUIRE_KEYRING();
    lock_ = std::make_unique<th::test::KeyringTestLock>();
    root_ = fs::temp_directory_path() / ("th-identity-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ::setenv("BROWSER",
             (std::string(TARNHOLLOW_SOURCE_DIR) + "/tests/peers/test-browser.sh").c_str(), 1);
    ::setenv("TARNHOLLOW_TEST_BROWSER_LOG", (root_ / "browser.log").c_str(), 1);
    log_ = std::make_unique<th_test::LogCapture>();
    idp_ = std::make_unique<th_test::Idp>();
    ASSERT_TRUE(th::vault::clear());
  }
  void TearDown() override {
    if (!lock_) return;
    (void)th::vault::clear();
    idp_.reset();
    log_.reset();
    fs::remove_all(root_);
  }

  th::Result<th::SecretString> sign_in() {
    TH_TRY(identity::PendingLogin pending, identity::authorization_url(idp_->config()));
    return identity::interactive_login(std::move(pending), idp_->config());
  }
  identity::Stored saved() {
    auto s = identity::load_stored();
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : identity::Stored{};
  }
  std::vector<th::json::Value> events() { return idp_->events().as_array(); }
  // The browser script writes its log after the page arrived, maybe after the sign-in ended.
  std::string browser_log() {
    for (int i = 0; i < 500 && !fs::exists(root_ / "browser.log"); ++i) ::usleep(20000);
    return read_file(root_ / "browser.log");
  }

  std::unique_ptr<th::test::KeyringTestLock> lock_;
  fs::path root_;
  std::unique_ptr<th_test::LogCapture> log_;
  std::unique_ptr<th_test::Idp> idp_;
};

}  // namespace

TEST_F(Identity, SignInRenewNonceRefusalAndSignOut) {
  // Browser sign-in: the test browser logs in at the realm's form and follows the redirect.
  auto token = sign_in();
  ASSERT_TRUE(token) << token.error().chain();
  EXPECT_EQ(browser_log().substr(0, 4), "200\n");
  EXPECT_NE(browser_log().find("Login concluído."), std::string::npos);

  identity::Stored first = saved();
  EXPECT_EQ(first.issuer, idp_->issuer());
  ASSERT_TRUE(first.session);
  auto key = th::base64::decode_url(first.dpop_key.view());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 138u);
  EXPECT_EQ(log_->count(std::string(kInfo) + "login concluído"), 1u);

  // The access token is a DPoP-bound token of the realm for that key.
  auto check = th_test::run_node("tests/peers/check-access-token.mjs",
                                 idp_->issuer() + "\n" + std::string(first.dpop_key.view()) + "\n" +
                                     std::string(token->view()));
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(*check, "ok\n");
  auto other_key = identity::new_dpop_key();
  EXPECT_FALSE(th_test::run_node("tests/peers/check-access-token.mjs",
                                 idp_->issuer() + "\n" + th::base64::encode_url(other_key->span()) +
                                     "\n" + std::string(token->view())));

  // Renewal: a fresh proof, the rotated refresh token saved, the rest unchanged.
  auto renewed = identity::access_token(idp_->config());
  ASSERT_TRUE(renewed) << renewed.error().chain();
  EXPECT_NE(renewed->view(), token->view());
  identity::Stored second = saved();
  EXPECT_NE(second.refresh_token.view(), first.refresh_token.view());
  EXPECT_EQ(second.dpop_key.view(), first.dpop_key.view());
  EXPECT_EQ(second.session, first.session);
  EXPECT_EQ(second.issuer, first.issuer);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(th_test::text_of(ev[1].find("grant_type")), "refresh_token");
  EXPECT_EQ(ev[1].find("status")->as_u64(), 200u);
  EXPECT_NE(th_test::text_of(th_test::proof_claims(ev[0])->find("jti")),
            th_test::text_of(th_test::proof_claims(ev[1])->find("jti")));
  EXPECT_EQ(log_->count(std::string(kInfo) + "sessão renovada"), 1u);
  check = th_test::run_node("tests/peers/check-access-token.mjs",
                            idp_->issuer() + "\n" + std::string(first.dpop_key.view()) + "\n" +
                                std::string(renewed->view()));
  EXPECT_EQ(check.value_or("fail"), "ok\n");

  // The service accepts the renewed token, checked as a resource server checks it, and nothing
  // else.
  {
    th::testing::NodePeer service("tests/peers/service.mjs", {"--issuer", idp_->issuer()});
    auto cfg = th::config::new_(service.base_url(), idp_->issuer());
    ASSERT_TRUE(cfg);
    auto ctx = th::api::fetch_context(*cfg, *renewed);
    EXPECT_TRUE(ctx) << ctx.error().chain();
    EXPECT_FALSE(th::api::fetch_context(*cfg, th::SecretString("forged")));
  }

  // The realm asks for a DPoP nonce: one repetition with it.
  idp_->control("/_test/switches", R"({"nonce":"required"})");
  auto with_nonce = identity::access_token(idp_->config());
  ASSERT_TRUE(with_nonce) << with_nonce.error().chain();
  ev = events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2].find("status")->as_u64(), 400u);
  EXPECT_EQ(th_test::proof_claims(ev[2])->find("nonce"), nullptr);
  EXPECT_EQ(ev[3].find("status")->as_u64(), 200u);
  EXPECT_NE(th_test::proof_claims(ev[3])->find("nonce"), nullptr);
  idp_->control("/_test/switches", R"({"nonce":"off"})");

  // A refused renewal is Expired and keeps the saved login.
  identity::Stored before_refusal = saved();
  idp_->control("/_test/switches", R"({"refuseRefresh":true})");
  auto refused = identity::access_token(idp_->config());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_kind(refused.error(), th::IdentityError::Expired));
  EXPECT_EQ(saved(), before_refusal);
  EXPECT_EQ(log_->count(std::string(kWarn) +
                        "token endpoint: 400 Bad Request invalid_grant (Token is not active)"),
            1u);
  idp_->control("/_test/switches", R"({"refuseRefresh":false})");

  // Sign-out posts the saved refresh token to the logout endpoint and clears the vault.
  auto out = identity::logout();
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(*out, identity::SignOut::Ended);
  ev = events();
  ASSERT_EQ(ev.back().find("endpoint")->as_string(), "logout");
  EXPECT_EQ(ev.back().find("status")->as_u64(), 204u);
  th::SecretString body = th::form::serialize_secret(std::vector<th::form::Pair>{
      {"client_id", "tarnhollow-desktop"}, {"refresh_token", before_refusal.refresh_token.view()}});
  EXPECT_EQ(ev.back().find("body")->as_string(), body.view());
  EXPECT_EQ(th_test::text_of(th_test::proof_claims(ev.back())->find("htu")),
            idp_->issuer() + "/protocol/openid-connect/logout");
  EXPECT_EQ(log_->count(std::string(kInfo) + "logout concluído"), 1u);
  auto after = identity::load_stored();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  auto gone = identity::access_token(idp_->config());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is_kind(gone.error(), th::IdentityError::NotLoggedIn));

  // No secret reached the log.
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.find(std::string(before_refusal.refresh_token.view())), std::string::npos);
    EXPECT_EQ(line.find(std::string(token->view())), std::string::npos);
    EXPECT_EQ(line.find(std::string(first.dpop_key.view())), std::string::npos);
  }
}

TEST_F(Identity, ASecondSignInEndsTheOlderRealmSession) {
  ASSERT_TRUE(sign_in());
  identity::Stored older = saved();
  ASSERT_TRUE(sign_in());
  identity::Stored newer = saved();
  EXPECT_NE(newer.session, older.session);
  EXPECT_NE(newer.dpop_key.view(), older.dpop_key.view());
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);  // code, code, then the logout of the older session
  EXPECT_EQ(ev[2].find("endpoint")->as_string(), "logout");
  EXPECT_EQ(ev[2].find("status")->as_u64(), 204u);
  EXPECT_NE(ev[2].find("body")->as_string().find(
                th::form::serialize(std::vector<th::form::Pair>{{"x", older.refresh_token.view()}})
                    .substr(2)),
            std::string::npos);
  EXPECT_EQ(log_->count(std::string(kInfo) + "sessão anterior encerrada"), 1u);
  // The older login's token no longer renews; the newer one does.
  EXPECT_FALSE(identity::refresh_session(idp_->issuer(), older));
  EXPECT_TRUE(identity::access_token(idp_->config()));
}

TEST_F(Identity, TheSameRealmSessionIsNotLoggedOut) {
  identity::Stored older{idp_->issuer(), th::SecretString("old-rt"), th::SecretString("x"), "S"};
  ASSERT_TRUE(identity::save_stored(older));
  idp_->reply("token", 200, R"({"access_token":"at","refresh_token":"rt","session_state":"S"})");
  auto token = sign_in();
  ASSERT_TRUE(token) << token.error().chain();
  EXPECT_EQ(token->view(), "at");
  EXPECT_EQ(events().size(), 1u);
  identity::Stored now = saved();
  EXPECT_EQ(now.refresh_token.view(), "rt");
  EXPECT_EQ(now.session, "S");

  // A saved login without a session is logged out (here the realm refuses it: still ended).
  identity::Stored no_session{idp_->issuer(), th::SecretString("old-rt"), now.dpop_key, {}};
  ASSERT_TRUE(identity::save_stored(no_session));
  idp_->reply("token", 200, R"({"access_token":"at2","refresh_token":"rt2","session_state":"S"})");
  ASSERT_TRUE(sign_in());
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].find("endpoint")->as_string(), "logout");
  EXPECT_EQ(log_->count(std::string(kInfo) + "sessão anterior encerrada"), 1u);
}

TEST_F(Identity, RefusedCodeAndMissingRefreshTokenKeepTheOlderLogin) {
  identity::Stored older{idp_->issuer(), th::SecretString("old-rt"), th::SecretString("x"), "S"};
  ASSERT_TRUE(identity::save_stored(older));
  idp_->control("/_test/switches", R"({"refuseCode":true})");
  fs::remove(root_ / "browser.log");
  auto r = sign_in();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "o login não foi concluído");
  EXPECT_TRUE(is_kind(r.error(), th::IdentityError::Expired));
  // The browser is told of the failure, not of a sign-in that did not happen.
  EXPECT_EQ(browser_log().substr(0, 4), "400\n");
  EXPECT_EQ(saved(), older);

  idp_->control("/_test/switches", R"({"refuseCode":false})");
  idp_->reply("token", 200, R"({"access_token":"at"})");
  r = sign_in();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "o Keycloak não devolveu o offline token");
  EXPECT_EQ(saved(), older);
}

// The keyring refuses the new login: the browser gets the failure page, and the older login
// stays saved with its realm session alive (no logout was sent for it).
TEST_F(Identity, ASignInWhoseSaveFailsKeepsTheOlderLoginAndSaysSo) {
  ASSERT_TRUE(sign_in());
  identity::Stored older = saved();
  ASSERT_EQ(browser_log().substr(0, 4), "200\n");  // the first browser is done with its log
  fs::remove(root_ / "browser.log");
  ASSERT_TRUE(th::test::lock_keyring());
  auto r = sign_in();
  ASSERT_TRUE(th::test::unlock_keyring());
  ASSERT_FALSE(r);
  const std::string page = browser_log();
  EXPECT_EQ(page.substr(0, 4), "400\n");
  EXPECT_NE(page.find("O login não foi concluído. Volte ao terminal para ver o motivo."),
            std::string::npos);
  EXPECT_EQ(saved(), older);
  for (const auto& e : events()) EXPECT_NE(e.find("endpoint")->as_string(), "logout");
  EXPECT_EQ(log_->count(std::string(kInfo) + "login concluído"), 1u);
  auto renewed = identity::access_token(idp_->config());
  EXPECT_TRUE(renewed) << renewed.error().chain();
}

TEST_F(Identity, RenewalEdgeCases) {
  // Nothing saved: NotLoggedIn, nothing sent; sign-out says false and still clears.
  auto r = identity::access_token(idp_->config());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_kind(r.error(), th::IdentityError::NotLoggedIn));
  auto out = identity::logout();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, identity::SignOut::NothingSaved);

  auto key = identity::new_dpop_key();
  std::string key_text = th::base64::encode_url(key->span());
  // Another issuer (a trailing "/" is enough): WARN, NotLoggedIn, kept.
  identity::Stored other{idp_->issuer() + "/", th::SecretString("rt"), th::SecretString(key_text),
                         "S"};
  ASSERT_TRUE(identity::save_stored(other));
  r = identity::access_token(idp_->config());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_kind(r.error(), th::IdentityError::NotLoggedIn));
  EXPECT_EQ(log_->count(std::string(kWarn) + "o login guardado é de outro issuer (" +
                        idp_->issuer() + "/)"),
            1u);
  EXPECT_EQ(saved(), other);

  // A reply without a refresh token, or with the same one, saves nothing; a different
  // session_state never changes the saved session.
  identity::Stored mine{idp_->issuer(), th::SecretString("rt"), th::SecretString(key_text), "S"};
  ASSERT_TRUE(identity::save_stored(mine));
  idp_->reply("token", 200, R"({"access_token":"a1","session_state":"T"})");
  idp_->reply("token", 200, R"({"access_token":"a2","refresh_token":"rt"})");
  idp_->reply("token", 200,
              R"({"access_token":"a3","refresh_token":"rt-new","session_state":"T"})");
  EXPECT_EQ(identity::access_token(idp_->config())->view(), "a1");
  EXPECT_EQ(identity::access_token(idp_->config())->view(), "a2");
  EXPECT_EQ(saved(), mine);
  EXPECT_EQ(identity::access_token(idp_->config())->view(), "a3");
  identity::Stored rotated = saved();
  EXPECT_EQ(rotated.refresh_token.view(), "rt-new");
  EXPECT_EQ(rotated.session, "S");

  // A dpop_key that is not base64url: the decoder's error, nothing sent.
  size_t sent = events().size();
  identity::Stored bad{idp_->issuer(), th::SecretString("rt"), th::SecretString("a=b"), "S"};
  ASSERT_TRUE(identity::save_stored(bad));
  r = identity::access_token(idp_->config());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().has_kind());
  EXPECT_EQ(events().size(), sent);

  // Damaged content: one WARN per read, signed out.
  std::string junk = "{\"issuer\":";
  ASSERT_TRUE(
      th::vault::seal(std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size())));
  r = identity::access_token(idp_->config());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_kind(r.error(), th::IdentityError::NotLoggedIn));
  EXPECT_EQ(log_->count(std::string(kWarn) + "conteúdo do cofre ilegível; tratado como sem login"),
            1u);
}

namespace {

size_t refresh_grants(const std::vector<th::json::Value>& events) {
  size_t n = 0;
  for (const auto& e : events)
    if (th_test::text_of(e.find("grant_type")) == "refresh_token") ++n;
  return n;
}

// Runs `call` on `n` threads at once and returns what each got.
std::vector<th::Result<th::SecretString>> at_once(
    int n, const std::function<th::Result<th::SecretString>()>& call) {
  std::vector<std::optional<th::Result<th::SecretString>>> got(n);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { got[i].emplace(call()); });
  }
  std::vector<th::Result<th::SecretString>> out;
  for (auto& g : got) out.push_back(std::move(*g));
  return out;
}

}  // namespace

// Jobs refused at the same moment wait for one renewal and share its outcome, success or
// failure, instead of each sending the same refresh token.
TEST_F(Identity, RenewalsOfOneProcessAreSharedByTheJobsThatWaitForThem) {
  auto token = sign_in();
  ASSERT_TRUE(token) << token.error().chain();
  // A slow realm, so that every job asks while the first renewal is under way.
  idp_->control("/_test/switches", R"({"tokenDelayMs":1500})");
  auto shared =
      at_once(4, [&] { return identity::access_token_after_refusal(idp_->config(), *token); });
  for (const auto& r : shared) {
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->view(), shared[0]->view());
  }
  EXPECT_NE(shared[0]->view(), token->view());
  EXPECT_EQ(refresh_grants(events()), 1u);

  // A call that wants a fresh token renews anew, and so does a refusal of the newest token.
  idp_->control("/_test/switches", R"({"tokenDelayMs":0})");
  auto fresh = identity::access_token(idp_->config());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->view(), shared[0]->view());
  auto after_newest = identity::access_token_after_refusal(idp_->config(), *fresh);
  ASSERT_TRUE(after_newest);
  EXPECT_NE(after_newest->view(), fresh->view());
  EXPECT_EQ(refresh_grants(events()), 3u);

  // A refused renewal: every job that waited for it is signed out with it.
  idp_->control("/_test/switches", R"({"tokenDelayMs":1500,"refuseRefresh":true})");
  auto refused = at_once(3, [&] { return identity::access_token(idp_->config()); });
  for (const auto& r : refused) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_kind(r.error(), th::IdentityError::Expired));
  }
  EXPECT_EQ(refresh_grants(events()), 4u);
}

// Another program renewing holds the saved login's lock: a renewal here waits a bounded time
// and then fails with a text that says so, sending nothing and keeping the login.
TEST_F(Identity, ARenewalThatCannotHaveTheLockFailsWithoutSending) {
  auto token = sign_in();
  ASSERT_TRUE(token) << token.error().chain();
  identity::Stored before = saved();
  {
    auto held = identity::lock_saved_login();
    ASSERT_TRUE(held) << held.error().chain();
    auto r = identity::renew_saved_login(idp_->config(), std::chrono::milliseconds(200));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is<th::IdentityError>());
    EXPECT_EQ(
        r.error().message(),
        "outro programa do tarnhollow está renovando o login e não terminou a tempo; tente de "
        "novo");
    EXPECT_EQ(refresh_grants(events()), 0u);
  }
  EXPECT_EQ(saved(), before);
  auto r = identity::renew_saved_login(idp_->config(), std::chrono::milliseconds(200));
  EXPECT_TRUE(r) << r.error().chain();
}

TEST_F(Identity, SignOutWhenTheRealmRefusesOrCannotBeReached) {
  auto key = identity::new_dpop_key();
  std::string key_text = th::base64::encode_url(key->span());

  // The realm answers 400: erased, true, WARN.
  idp_->control("/_test/switches", R"({"logout":"refuse"})");
  ASSERT_TRUE(identity::save_stored(
      {idp_->issuer(), th::SecretString("rt"), th::SecretString(key_text), "S"}));
  auto out = identity::logout();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, identity::SignOut::Refused);
  EXPECT_EQ(log_->count(std::string(kWarn) + "logout recusado pelo Keycloak"), 1u);
  EXPECT_FALSE(*identity::load_stored());

  // Unreachable: erased, the sign-out error with the cause.
  ASSERT_TRUE(identity::save_stored(
      {"http://127.0.0.1:1/realms/x", th::SecretString("rt"), th::SecretString(key_text), "S"}));
  out = identity::logout();
  ASSERT_FALSE(out);
  const std::string prefix =
      "o login foi apagado deste computador, mas não deu para encerrar a sessão no servidor: ";
  EXPECT_EQ(out.error().chain(),
            prefix + th::http::failure_message(th::http::Failure::Kind::Unreachable));
  // The window tells the cause in the person's language.
  EXPECT_EQ(th::person_text(out.error(), th::Language::En),
            prefix + "The service can't be reached. Check your connection and try again.");
  EXPECT_FALSE(*identity::load_stored());

  // An issuer that fails the URL rule is never contacted.
  size_t sent = events().size();
  ASSERT_TRUE(identity::save_stored(
      {"http://id.example/realms/x", th::SecretString("rt"), th::SecretString(key_text), "S"}));
  out = identity::logout();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().chain(),
            prefix + "http://id.example/realms/x: use https (http só em 127.0.0.1/localhost)");
  EXPECT_FALSE(*identity::load_stored());
  EXPECT_EQ(events().size(), sent);
}

// A sign-out while another program renews against a slow realm: the sign-out cannot have the
// lock and erases without it; the renewal, whose realm still answers with a rotated token,
// saves nothing, and every program reads signed out afterwards.
TEST_F(Identity, ASignOutDuringASlowRenewalStaysASignOut) {
  ASSERT_TRUE(sign_in());
  idp_->control("/_test/switches", R"({"tokenDelayMs":1500})");
  idp_->reply("token", 200, R"({"access_token":"at-late","refresh_token":"rt-late"})");
  std::optional<th::Result<th::SecretString>> renewed;
  std::thread renewal([&] { renewed = identity::renew_saved_login(idp_->config()); });
  // The renewal holds the lock from before its request is recorded until after the reply.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (refresh_grants(events()) == 0 && std::chrono::steady_clock::now() < deadline)
    ::usleep(10000);
  auto out = identity::logout(std::chrono::milliseconds(50));
  renewal.join();
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(*out, identity::SignOut::Ended);
  EXPECT_EQ(log_->count(std::string(kWarn) + "logout sem a trava do login: " +
                        "outro programa do tarnhollow está renovando o login e não terminou a "
                        "tempo; tente de novo"),
            1u);
  ASSERT_TRUE(renewed);
  ASSERT_FALSE(*renewed);
  EXPECT_TRUE(is_kind(renewed->error(), th::IdentityError::NotLoggedIn));
  auto after = identity::load_stored();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  auto r = identity::access_token(idp_->config());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_kind(r.error(), th::IdentityError::NotLoggedIn));
}
