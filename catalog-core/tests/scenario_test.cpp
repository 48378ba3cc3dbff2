// Whole stories told the way the executor runs them: each message through reduce, then a
// snapshot of the new state.
#include <gtest/gtest.h>

#include "catalog-core/tests/catalog_fixture.hpp"

namespace tarnhollow::catalog {
namespace {

using namespace test;
using LO = LaunchOutcome;

class Window {
 public:
  // Start-up as the executor does it: stored workspace, recents and preferences, then Loading.
  Window() {
    state.current_workspace = "a";
    state.recent_workspaces = {"a"};
    state.status.value = CatalogStatus::Loading{};
    snapshot = build_snapshot(state);
  }

  Effects send(CatalogMessage m) {
    Effects e = reduce(state, std::move(m));
    snapshot = build_snapshot(state);
    return e;
  }

  // A message that must change nothing: same state, same snapshot, no effects.
  void send_ignored(CatalogMessage m) {
    CatalogState before = state;
    Snapshot shown = snapshot;
    EXPECT_EQ(send(std::move(m)), Effects{});
    EXPECT_TRUE(state == before) << state_diff(state, before);
    EXPECT_EQ(snapshot, shown);
  }

  CatalogState state = initial_state(tarnhollow::Language::En);
  Snapshot snapshot;
};

const std::vector<api::Workspace> kWorkspaces = {workspace("a", "Alpha"), workspace("b", "Beta")};

std::vector<api::Access> catalog_a() {
  return {with_credential(access("desk1", "Desk"), "c1", "ana", "CORP"),
          access("app2", "Mail", api::AccessKind::App)};
}
std::vector<api::Access> catalog_b() {
  return {access("b1", "Build box"), access("b2", "Bench")};
}

// The generation of the context or catalog load among `effects`.
uint64_t generation_of(const Effects& effects) {
  for (const Effect& e : effects) {
    if (auto* c = std::get_if<effect::LoadContext>(&e)) return c->generation;
    if (auto* c = std::get_if<effect::LoadCatalog>(&e)) return c->generation;
  }
  ADD_FAILURE() << "no load";
  return 0;
}

msg::SignInFinished browser_sign_in(std::string token) {
  return msg::SignInFinished{std::nullopt, SecretString(token), msg::SignInSource::Browser};
}

TEST(CatalogScenarioTest, PendingLinkThroughSignInToTheOpenedAccess) {
  Window w;
  // The start-up link only waits while the session is restored.
  EXPECT_EQ(w.send(msg::LinkOpened{{"b", "b1"}}), Effects{});
  EXPECT_EQ(w.state.pending_link, (PendingLink{"b", "b1"}));

  // No saved login: signed out, asked to sign in for the link.
  w.send(msg::NotSignedIn{});
  EXPECT_EQ(w.snapshot.status, Status{status::LoggedOut{}});
  EXPECT_EQ(w.snapshot.notice, en("notices.loginForLink"));

  EXPECT_EQ(w.send(msg::LoginPressed{}), (Effects{effect::StartLogin{}}));
  w.send(msg::LoginUrl{"https://id.example/auth?x=1"});
  EXPECT_EQ(w.snapshot.status, Status{status::LoggingIn{"https://id.example/auth?x=1"}});

  Effects ctx = w.send(browser_sign_in("tok1"));
  EXPECT_EQ(ctx, (Effects{effect::UseAccessToken{SecretString("tok1")},
                          effect::LoadContext{w.state.load_generation}}));
  EXPECT_EQ(w.snapshot.status, Status{status::Loading{}});
  w.send(msg::UserLoaded{generation_of(ctx), {"Ana Souza", "ana@example.com"}});
  Effects cat = w.send(msg::ContextLoaded{generation_of(ctx), kWorkspaces});
  // The link's workspace wins over the stored one and becomes the most recent.
  EXPECT_EQ(cat, (Effects{effect::LoadCatalog{"b", w.state.load_generation}}));
  EXPECT_EQ(w.state.recent_workspaces, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(w.snapshot.current_workspace, (WorkspaceItem{"b", "Beta"}));
  EXPECT_EQ(w.snapshot.initials, "AS");

  // The catalog arrives and the link opens its access: no saved credential, so the dialog.
  Effects open = w.send(msg::CatalogLoaded{generation_of(cat), catalog_b()});
  EXPECT_EQ(open, (Effects{effect::LoadDialogCredentials{"b1", "b"}}));
  EXPECT_EQ(w.snapshot.status, Status{status::Ready{}});
  ASSERT_TRUE(w.snapshot.credential_dialog);
  EXPECT_EQ(w.snapshot.credential_dialog->access_id, "b1");
  EXPECT_FALSE(w.state.pending_link);
  ASSERT_EQ(w.snapshot.sections.size(), 1u);
  EXPECT_EQ(w.snapshot.sections[0].items[0].name, "Bench");
}

TEST(CatalogScenarioTest, SwitchWorkspaceDropsTheOldWorkspacesResults) {
  Window w;
  Effects ctx = w.send(msg::SignInFinished{});
  w.send(msg::UserLoaded{generation_of(ctx), {"Ana", "ana@x"}});
  Effects cat_a = w.send(msg::ContextLoaded{generation_of(ctx), kWorkspaces});
  w.send(msg::CatalogLoaded{generation_of(cat_a), catalog_a()});

  // Launch with the saved credential, then switch before its outcome.
  EXPECT_EQ(w.send(msg::AccessClicked{"desk1"}),
            (Effects{effect::OpenWithSavedCredential{"desk1", "a", "c1", "ana", "CORP", 1}}));
  EXPECT_EQ(w.snapshot.connecting_as, (ConnectingAs{"desk1", "CORP\\ana"}));
  // A refresh still running when the person switches.
  Effects refresh_a = w.send(msg::RefreshPressed{});
  w.send(msg::PanelToggled{});
  w.send(msg::WorkspaceSwitchOpened{});
  w.send(msg::WorkspaceQueryChanged{"be"});
  EXPECT_EQ(w.snapshot.switch_results, (std::vector<WorkspaceItem>{{"b", "Beta"}}));
  Effects cat_b = w.send(msg::WorkspaceSelected{"b"});
  EXPECT_EQ(cat_b, (Effects{effect::LoadCatalog{"b", w.state.load_generation}}));
  EXPECT_EQ(w.state.recent_workspaces, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(w.snapshot.panel_open);
  EXPECT_FALSE(w.snapshot.workspace_query);
  EXPECT_FALSE(w.snapshot.connecting_as);
  EXPECT_TRUE(w.snapshot.empty);
  EXPECT_EQ(w.snapshot.current_workspace, (WorkspaceItem{"b", "Beta"}));

  // A late catalog of the old workspace and the old launch's outcome change nothing.
  w.send_ignored(msg::CatalogLoaded{generation_of(refresh_a), catalog_a()});
  w.send_ignored(msg::OpenFinished{"desk1", LogonUsed{LogonUsed::Saved{"c1", "ana", "CORP"}},
                                   LO{LO::CredentialRejected{}}, 1});

  w.send(msg::CatalogLoaded{generation_of(cat_b), catalog_b()});
  EXPECT_EQ(w.snapshot.sections[0].items.size(), 2u);
  EXPECT_EQ(w.snapshot.switch_recent, (std::vector<WorkspaceItem>{{"b", "Beta"}, {"a", "Alpha"}}));
}

TEST(CatalogScenarioTest, RefusedCredentialIsTypedAgainAndStored) {
  Window w;
  Effects ctx = w.send(msg::SignInFinished{});
  Effects cat = w.send(msg::ContextLoaded{generation_of(ctx), kWorkspaces});
  w.send(msg::CatalogLoaded{generation_of(cat), catalog_a()});

  Effects launch = w.send(msg::AccessClicked{"desk1"});
  ASSERT_EQ(launch.size(), 1u);
  uint64_t seq = std::get<effect::OpenWithSavedCredential>(launch[0]).launch_seq;
  Effects list = w.send(msg::OpenFinished{"desk1", LogonUsed{LogonUsed::Saved{"c1", "ana", "CORP"}},
                                          LO{LO::CredentialRejected{}}, seq});
  EXPECT_EQ(list, (Effects{effect::LoadDialogCredentials{"desk1", "a"}}));
  ASSERT_TRUE(w.snapshot.credential_dialog);
  const CredentialDialog* d = &*w.snapshot.credential_dialog;
  EXPECT_EQ(d->error, en("warnings.credentialRefused"));
  EXPECT_EQ(d->store_label, en("dialogs.credential.updateStored"));
  EXPECT_EQ(d->username, "ana");
  EXPECT_EQ(d->domain, "CORP");
  EXPECT_FALSE(d->stored);  // loading
  EXPECT_FALSE(d->can_submit);
  EXPECT_FALSE(w.snapshot.connecting_as);

  w.send(msg::DialogCredentialsLoaded{"desk1", {std::vector{stored("c1", "ana", "CORP")}}});
  d = &*w.snapshot.credential_dialog;
  ASSERT_TRUE(d->stored);
  EXPECT_FALSE(d->selected_id);  // the dialog shows an error: nothing preselected
  w.send(msg::CredentialPasswordChanged{SecretString("n3w")});
  EXPECT_TRUE(w.snapshot.credential_dialog->can_submit);

  Effects typed = w.send(msg::CredentialSubmitted{});
  EXPECT_EQ(typed, (Effects{effect::OpenWithTypedCredential{"desk1", "a", "ana", "CORP",
                                                            SecretString("n3w"), seq + 1, true}}));
  EXPECT_FALSE(w.snapshot.credential_dialog);
  EXPECT_FALSE(w.state.credential_dialog);

  w.send(msg::OpenFinished{"desk1", LogonUsed{LogonUsed::Typed{"ana", "CORP"}},
                           LO{LO::Connected{api::CredentialRef{"c2", "ana", "CORP"}}}, seq + 1});
  EXPECT_EQ(item(w.state, "desk1").access.credential, (api::CredentialRef{"c2", "ana", "CORP"}));
  EXPECT_FALSE(w.snapshot.warning);
}

TEST(CatalogScenarioTest, ChangeSavedPasswordAfterAMismatch) {
  Window w;
  Effects ctx = w.send(msg::SignInFinished{});
  Effects cat = w.send(msg::ContextLoaded{generation_of(ctx), kWorkspaces});
  w.send(msg::CatalogLoaded{generation_of(cat), catalog_a()});

  w.send(msg::PanelToggled{});
  EXPECT_EQ(w.send(msg::CredentialsOpened{}), (Effects{effect::LoadCredentials{"a"}}));
  EXPECT_FALSE(w.snapshot.panel_open);
  EXPECT_EQ(w.snapshot.credentials_status, CredentialsStatus{credentials_status::Loading{}});
  w.send(msg::CredentialsLoaded{{std::vector{stored("c1", "ana", "CORP")}}});
  EXPECT_EQ(w.snapshot.credentials_status, CredentialsStatus{credentials_status::Ready{}});
  ASSERT_EQ(w.snapshot.credentials.size(), 1u);

  w.send(msg::ChangePasswordOpened{"c1"});
  w.send(msg::ChangePasswordChanged{SecretString("Secret1")});
  w.send(msg::ChangePasswordConfirmChanged{SecretString("secret1")});
  EXPECT_EQ(w.send(msg::ChangePasswordSubmitted{}), Effects{});
  ASSERT_TRUE(w.snapshot.change_password_dialog);
  EXPECT_TRUE(w.snapshot.change_password_dialog->mismatch);
  EXPECT_FALSE(w.snapshot.change_password_dialog->submitting);

  w.send(msg::ChangePasswordConfirmChanged{SecretString("Secret1")});
  EXPECT_FALSE(w.snapshot.change_password_dialog->mismatch);
  EXPECT_EQ(w.send(msg::ChangePasswordSubmitted{}),
            (Effects{effect::SavePassword{"a", "ana", "CORP", SecretString("Secret1")}}));
  EXPECT_TRUE(w.snapshot.change_password_dialog->submitting);

  EXPECT_EQ(w.send(msg::PasswordSaved{}), (Effects{effect::LoadCredentials{"a"}}));
  EXPECT_FALSE(w.snapshot.change_password_dialog);
  EXPECT_FALSE(w.state.change_password_dialog);
}

TEST(CatalogScenarioTest, UpdateFromDownloadToApply) {
  Window w;
  Effects ctx = w.send(msg::SignInFinished{});
  Effects cat = w.send(msg::ContextLoaded{generation_of(ctx), kWorkspaces});
  w.send(msg::CatalogLoaded{generation_of(cat), catalog_a()});

  EXPECT_EQ(w.send(msg::UpdateChecked{msg::UpdateOffer{"0.8.0", true}}),
            (Effects{effect::DownloadUpdate{"0.8.0"}}));
  EXPECT_EQ(w.snapshot.update_notice, (UpdateNotice{"0.8.0", true, true, false}));
  // A mandatory update blocks opening.
  EXPECT_EQ(w.send(msg::AccessClicked{"desk1"}), Effects{});
  EXPECT_EQ(w.snapshot.warning, en("warnings.updateRequired"));
  w.send(msg::WarningDismissed{});
  // Pressing while it downloads starts nothing; the periodic check does not restart it.
  w.send_ignored(msg::UpdatePressed{});
  EXPECT_EQ(w.send(msg::UpdateChecked{msg::UpdateOffer{"0.8.0", true}}), Effects{});

  // A newer version replaces the notice; the older download, finishing late, is ignored.
  EXPECT_EQ(w.send(msg::UpdateChecked{msg::UpdateOffer{"0.8.1", false}}),
            (Effects{effect::DownloadUpdate{"0.8.1"}}));
  w.send_ignored(msg::UpdateDownloaded{"0.8.0", std::nullopt});
  EXPECT_FALSE(w.snapshot.update_notice->downloaded);

  w.send(msg::UpdateDownloaded{"0.8.1", std::nullopt});
  EXPECT_EQ(w.snapshot.update_notice, (UpdateNotice{"0.8.1", false, false, true}));
  EXPECT_EQ(w.send(msg::UpdatePressed{}), (Effects{effect::ApplyUpdate{}}));
  w.send(msg::UpdateBlockedBySessions{});
  EXPECT_EQ(w.snapshot.warning, en("warnings.updateSessionsOpen"));
  // The notice survives a sign-out.
  w.send(msg::SignedOut{});
  EXPECT_EQ(w.snapshot.update_notice, (UpdateNotice{"0.8.1", false, false, true}));
}

TEST(CatalogScenarioTest, BrowserSignInFinishingAfterACancelIsDropped) {
  Window w;
  w.send(msg::NotSignedIn{});
  // Cancelled while the browser is open: its late result, success or failure, changes nothing
  // and its token is never used.
  EXPECT_EQ(w.send(msg::LoginPressed{}), (Effects{effect::StartLogin{}}));
  w.send(msg::CancelLogin{});
  w.send_ignored(browser_sign_in("late"));
  w.send_ignored(msg::SignInFinished{"cancelled", {}, msg::SignInSource::Browser});
  EXPECT_EQ(w.snapshot.status, Status{status::LoggedOut{}});

  // A sign-in started again takes the result of its own job.
  w.send(msg::LoginPressed{});
  Effects signed_in = w.send(browser_sign_in("tok2"));
  EXPECT_EQ(signed_in, (Effects{effect::UseAccessToken{SecretString("tok2")},
                                effect::LoadContext{w.state.load_generation}}));
  EXPECT_EQ(w.snapshot.status, Status{status::Loading{}});
  // The first job ending after the second changes nothing either.
  w.send_ignored(browser_sign_in("late"));

  // A saved login restored at start-up cannot be cancelled: it is taken in any status.
  Window restored;
  restored.send(msg::LoginPressed{});
  restored.send(msg::CancelLogin{});
  Effects restored_effects =
      restored.send(msg::SignInFinished{std::nullopt, SecretString("saved")});
  EXPECT_EQ(restored_effects, (Effects{effect::UseAccessToken{SecretString("saved")},
                                       effect::LoadContext{restored.state.load_generation}}));
}

TEST(CatalogScenarioTest, StaleLoadResultsAreDropped) {
  // Signed out while the context loads: its user and workspaces never reach the window.
  {
    Window w;
    Effects ctx = w.send(msg::SignInFinished{});
    w.send(msg::LogoutPressed{});
    w.send(msg::SignedOut{});
    w.send_ignored(msg::UserLoaded{generation_of(ctx), {"Ana", "ana@x"}});
    w.send_ignored(msg::ContextLoaded{generation_of(ctx), kWorkspaces});
    EXPECT_EQ(w.snapshot.status, Status{status::LoggedOut{}});
    EXPECT_EQ(w.snapshot.user, (User{"", ""}));
  }
  // Signed out while the catalog loads: the previous person's catalog stays away.
  {
    Window w;
    Effects ctx = w.send(msg::SignInFinished{});
    Effects cat = w.send(msg::ContextLoaded{generation_of(ctx), kWorkspaces});
    w.send(msg::NotSignedIn{});
    w.send_ignored(msg::CatalogLoaded{generation_of(cat), catalog_a()});
    w.send_ignored(msg::CatalogLoaded{generation_of(cat), std::string("falhou")});
    EXPECT_TRUE(w.snapshot.empty);
    EXPECT_EQ(w.snapshot.status, Status{status::LoggedOut{}});
  }
  // A new sign-in while an old load runs: the old result neither ends the loading nor shows.
  {
    Window w;
    Effects ctx = w.send(msg::SignInFinished{});
    Effects cat = w.send(msg::ContextLoaded{generation_of(ctx), kWorkspaces});
    w.send(msg::LoginPressed{});
    w.send_ignored(msg::CatalogLoaded{generation_of(cat), catalog_a()});
    EXPECT_EQ(w.snapshot.status, Status{status::LoggingIn{}});
    Effects ctx2 = w.send(msg::SignInFinished{});
    w.send_ignored(msg::ContextLoaded{generation_of(ctx), std::vector{workspace("old")}});
    Effects cat2 = w.send(msg::ContextLoaded{generation_of(ctx2), kWorkspaces});
    w.send(msg::CatalogLoaded{generation_of(cat2), catalog_a()});
    EXPECT_EQ(w.snapshot.status, Status{status::Ready{}});
    EXPECT_FALSE(w.snapshot.empty);
  }
}

}  // namespace
}  // namespace tarnhollow::catalog
