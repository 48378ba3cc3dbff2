// Table-driven transitions of the catalog state machine, one table per group of messages.
// Each case names the state before, the message, how the state must change (nothing for an
// ignored message) and the effects.
#include <gtest/gtest.h>

#include "catalog-core/tests/catalog_fixture.hpp"

namespace tarnhollow::catalog {
namespace {

using namespace test;
using LO = LaunchOutcome;

// Builds the error status a case expects or starts from. The retry target inside it is what a
// later RetryPressed acts on. The alias matters for the Catalog kind, which has to name the
// workspace to load again, so the Login, Restore and Context cases leave it at its default.
CatalogStatus error_status(std::string message, RetryTarget::Kind kind, std::string alias = "") {
  return CatalogStatus{
      CatalogStatus::Error{std::move(message), RetryTarget{kind, std::move(alias)}}};
}

// Changes the status and nothing else, so the load generation of ready_state(), 5, stays in force
// and messages tagged 5 still count as current. It serves both as a state before and as an
// expected change. Cases where a new load begins must set load_generation to 6 themselves.
void loading(CatalogState& s) {
  s.status.value = CatalogStatus::Loading{};
}
// Sets the status alone and keeps the items, workspaces and user, unlike signed_out() below, which
// replaces the whole state. CancelLogin is checked with this one: giving up a sign-in must not
// throw away the rest of the state.
void logged_out(CatalogState& s) {
  s.status.value = CatalogStatus::LoggedOut{};
}

// ready_state() once signed out: a fresh start that keeps the recent workspaces, with the next
// load generation.
void signed_out(CatalogState& s) {
  // Replaces the whole state, so whatever survives has to be written after this line. The same
  // order binds the callers: a case that expects a notice or a pending link sets it after calling
  // signed_out(), or the assignment here would wipe it.
  s = initial_state(tarnhollow::Language::En);
  s.recent_workspaces = {"a"};
  s.load_generation = 6;
}

// ready_state() after a switch to workspace `alias`: nothing of the workspace left behind stays,
// a new load (generation 6) and launch sequence (3) begin, and `recent` is the recent list.
void switched(CatalogState& s, const std::string& alias, std::vector<std::string> recent) {
  // Fields not touched here are expected to survive a switch, among them search and notice. The
  // pending link is left to the caller too, because it differs by case: a switch made for a link
  // keeps it until the catalog arrives, while choosing a workspace by hand drops it.
  s.current_workspace = alias;
  s.items = {};
  s.credential_dialog = std::nullopt;
  s.connecting_as = std::nullopt;
  // ready_state() stands at launch sequence 2, so this is one step on. An outcome that belongs to
  // a launch made in the workspace left behind still carries 2 and no longer matches, which keeps
  // it from changing the new workspace.
  s.launch_seq = 3;
  s.warning = std::nullopt;
  s.status.value = CatalogStatus::Loading{};
  s.credentials_open = false;
  s.credentials = {};
  // Back to Loading together with the emptied list: a Ready status would claim that the new
  // workspace has no saved credentials before anyone asked for them.
  s.credentials_status = credentials_status::Loading{};
  s.change_password_dialog = std::nullopt;
  s.remove_credential_confirm = std::nullopt;
  s.new_key_dialog = std::nullopt;
  // One more than the 5 of ready_state(). Catalogs and icons still on their way for the old
  // workspace carry 5 and are dropped when they arrive.
  s.load_generation = 6;
  s.recent_workspaces = std::move(recent);
}

// A dialog as it looks when first opened: the access id is set and all else keeps its default, so
// nothing is typed, listed, chosen or in error. Cases add what they need on top, and an expected
// state built from it also proves that no field was filled in by accident.
CredentialDialogState dialog_for(std::string access_id) {
  CredentialDialogState d;
  d.access_id = std::move(access_id);
  return d;
}

// Uses app2 because that access has no bound credential in ready_state(). Preselection then has to
// fall back to the first password credential, whereas a dialog for desk1 would find its bound c1.
void with_dialog(CatalogState& s) {
  s.credential_dialog = dialog_for("app2");
}

// Covers the starting state first, then which fields a sign-out clears and which it keeps. The
// table cases for signing out rely on this split through signed_out().
TEST(CatalogStateTest, InitialStateAndSignOutReset) {
  CatalogState s = initial_state(tarnhollow::Language::En);
  EXPECT_TRUE(s.status.is<CatalogStatus::LoggedOut>());
  EXPECT_TRUE(std::holds_alternative<credentials_status::Loading>(s.credentials_status));
  EXPECT_EQ(s.launch_seq, 0u);
  EXPECT_EQ(s.preferences, state::Preferences{});
  EXPECT_EQ(s.language, tarnhollow::Language::En);
  EXPECT_EQ(s.system_language, tarnhollow::Language::En);
  // System cannot stand for itself.
  EXPECT_EQ(initial_state(tarnhollow::Language::System).language, tarnhollow::Language::Pt);
  EXPECT_EQ(initial_state(tarnhollow::Language::System).system_language, tarnhollow::Language::Pt);

  // The state is filled on both sides of the divide before the reset: things tied to the session
  // (dialog, pending link) and things tied to the installation (preferences, dark mode, update
  // notice, recent workspaces). A field left at its default would prove nothing, since a reset
  // gives the default as well.
  CatalogState r = ready_state();
  r.preferences.view = tarnhollow::View::List;
  r.dark = true;
  // The flags after the version are mandatory, downloading and downloaded, in that order, so this
  // notice is an optional update whose download is running. It has to survive the sign-out, or the
  // finished download would find no notice to mark.
  r.update_notice = UpdateNotice{"1.0.0", false, true, false};
  r.recent_workspaces = {"a", "b"};
  r.credential_dialog = dialog_for("app2");
  // Gives the dialog a typed secret, so the check that the dialog is gone also covers a password
  // the user had entered but not submitted.
  r.credential_dialog->password.assign("hunter2");
  r.pending_link = PendingLink{"a", "desk1"};
  // Differs from the shown language, which is En. If the reset mixed up the two or worked one out
  // from the other, one of the two language checks below would fail.
  r.system_language = tarnhollow::Language::Pt;
  reset_for_sign_out(r);
  EXPECT_TRUE(r.status.is<CatalogStatus::LoggedOut>());
  EXPECT_FALSE(r.current_workspace);
  EXPECT_FALSE(r.credential_dialog);
  EXPECT_FALSE(r.pending_link);
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(r.workspaces.empty());
  EXPECT_EQ(r.user, api::User{});
  // The launch sequence goes back to 0 while the load generation moves forward. The two counters
  // are treated differently on purpose here, so a change to the reset must not handle them as a
  // pair.
  EXPECT_EQ(r.launch_seq, 0u);
  EXPECT_EQ(r.load_generation, 6u);  // moves on: loads started before stay stale
  EXPECT_EQ(r.preferences.view, tarnhollow::View::List);
  EXPECT_TRUE(r.dark);
  EXPECT_EQ(r.language, tarnhollow::Language::En);
  EXPECT_EQ(r.system_language, tarnhollow::Language::Pt);
  EXPECT_EQ(r.update_notice, (UpdateNotice{"1.0.0", false, true, false}));
  // The order has to survive as well as the contents, because the list is kept with the latest
  // workspace first.
  EXPECT_EQ(r.recent_workspaces, (std::vector<std::string>{"a", "b"}));
}

// Each load of a catalog puts its alias at the front of the recent list, removes older entries of
// the same alias and keeps at most three.
TEST(CatalogStateTest, EveryCatalogLoadPutsItsAliasFirst) {
  struct Row {
    std::vector<std::string> before;
    std::string alias;
    std::vector<std::string> after;
  };
  // Row by row: loading a moves it from second place to first and keeps three entries; loading d
  // in front of b, a, c pushes c out, leaving d, b, a; an empty list gains its first entry; and a
  // list that already holds d twice loses both old ones, giving d, x.
  const std::vector<Row> rows = {
      {{"b", "a", "c"}, "a", {"a", "b", "c"}},
      {{"b", "a", "c"}, "d", {"d", "b", "a"}},
      {{}, "d", {"d"}},
      {{"d", "x", "d"}, "d", {"d", "x"}},
  };
  for (const auto& row : rows) {
    CatalogState s = ready_state();
    // Without a current workspace every row counts as a real change. With a still current,
    // selecting a would only close the panel, start no load and leave the first row's list as it
    // was.
    s.current_workspace.reset();
    s.recent_workspaces = row.before;
    EXPECT_EQ(reduce(s, msg::WorkspaceSelected{row.alias}),
              (Effects{effect::LoadCatalog{row.alias, 6}}));
    EXPECT_EQ(s.recent_workspaces, row.after) << row.alias;
  }
  // A refresh and a retry are loads too; other effects leave the list alone.
  CatalogState s = ready_state();
  // Puts the current workspace a in second place, so that a load has something to move. The view
  // change that follows saves preferences but loads no catalog, and the order must stay b, a.
  s.recent_workspaces = {"b", "a"};
  reduce(s, msg::ViewChanged{tarnhollow::View::List});
  EXPECT_EQ(s.recent_workspaces, (std::vector<std::string>{"b", "a"}));
  // The refresh loads the current workspace, a, which moves to the front.
  reduce(s, msg::RefreshPressed{});
  EXPECT_EQ(s.recent_workspaces, (std::vector<std::string>{"a", "b"}));
  // The list is put back to b, a, because the refresh has just reordered it and the retry would
  // otherwise have nothing left to show.
  s.recent_workspaces = {"b", "a"};
  // The refresh left the status at Loading, where RetryPressed is ignored, so an error is placed
  // by hand. Its target carries the alias a, and that is the alias the retry loads and moves to
  // the front.
  s.status = CatalogStatus{CatalogStatus::Error{"e", {RetryTarget::Catalog, "a"}}};
  reduce(s, msg::RetryPressed{});
  EXPECT_EQ(s.recent_workspaces, (std::vector<std::string>{"a", "b"}));
}

// Messages that name an access find it through an index of the items; changes made to the items
// outside the state machine must not make them change another access.
TEST(CatalogStateTest, AccessLookUpFollowsTheItems) {
  struct Row {
    std::string change;
    std::function<void(CatalogState&)> apply;
  };
  // The rows cover the ways an index of positions can go stale. A swap moves items while the count
  // stays the same, so comparing sizes would not reveal it. Removing or inserting at the front
  // shifts the position of what follows. The replacement keeps term3 but at a place of its own
  // choosing, and app2 is gone altogether.
  const std::vector<Row> rows = {
      {"none", [](CatalogState&) {}},
      {"swapped", [](CatalogState& s) { std::swap(s.items[0], s.items[2]); }},
      {"first removed", [](CatalogState& s) { s.items.erase(s.items.begin()); }},
      {"one added before",
       [](CatalogState& s) { s.items.insert(s.items.begin(), items_of({access("new", "N")})[0]); }},
      {"replaced by as many",
       [](CatalogState& s) {
         s.items =
             items_of({access("x", "X"), access("term3", "T"), access("y", "Y"), access("z", "Z")});
       }},
  };
  for (const auto& row : rows) {
    CatalogState s = ready_state();
    // One look-up before the change is essential: an index first built after it would be correct
    // from the start, and the rows would pass without testing anything.
    reduce(s, msg::ToggleFavorite{"app2"});  // the index is made here
    row.apply(s);
    for (const char* id : {"term3", "app2"}) {
      // The expected state comes from a plain scan by id over the changed items, independent of
      // the index under test. It stops at the first match, so a single access is flipped.
      CatalogState expected = s;
      for (auto& i : expected.items) {
        if (i.access.id == id) {
          i.access.favorite = !i.access.favorite;
          break;
        }
      }
      // Flipping a favourite always alters the copy, so equality means that the scan found no such
      // id. The message must then give no effect instead of one. In the last row this happens for
      // app2, while term3 is still found.
      const bool known = !(expected == s);
      EXPECT_EQ(reduce(s, msg::ToggleFavorite{id}).size(), known ? 1u : 0u) << row.change;
      // Compares the whole state, so flipping the wrong access fails even though the number of
      // effects would be right. The state carries over to the next id, which is therefore looked
      // up after a further toggle.
      EXPECT_TRUE(s == expected) << row.change << ", " << id;
    }
    // An id that was never listed must be refused after each kind of change too, without falling
    // back to whatever item sits at a remembered position.
    const CatalogState before = s;
    EXPECT_TRUE(reduce(s, msg::ToggleFavorite{"unknown"}).empty()) << row.change;
    EXPECT_TRUE(s == before) << row.change;
  }
}

// One state is carried through four loads, with generations 5 to 8, so the steps depend on their
// order: each CatalogLoaded makes the state ready, and RefreshPressed and LinkOpened need that to
// start the next load.
TEST(CatalogStateTest, IconLoadsFollowTheDeliveredCatalogAndStaleIconsAreDropped) {
  CatalogState s = ready_state();
  // Puts the state in the middle of load 5, so the first catalog below, tagged 5, is the answer it
  // is waiting for.
  s.status.value = CatalogStatus::Loading{};
  // Takes the access by value, so the icon address is added to a copy and the result can be used
  // directly in the list.
  auto with_icon = [](api::Access a) {
    a.icon_url = "/icon/" + a.id;
    return a;
  };
  // Catalog order, not display order; accesses without an icon address ask nothing.
  EXPECT_EQ(
      reduce(s, msg::CatalogLoaded{5, std::vector<api::Access>{with_icon(access("z1", "Zed")),
                                                               access("n2", "No icon"),
                                                               with_icon(access("a3", "Alpha"))}}),
      (Effects{effect::LoadIcon{"z1", 5}, effect::LoadIcon{"a3", 5}}));
  // Taking in an icon asks for nothing further; the effects are checked here, while the stored
  // icon is checked by the IconLoaded case of the table.
  EXPECT_EQ(reduce(s, msg::IconLoaded{5, "z1", Icon{{1}, "image/png"}}), Effects{});

  // A refresh starts a new generation: the icon of the old one that arrives late is dropped,
  // and the new catalog asks for every icon again.
  EXPECT_EQ(reduce(s, msg::RefreshPressed{}), (Effects{effect::LoadCatalog{"a", 6}}));
  // Icons are not carried over from the previous catalog, so z1 is asked for again although its
  // icon had already arrived under generation 5.
  EXPECT_EQ(
      reduce(s, msg::CatalogLoaded{6, std::vector<api::Access>{with_icon(access("z1", "Zed")),
                                                               with_icon(access("a3", "A"))}}),
      (Effects{effect::LoadIcon{"z1", 6}, effect::LoadIcon{"a3", 6}}));
  // The access a3 is listed in both catalogs, so its id alone cannot tell that this icon is late.
  // Only the generation does, 5 against the current 6; without that check an old picture would
  // land on the new item.
  reduce(s, msg::IconLoaded{5, "a3", Icon{{2}, "image/png"}});
  EXPECT_FALSE(item(s, "a3").icon);

  // A link to one of the accesses: the opening runs first, then the icons.
  EXPECT_EQ(reduce(s, msg::LinkOpened{{"a", "a3"}}), (Effects{effect::LoadCatalog{"a", 7}}));
  // The credentials for the dialog come before the icons in the list of effects, and the
  // comparison depends on that order. The icons keep the order of the delivered catalog, which
  // here has a3 first.
  EXPECT_EQ(
      reduce(s, msg::CatalogLoaded{7, std::vector<api::Access>{with_icon(access("a3", "A")),
                                                               with_icon(access("z1", "Zed"))}}),
      (Effects{effect::LoadDialogCredentials{"a3", "a"}, effect::LoadIcon{"a3", 7},
               effect::LoadIcon{"z1", 7}}));
  // A catalog that arrives with a link to another workspace moves on at once: no icon of the
  // catalog it leaves.
  EXPECT_EQ(reduce(s, msg::RefreshPressed{}), (Effects{effect::LoadCatalog{"a", 8}}));
  // Sets directly what LinkOpened records while a load is running. The workspace b is listed, so
  // the link is followed instead of refused.
  s.pending_link = PendingLink{"b", "b1"};
  // Delivering catalog 8 starts load 9 for b at once. An icon request tagged 8 would be wasted,
  // because its answer would already be stale when it came.
  EXPECT_EQ(
      reduce(s, msg::CatalogLoaded{8, std::vector<api::Access>{with_icon(access("z1", "Z"))}}),
      (Effects{effect::LoadCatalog{"b", 9}}));
}

// Follows a session from sign-in through the context and the catalog to links. ready_state() has
// load generation 5 with workspace a current and the only recent one. Messages tagged 5 are
// therefore current, 4 is older, and each case that begins a new load expects 6.
TEST(CatalogTransitionsTest, SignInAndLoading) {
  // The same two workspaces that ready_state() already lists. A case that must show the list being
  // filled therefore clears it first, and the others need not mention it among the changes.
  const std::vector<api::Workspace> ws = {workspace("a", "Alpha"), workspace("b", "Beta")};
  // Neither id occurs in ready_state(), so a catalog that failed to replace the items, or merged
  // the two lists, would be noticed.
  const std::vector<api::Access> accesses = {access("x1", "X"), access("desk9", "Nine")};
  run_cases({
      {"LoginPressed while ready keeps the catalog", none, msg::LoginPressed{},
       [](CatalogState& s) {
         // Signing in again does not clear the catalog, but it does move the generation on.
         // Answers to loads started before the button was pressed carry 5 and can no longer change
         // the state during the sign-in.
         s.status.value = CatalogStatus::LoggingIn{};
         s.load_generation = 6;
       },
       effect::StartLogin{}},
      {"LoginUrl while logging in",
       [](CatalogState& s) { s.status.value = CatalogStatus::LoggingIn{"old"}; },
       msg::LoginUrl{"https://id/auth"},
       [](CatalogState& s) { s.status.value = CatalogStatus::LoggingIn{"https://id/auth"}; },
       nothing},
      {"LoginUrl otherwise is ignored", none, msg::LoginUrl{"u"}, none, nothing},
      {"CancelLogin", [](CatalogState& s) { s.status.value = CatalogStatus::LoggingIn{}; },
       msg::CancelLogin{}, logged_out, nothing},
      {"LogoutPressed asks for the logout only", none, msg::LogoutPressed{}, none,
       effect::Logout{}},
      {"SignedOut resets and shows the text", none, msg::SignedOut{"bye"},
       [](CatalogState& s) {
         // The reset comes first because it replaces the whole state; a notice set before it would
         // be lost along with the rest.
         signed_out(s);
         s.notice = "bye";
       },
       nothing},
      {"NotSignedIn keeps a pending link for the next sign-in",
       [](CatalogState& s) {
         s.pending_link = PendingLink{"b", "x"};
       },
       msg::NotSignedIn{},
       [](CatalogState& s) {
         // The link is set again after the reset because signed_out() has no pending link. It must
         // outlive the missing session, since the context load after the next sign-in reads it to
         // choose the workspace.
         signed_out(s);
         s.notice = en("notices.loginForLink");
         s.pending_link = PendingLink{"b", "x"};
       },
       nothing},
      {"NotSignedIn without a link shows no notice", [](CatalogState& s) { s.notice = "n"; },
       msg::NotSignedIn{}, signed_out, nothing},
      {"RestoreFailed", loading, msg::RestoreFailed{"falhou"},
       [](CatalogState& s) { s.status = error_status("falhou", RetryTarget::Restore); }, nothing},
      {"SignInFinished of the restore uses its token and loads the context", loading,
       msg::SignInFinished{std::nullopt, SecretString("t1")},
       [](CatalogState& s) { s.load_generation = 6; },
       Effects{effect::UseAccessToken{SecretString("t1")}, effect::LoadContext{6}}},
      {"SignInFinished of the restore after a cancelled sign-in", logged_out,
       msg::SignInFinished{std::nullopt, SecretString("t1")},
       [](CatalogState& s) {
         // A SignInFinished without the Browser source is accepted even while logged out, which
         // covers a restore that completes after the user cancelled a sign-in. The Browser cases
         // below differ: their result counts while the status is LoggingIn and is dropped, token
         // included, when the user has cancelled or the catalog is already loaded.
         loading(s);
         s.load_generation = 6;
       },
       Effects{effect::UseAccessToken{SecretString("t1")}, effect::LoadContext{6}}},
      {"SignInFinished with an error", loading, msg::SignInFinished{"negado"},
       [](CatalogState& s) { s.status = error_status("negado", RetryTarget::Login); }, nothing},
      {"SignInFinished of the browser while signing in",
       [](CatalogState& s) { s.status.value = CatalogStatus::LoggingIn{"https://id/auth"}; },
       msg::SignInFinished{std::nullopt, SecretString("t2"), msg::SignInSource::Browser},
       [](CatalogState& s) {
         // The status leaves LoggingIn, and the address it held goes with it. The token effect
         // comes before the context load because the load needs the token to be in use.
         loading(s);
         s.load_generation = 6;
       },
       Effects{effect::UseAccessToken{SecretString("t2")}, effect::LoadContext{6}}},
      {"SignInFinished of the browser with an error while signing in",
       [](CatalogState& s) { s.status.value = CatalogStatus::LoggingIn{}; },
       msg::SignInFinished{"negado", {}, msg::SignInSource::Browser},
       [](CatalogState& s) { s.status = error_status("negado", RetryTarget::Login); }, nothing},
      {"SignInFinished of the browser after a cancel is dropped, token and all", logged_out,
       msg::SignInFinished{std::nullopt, SecretString("t2"), msg::SignInSource::Browser}, none,
       nothing},
      {"SignInFinished of the browser with an error after a cancel is dropped", logged_out,
       msg::SignInFinished{"negado", {}, msg::SignInSource::Browser}, none, nothing},
      {"SignInFinished of the browser once another sign-in has loaded is dropped", none,
       msg::SignInFinished{std::nullopt, SecretString("t2"), msg::SignInSource::Browser}, none,
       nothing},
      {"UserLoaded of the current load", none, msg::UserLoaded{5, {"Bea", "bea@x"}},
       [](CatalogState& s) {
         // The generation matches, so the user is stored. The status stays as it is: the user's
         // details arrive separately and decide nothing about the load.
         s.user = {"Bea", "bea@x"};
       },
       nothing},
      {"UserLoaded of an older load is ignored", none, msg::UserLoaded{4, {"Bea", "bea@x"}}, none,
       nothing},
      {"ContextLoaded with an error", loading, msg::ContextLoaded{5, std::string("erro")},
       [](CatalogState& s) { s.status = error_status("erro", RetryTarget::Context); }, nothing},
      {"ContextLoaded keeps a current workspace that is listed",
       [&](CatalogState& s) {
         // Uses b, the second in the list, so that keeping the current workspace can be told apart
         // from falling back to the first one.
         loading(s);
         s.current_workspace = "b";
       },
       msg::ContextLoaded{5, ws},
       [&](CatalogState& s) {
         // The context answer belonged to generation 5; the catalog load that follows from it gets
         // a number of its own, 6. Each step of loading is numbered separately, so a late answer
         // to one cannot pass for the next.
         s.load_generation = 6;
         s.recent_workspaces = {"b", "a"};
       },
       effect::LoadCatalog{"b", 6}},
      {"ContextLoaded chooses the first workspace when the stored one is gone",
       [&](CatalogState& s) {
         // The stored alias is absent from the list that arrives, and the known workspaces are
         // emptied so the case also shows them being filled from the message.
         loading(s);
         s.workspaces.clear();
         s.current_workspace = "gone";
       },
       msg::ContextLoaded{5, ws},
       [&](CatalogState& s) {
         s.workspaces = ws;
         // Falls back to the first workspace, a. The recent list is not among the changes because
         // a already stands alone at its front, and loading it leaves the list as it was.
         s.current_workspace = "a";
         s.load_generation = 6;
       },
       effect::LoadCatalog{"a", 6}},
      {"ContextLoaded with no workspace is ready",
       [](CatalogState& s) {
         loading(s);
         s.current_workspace.reset();
       },
       msg::ContextLoaded{5, std::vector<api::Workspace>{}},
       [](CatalogState& s) {
         // With no workspace there is no catalog to fetch, so the state goes straight to Ready. No
         // effect is given and the generation stays at 5, since no load begins.
         s.workspaces.clear();
         s.status.value = CatalogStatus::Ready{};
       },
       nothing},
      {"ContextLoaded takes the pending link's workspace",
       [](CatalogState& s) {
         loading(s);
         s.pending_link = PendingLink{"b", "x"};
       },
       msg::ContextLoaded{5, ws},
       [](CatalogState& s) {
         // The link decides the workspace in place of the current a, but it is not used up here.
         // It has to stay pending until the catalog of b arrives, because only then can its access
         // be looked up.
         s.current_workspace = "b";
         s.load_generation = 6;
         s.recent_workspaces = {"b", "a"};
       },
       effect::LoadCatalog{"b", 6}},
      {"ContextLoaded refuses a link to a workspace the user lacks",
       [](CatalogState& s) {
         loading(s);
         s.pending_link = PendingLink{"zz", "x"};
       },
       msg::ContextLoaded{5, ws},
       [](CatalogState& s) {
         // The refused link is dropped so that it cannot return with the next catalog. Loading
         // goes on with a, the current workspace: a bad link costs the user a warning, not the
         // session.
         s.pending_link.reset();
         s.warning = en("warnings.linkRefused");
         s.load_generation = 6;
       },
       effect::LoadCatalog{"a", 6}},
      {"ContextLoaded of an older load is ignored", logged_out, msg::ContextLoaded{4, ws}, none,
       nothing},
      {"CatalogLoaded with an error keeps the items", loading,
       msg::CatalogLoaded{5, std::string("e")},
       [](CatalogState& s) { s.status = error_status("e", RetryTarget::Catalog, "a"); }, nothing},
      {"CatalogLoaded with an error and no workspace",
       [](CatalogState& s) {
         // Without a current workspace the retry target gets an empty alias. RetryPressed has to
         // recognise that value and load the context instead; a case further down checks it.
         loading(s);
         s.current_workspace.reset();
       },
       msg::CatalogLoaded{5, std::string("e")},
       [](CatalogState& s) { s.status = error_status("e", RetryTarget::Catalog, ""); }, nothing},
      {"CatalogLoaded replaces the items, without icons",
       [](CatalogState& s) {
         // Gives an old item an icon first. The expected items are built afresh from the message,
         // so an icon carried over from the previous list would show up as a difference.
         loading(s);
         s.items[0].icon = Icon{{1, 2}, "image/png"};
       },
       msg::CatalogLoaded{5, accesses},
       [&](CatalogState& s) {
         s.items = items_of(accesses);
         s.status.value = CatalogStatus::Ready{};
       },
       nothing},
      {"CatalogLoaded with a link to another listed workspace switches to it",
       [](CatalogState& s) {
         loading(s);
         s.pending_link = PendingLink{"b", "x1"};
       },
       msg::CatalogLoaded{5, accesses},
       [](CatalogState& s) {
         // The delivered accesses x1 and desk9 are thrown away, although one matches the id in the
         // link: the link names x1 of workspace b, and this is the catalog of a. The items end up
         // empty until b has loaded.
         switched(s, "b", {"b", "a"});
         // Still pending after the switch, so that the catalog of b can open the access when it
         // arrives with generation 6.
         s.pending_link = PendingLink{"b", "x1"};
       },
       effect::LoadCatalog{"b", 6}},
      {"CatalogLoaded with a link to one of its accesses opens it",
       [](CatalogState& s) {
         loading(s);
         s.pending_link = PendingLink{"a", "x1"};
       },
       msg::CatalogLoaded{5, accesses},
       [&](CatalogState& s) {
         // The items must be in place before the link is followed, since the access is searched
         // among them. The link is then used up and x1, which has no bound credential, opens the
         // dialog as a click on it would.
         s.items = items_of(accesses);
         s.status.value = CatalogStatus::Ready{};
         s.pending_link.reset();
         s.credential_dialog = dialog_for("x1");
       },
       effect::LoadDialogCredentials{"x1", "a"}},
      {"CatalogLoaded with a link to a missing access warns",
       [](CatalogState& s) {
         loading(s);
         s.pending_link = PendingLink{"a", "nope"};
       },
       msg::CatalogLoaded{5, accesses},
       [&](CatalogState& s) {
         // The right workspace but an unknown access: the catalog is shown all the same, the link
         // is used up and the user is warned. Leaving the link pending would bring the warning
         // back with each refresh.
         s.items = items_of(accesses);
         s.status.value = CatalogStatus::Ready{};
         s.pending_link.reset();
         s.warning = en("warnings.linkRefused");
       },
       nothing},
      {"CatalogLoaded of an older load is ignored", loading, msg::CatalogLoaded{4, accesses}, none,
       nothing},
      {"IconLoaded for a listed access", none, msg::IconLoaded{5, "app2", Icon{{9}, "image/png"}},
       [](CatalogState& s) {
         // An icon is stored only when the generation is exactly the current one and the access is
         // still listed. The cases after this one cover a gone access, an answer without an icon,
         // and numbers on either side of 5.
         item(s, "app2").icon = Icon{{9}, "image/png"};
       },
       nothing},
      {"IconLoaded for a gone access is ignored", none, msg::IconLoaded{5, "gone", Icon{{9}, "x"}},
       none, nothing},
      {"IconLoaded without an icon is ignored", none, msg::IconLoaded{5, "app2", std::nullopt},
       none, nothing},
      {"IconLoaded of an older load is dropped", none,
       msg::IconLoaded{4, "app2", Icon{{9}, "image/png"}}, none, nothing},
      {"IconLoaded of a newer load than the state knows is dropped", none,
       msg::IconLoaded{6, "app2", Icon{{9}, "image/png"}}, none, nothing},
      {"RefreshPressed while ready", none, msg::RefreshPressed{},
       [](CatalogState& s) {
         // A refresh needs the Ready status. While a load is running it would only repeat the
         // work, and after an error it is RetryPressed that knows which step to repeat; the next
         // two cases check both.
         loading(s);
         s.load_generation = 6;
       },
       effect::LoadCatalog{"a", 6}},
      {"RefreshPressed while loading is ignored", loading, msg::RefreshPressed{}, none, nothing},
      {"RefreshPressed while in error is ignored",
       [](CatalogState& s) { s.status = error_status("e", RetryTarget::Context); },
       msg::RefreshPressed{}, none, nothing},
      {"RetryPressed after a login error",
       [](CatalogState& s) { s.status = error_status("e", RetryTarget::Login); },
       msg::RetryPressed{},
       [](CatalogState& s) {
         // Acts just as LoginPressed does, with a new generation and StartLogin. Retrying a
         // restore, the next case, only sets the status back to Loading and keeps generation 5.
         s.status.value = CatalogStatus::LoggingIn{};
         s.load_generation = 6;
       },
       effect::StartLogin{}},
      {"RetryPressed after a restore error",
       [](CatalogState& s) { s.status = error_status("e", RetryTarget::Restore); },
       msg::RetryPressed{}, loading, effect::RestoreSession{}},
      {"RetryPressed after a context error",
       [](CatalogState& s) { s.status = error_status("e", RetryTarget::Context); },
       msg::RetryPressed{},
       [](CatalogState& s) {
         loading(s);
         s.load_generation = 6;
       },
       effect::LoadContext{6}},
      {"RetryPressed after a catalog error",
       [](CatalogState& s) { s.status = error_status("e", RetryTarget::Catalog, "b"); },
       msg::RetryPressed{},
       [](CatalogState& s) {
         // The alias comes from the error, not from the current workspace, which is a here and
         // stays so. The load asks for b, and b therefore goes to the front of the recent list.
         loading(s);
         s.load_generation = 6;
         s.recent_workspaces = {"b", "a"};
       },
       effect::LoadCatalog{"b", 6}},
      // A catalog load for no workspace can never succeed and would record an empty workspace:
      // the context load picks the workspace instead.
      {"RetryPressed after a catalog error without workspace loads the context",
       [](CatalogState& s) {
         // Both the workspace and the alias in the error are missing, which is the state left by a
         // catalog error without a workspace.
         s.current_workspace.reset();
         s.status = error_status("e", RetryTarget::Catalog, "");
       },
       msg::RetryPressed{},
       [](CatalogState& s) {
         loading(s);
         // The recent list does not change, as a context load names no workspace; an empty alias
         // must not get into it.
         s.load_generation = 6;
       },
       effect::LoadContext{6}},
      {"RetryPressed without an error is ignored", none, msg::RetryPressed{}, none, nothing},
      {"LinkOpened while signed out asks to sign in", logged_out, msg::LinkOpened{{"b", "x"}},
       [](CatalogState& s) {
         // The link is recorded even though nothing can be opened yet. After the sign-in, the
         // context load reads it from here.
         s.notice = en("notices.loginForLink");
         s.pending_link = PendingLink{"b", "x"};
       },
       nothing},
      {"LinkOpened while loading only records the link",
       [](CatalogState& s) {
         // An earlier link is already waiting. The newer one replaces it, since there is room for
         // one link only, and no second load starts: the one in progress will find the link when
         // it completes.
         loading(s);
         s.pending_link = PendingLink{"a", "old"};
       },
       msg::LinkOpened{{"b", "x"}},
       [](CatalogState& s) {
         s.pending_link = PendingLink{"b", "x"};
       },
       nothing},
      {"LinkOpened while ready reloads even the current workspace", none,
       msg::LinkOpened{{"a", "desk1"}},
       [](CatalogState& s) {
         // The link points into the current workspace, and still the whole switch is run, with
         // items cleared and a new load. The access is then looked up in a fresh catalog, so one
         // added since the last load is found.
         switched(s, "a", {"a"});
         s.pending_link = PendingLink{"a", "desk1"};
       },
       effect::LoadCatalog{"a", 6}},
      {"LinkOpened while ready for a workspace the user lacks", none, msg::LinkOpened{{"zz", "x"}},
       [](CatalogState& s) { s.warning = en("warnings.linkRefused"); }, nothing},
  });
}

// Follows an access from the click through the dialog to the outcome of the launch. ready_state()
// has launch sequence 2, so outcomes tagged 2 are current, 1 is older and a new launch gets 3. The
// access desk1 is bound to credential c1, while app2 is bound to none.
TEST(CatalogTransitionsTest, AccessOpeningAndCredentialDialog) {
  using Kind = api::credential::CredentialKind;
  // The order is chosen to catch shortcuts. A key comes first, so taking the first entry would be
  // wrong, and the two passwords share user and domain, so p1 and c1 can be told apart by id
  // alone.
  const std::vector<api::credential::StoredCredential> listed = {
      stored("k1", "deploy", "", Kind::Key), stored("p1", "ana", "CORP"),
      stored("c1", "ana", "CORP")};
  // A launch outcome carries the logon it was made with. A typed one has no id, so a refused
  // attempt can refill the user and domain but cannot point to a saved credential.
  auto typed = [](std::string user, std::string domain) {
    return LogonUsed{LogonUsed::Typed{std::move(user), std::move(domain)}};
  };
  // The form with an id, which is what lets a successful launch be compared with the credential
  // bound to the access.
  auto saved = [](std::string id, std::string user, std::string domain) {
    return LogonUsed{LogonUsed::Saved{std::move(id), std::move(user), std::move(domain)}};
  };
  // A mandatory notice with its download running. The guard is tried with an unknown id, so the
  // warning proves that the update is checked before the access is even looked up.
  auto mandatory = [](CatalogState& s) {
    s.update_notice = UpdateNotice{"1.0.0", true, true, false};
  };

  run_cases({
      {"a mandatory update blocks even an unknown id", mandatory, msg::AccessClicked{"nope"},
       [](CatalogState& s) { s.warning = en("warnings.updateRequired"); }, nothing},
      {"an unknown id is ignored", none, msg::AccessClicked{"nope"}, none, nothing},
      {"an offline access warns", none, msg::AccessClicked{"off4"},
       [](CatalogState& s) { s.warning = en("warnings.accessUnavailable", "name", "Old"); },
       nothing},
      {"an offline terminal warns before its kind counts",
       [](CatalogState& s) { item(s, "term3").access.online = false; }, msg::AccessClicked{"term3"},
       [](CatalogState& s) { s.warning = en("warnings.accessUnavailable", "name", "Shell"); },
       nothing},
      {"a terminal goes to the console", none, msg::AccessClicked{"term3"}, none,
       effect::OpenTerminal{"term3", "a", "Shell"}},
      {"a bound credential launches at once", none, msg::AccessClicked{"desk1"},
       [](CatalogState& s) {
         // The sequence is raised before the effect is given, and the effect carries the new
         // number 3. The outcome must come back with that number to be accepted.
         s.launch_seq = 3;
         // The label joins domain and user with a backslash, which is written twice in the
         // literal: CORP and ana give CORP\ana.
         s.connecting_as = ConnectingAs{"desk1", "CORP\\ana"};
       },
       effect::OpenWithSavedCredential{"desk1", "a", "c1", "ana", "CORP", 3}},
      {"no bound credential opens the dialog",
       [](CatalogState& s) {
         // Leftover text of an earlier launch. Opening the dialog has to remove it, since the user
         // is now asked for a credential and nothing is connecting.
         s.connecting_as = ConnectingAs{"x", "y"};
       },
       msg::AccessClicked{"app2"},
       [](CatalogState& s) {
         s.connecting_as.reset();
         s.credential_dialog = dialog_for("app2");
       },
       effect::LoadDialogCredentials{"app2", "a"}},
      {"dialog edits without a dialog are ignored", none, msg::CredentialUsernameChanged{"x"}, none,
       nothing},
      {"password without a dialog is ignored", none,
       msg::CredentialPasswordChanged{SecretString("p")}, none, nothing},
      {"submit without a dialog is ignored", none, msg::CredentialSubmitted{}, none, nothing},
      {"cancel without a dialog is ignored", none, msg::CredentialCancelled{}, none, nothing},
      {"username typed", with_dialog, msg::CredentialUsernameChanged{"bob"},
       [](CatalogState& s) { s.credential_dialog->username = "bob"; }, nothing},
      {"domain typed", with_dialog, msg::CredentialDomainChanged{"CORP"},
       [](CatalogState& s) { s.credential_dialog->domain = "CORP"; }, nothing},
      {"password typed", with_dialog, msg::CredentialPasswordChanged{SecretString("pw")},
       [](CatalogState& s) { s.credential_dialog->password.assign("pw"); }, nothing},
      {"a saved credential chosen, unchecked", with_dialog, msg::CredentialSelected{"whatever"},
       [](CatalogState& s) { s.credential_dialog->selected_id = "whatever"; }, nothing},
      {"store box", with_dialog, msg::CredentialStoreToggled{false},
       [](CatalogState& s) { s.credential_dialog->store = false; }, nothing},
      {"cancel closes", with_dialog, msg::CredentialCancelled{},
       [](CatalogState& s) { s.credential_dialog.reset(); }, nothing},
      {"a user name of spaces cannot be submitted",
       [](CatalogState& s) {
         // The password is filled in so that the blank user name is the only thing that can stop
         // the submission. Two spaces count as empty, and the dialog stays open with its contents.
         with_dialog(s);
         s.credential_dialog->username = "  ";
         s.credential_dialog->password.assign("pw");
       },
       msg::CredentialSubmitted{}, none, nothing},
      {"a typed credential is launched; the store flag needs a store",
       [](CatalogState& s) {
         // Blanks decide only whether a user name was given; they are not trimmed from what is
         // sent, so the effect carries the name with its spaces. A password of one space is a real
         // password and passes. The store flag goes out as false because no credential store is
         // available, whatever the box says.
         with_dialog(s);
         s.credential_dialog->username = " bob ";
         s.credential_dialog->domain = "D";
         s.credential_dialog->password.assign(" ");
         s.credential_dialog->store_available = false;
       },
       msg::CredentialSubmitted{},
       [](CatalogState& s) {
         // The dialog closes as soon as the launch starts. A typed logon sets no connecting label,
         // in contrast to the saved one in the next case.
         s.credential_dialog.reset();
         s.launch_seq = 3;
       },
       effect::OpenWithTypedCredential{"app2", "a", " bob ", "D", SecretString(" "), 3, false}},
      {"a chosen saved credential is launched",
       [&](CatalogState& s) {
         // Only the id is held as the choice. User and domain for the launch are looked up in the
         // stored list, so the list has to be present for the id to mean anything.
         with_dialog(s);
         s.credential_dialog->stored = listed;
         s.credential_dialog->selected_id = "p1";
       },
       msg::CredentialSubmitted{},
       [](CatalogState& s) {
         s.credential_dialog.reset();
         s.launch_seq = 3;
         s.connecting_as = ConnectingAs{"app2", "CORP\\ana"};
       },
       effect::OpenWithSavedCredential{"app2", "a", "p1", "ana", "CORP", 3}},
      {"a chosen credential that is not listed closes the dialog only",
       [](CatalogState& s) {
         // The list was never loaded, so p1 cannot be resolved to a user and domain. Selecting
         // does not check the id, which makes this the place where an unknown one shows.
         with_dialog(s);
         s.credential_dialog->selected_id = "p1";
       },
       msg::CredentialSubmitted{},
       [](CatalogState& s) {
         s.credential_dialog.reset();
         // The sequence still moves to 3 although no effect follows. An outcome tagged 2 that
         // arrives afterwards is therefore ignored.
         s.launch_seq = 3;
       },
       nothing},
      {"a list for another access is ignored", with_dialog,
       msg::DialogCredentialsLoaded{"desk1", {listed}}, none, nothing},
      {"a failed list leaves the dialog usable", with_dialog,
       msg::DialogCredentialsLoaded{"app2", {std::string("erro")}},
       [](CatalogState& s) { s.credential_dialog->stored.emplace(); }, nothing},
      {"no credential store hides the store",
       [](CatalogState& s) {
         with_dialog(s);
         s.credential_dialog->selected_id = "x";
       },
       msg::DialogCredentialsLoaded{"app2", {CredentialList::NotConfigured{}}},
       [](CatalogState& s) {
         // An engaged but empty list means that loading is over and there is nothing to pick,
         // which differs from no list yet. Both store flags go off so that the submission cannot
         // ask for storing, and the earlier choice is dropped because its list does not exist.
         auto& d = *s.credential_dialog;
         d.stored.emplace();
         d.store_available = false;
         d.store = false;
         d.selected_id.reset();
       },
       nothing},
      {"only key credentials leave nothing to choose", with_dialog,
       msg::DialogCredentialsLoaded{"app2", {std::vector{stored("k1", "deploy", "", Kind::Key)}}},
       [](CatalogState& s) { s.credential_dialog->stored.emplace(); }, nothing},
      {"the credential bound to the access is preselected",
       [](CatalogState& s) { s.credential_dialog = dialog_for("desk1"); },
       msg::DialogCredentialsLoaded{"desk1", {listed}},
       [&](CatalogState& s) {
         // The key k1 is filtered out, since this dialog signs in with a password. The choice is
         // c1, the credential bound to desk1, although p1 stands before it and has the same user
         // and domain.
         s.credential_dialog->stored = std::vector{listed[1], listed[2]};
         s.credential_dialog->selected_id = "c1";
       },
       nothing},
      {"else the first password credential", with_dialog,
       msg::DialogCredentialsLoaded{"app2", {listed}},
       [&](CatalogState& s) {
         // The same list for an access without a bound credential: the choice falls to p1, the
         // first entry left once the key is removed.
         s.credential_dialog->stored = std::vector{listed[1], listed[2]};
         s.credential_dialog->selected_id = "p1";
       },
       nothing},
      {"a dialog showing an error preselects nothing",
       [](CatalogState& s) {
         // The refused credential c1 is both already chosen and the one bound to desk1, so the
         // ordinary rule would pick it again. After an error the choice must be cleared, or
         // submitting again would repeat the attempt that has just failed.
         s.credential_dialog = dialog_for("desk1");
         s.credential_dialog->error = "refused";
         s.credential_dialog->selected_id = "c1";
       },
       msg::DialogCredentialsLoaded{"desk1", {listed}},
       [&](CatalogState& s) {
         s.credential_dialog->stored = std::vector{listed[1], listed[2]};
         s.credential_dialog->selected_id.reset();
       },
       nothing},
      {"another credential asked for, the id unchecked", none,
       msg::UseOtherCredentialRequested{"zz"},
       [](CatalogState& s) {
         // Asking for another credential gives up the launch in progress. Moving the sequence to 3
         // makes its outcome, tagged 2, stale, so it cannot close the new dialog or put an error
         // in it.
         s.launch_seq = 3;
         s.credential_dialog = dialog_for("zz");
       },
       effect::LoadDialogCredentials{"zz", "a"}},
      {"an outcome of an older launch is ignored",
       [](CatalogState& s) {
         // Tagged 1 against the current 2. Even a refusal is ignored, and the connecting text
         // stays, because it belongs to the newer launch.
         s.connecting_as = ConnectingAs{"desk1", "x"};
       },
       msg::OpenFinished{"desk1", saved("c1", "ana", "CORP"), LO{LO::CredentialRejected{}}, 1},
       none, nothing},
      {"connected with a typed credential the service stored",
       [](CatalogState& s) {
         s.connecting_as = ConnectingAs{"app2", "x"};
       },
       msg::OpenFinished{"app2", typed("bob", ""),
                         LO{LO::Connected{api::CredentialRef{"n1", "bob", ""}}}, 2},
       [](CatalogState& s) {
         // The connecting text goes away, and the reference returned by the service is bound to
         // app2 on the spot. No BindCredential effect is needed, since the service stored the
         // credential itself.
         s.connecting_as.reset();
         item(s, "app2").access.credential = api::CredentialRef{"n1", "bob", ""};
       },
       nothing},
      {"connected with the bound credential",
       [](CatalogState& s) {
         // The logon used c1, which is already bound to desk1, so there is nothing to bind. The
         // next case uses p1 instead: it asks for the binding through an effect and leaves the
         // item alone until CredentialBound confirms it.
         s.connecting_as = ConnectingAs{"desk1", "x"};
       },
       msg::OpenFinished{"desk1", saved("c1", "ana", "CORP"), LO{LO::Connected{}}, 2},
       [](CatalogState& s) { s.connecting_as.reset(); }, nothing},
      {"connected with another saved credential binds it", none,
       msg::OpenFinished{"desk1", saved("p1", "ana", "CORP"), LO{LO::Connected{}}, 2}, none,
       effect::BindCredential{"a", "desk1", "p1", "ana", "CORP"}},
      {"a refused credential reopens the dialog", none,
       msg::OpenFinished{"desk1", saved("c1", "ana", "CORP"), LO{LO::CredentialRejected{}}, 2},
       [](CatalogState& s) {
         // The dialog returns with the user and domain of the refused logon, so that only the
         // password has to be typed again. The update_stored flag is set because the refused logon
         // came from a saved credential, whose stored password may need replacing.
         auto d = dialog_for("desk1");
         d.username = "ana";
         d.domain = "CORP";
         d.error = en("warnings.credentialRefused");
         d.update_stored = true;
         s.credential_dialog = d;
       },
       effect::LoadDialogCredentials{"desk1", "a"}},
      {"a missing saved credential is unbound", none,
       msg::OpenFinished{"desk1", saved("c1", "ana", "CORP"), LO{LO::CredentialNotFound{}}, 2},
       [](CatalogState& s) {
         // The binding is removed together with reopening the dialog. Were it kept, the next click
         // would launch again with a credential that no longer exists. No user is filled in and no
         // error shown, unlike after a refusal.
         item(s, "desk1").access.credential.reset();
         s.credential_dialog = dialog_for("desk1");
       },
       effect::LoadDialogCredentials{"desk1", "a"}},
      {"a required credential asks with the user filled in", none,
       msg::OpenFinished{"app2", typed("bob", "D"), LO{LO::CredentialRequired{}}, 2},
       [](CatalogState& s) {
         // User and domain come from the typed logon. The text differs from that of a refusal, and
         // update_stored keeps its default, since no saved password was found to be wrong.
         auto d = dialog_for("app2");
         d.username = "bob";
         d.domain = "D";
         d.error = en("warnings.credentialRequired");
         s.credential_dialog = d;
       },
       effect::LoadDialogCredentials{"app2", "a"}},
      {"a failed launch closes the dialog and warns", with_dialog,
       msg::OpenFinished{"app2", typed("bob", ""), LO{LO::LaunchFailed{"sem sessão"}}, 2},
       [](CatalogState& s) {
         // The same text is written to both fields. opening_warning remembers which banner came
         // from an opening, so that a later success can tell whether the one on show is its own to
         // remove.
         s.credential_dialog.reset();
         s.warning = "sem sessão";
         s.opening_warning = "sem sessão";
       },
       nothing},
      {"an opening that succeeds takes the banner of a failed one away",
       [](CatalogState& s) { s.warning = s.opening_warning = "sem sessão"; },
       msg::OpenFinished{"app2", typed("bob", ""), LO{LO::Connected{}}, 2},
       [](CatalogState& s) {
         // The two texts are equal, so the banner is still the one from the failed opening and
         // both fields are cleared.
         s.warning.reset();
         s.opening_warning.reset();
       },
       nothing},
      {"an opening that succeeds leaves a later warning of another kind",
       [](CatalogState& s) {
         // The banner has been replaced since by a warning about something else. The texts differ,
         // so the success clears the remembered text but leaves the visible warning for the user
         // to read.
         s.opening_warning = "sem sessão";
         s.warning = "update failed";
       },
       msg::OpenFinished{"app2", typed("bob", ""), LO{LO::Connected{}}, 2},
       [](CatalogState& s) { s.opening_warning.reset(); }, nothing},
      {"a later request for a credential", none, msg::CredentialRequested{"app2", "bob", ""},
       [](CatalogState& s) {
         // Such a request comes without an open dialog and fills in the user it names. The two
         // cases after it show the limits: an open dialog is never replaced, as the user may be
         // typing in it, and an unknown access opens none.
         auto d = dialog_for("app2");
         d.username = "bob";
         d.error = en("warnings.credentialRequired");
         s.credential_dialog = d;
       },
       effect::LoadDialogCredentials{"app2", "a"}},
      {"a later request while a dialog is open is ignored", with_dialog,
       msg::CredentialRequested{"desk1", "bob", ""}, none, nothing},
      {"a later request for an unknown access is ignored", none,
       msg::CredentialRequested{"zz", "b", ""}, none, nothing},
      {"a learned credential", none, msg::CredentialLearned{"app2", {"n1", "bob", ""}},
       [](CatalogState& s) {
         // The credential is bound directly, with no effect, because the message already reports
         // one that is known for the access. CredentialBound below does the same when the
         // requested binding succeeds.
         item(s, "app2").access.credential = api::CredentialRef{"n1", "bob", ""};
       },
       nothing},
      {"a bound credential", none,
       msg::CredentialBound{"desk1", api::CredentialRef{"p1", "ana", "CORP"}},
       [](CatalogState& s) {
         item(s, "desk1").access.credential = api::CredentialRef{"p1", "ana", "CORP"};
       },
       nothing},
      {"a failed binding warns", none, msg::CredentialBound{"desk1", std::string("403")},
       [](CatalogState& s) { s.warning = en("warnings.credentialActionFailed", "message", "403"); },
       nothing},
      {"a terminal failure warns", none, msg::TerminalFinished{"no console"},
       [](CatalogState& s) { s.warning = s.opening_warning = "no console"; }, nothing},
      {"a terminal success changes nothing", none, msg::TerminalFinished{}, none, nothing},
      {"a terminal success takes the banner of a failed opening away",
       [](CatalogState& s) { s.warning = s.opening_warning = "no console"; },
       msg::TerminalFinished{},
       [](CatalogState& s) {
         // Terminals share the opening banner with launches, so a console that opens also removes
         // the warning left by an earlier failed opening.
         s.warning.reset();
         s.opening_warning.reset();
       },
       nothing},
      {"warning dismissed", [](CatalogState& s) { s.warning = "w"; }, msg::WarningDismissed{},
       [](CatalogState& s) { s.warning.reset(); }, nothing},
  });
}

TEST(CatalogTransitionsTest, WorkspaceSearchLayoutAndPreferences) {
  // Turns an edit of the preferences into an edit of the state, so it can stand as the state
  // before or as the expected change. The edit is captured by value because it is called after
  // this helper has returned.
  auto prefs = [](std::function<void(state::Preferences&)> f) {
    return [f](CatalogState& s) { f(s.preferences); };
  };
  // Applies the same edit to default preferences. The effect carries the complete preferences, not
  // the one field that changed, so this matches only while ready_state() starts from the defaults.
  // A case that needs another starting value has to repeat it in full here.
  auto saved_prefs = [](std::function<void(state::Preferences&)> f) {
    state::Preferences p;
    f(p);
    return effect::SavePreferences{p};
  };
  run_cases({
      {"search kept as typed", none, msg::SearchChanged{"  Dev "},
       [](CatalogState& s) { s.search = "  Dev "; }, nothing},
      {"selecting the current workspace only closes the panel",
       [](CatalogState& s) {
         // The pending link is set to show that it survives: the selection changes nothing about
         // the workspace, so the link to a is still valid. The expected change below leaves it
         // out.
         s.panel_open = true;
         s.workspace_query = "x";
         s.pending_link = PendingLink{"a", "x"};
       },
       msg::WorkspaceSelected{"a"},
       [](CatalogState& s) {
         s.panel_open = false;
         s.workspace_query.reset();
       },
       nothing},
      {"selecting another workspace switches, even an unlisted one",
       [](CatalogState& s) {
         // Fills the fields a switch must clear, such as dialogs, credentials and warning, next to
         // two it must keep, search and notice. A field that was already empty could not show that
         // it had been cleared.
         s.panel_open = true;
         s.pending_link = PendingLink{"a", "x"};
         s.search = "keep";
         s.notice = "keep";
         s.warning = "w";
         s.credentials_open = true;
         s.credentials = {stored("p1", "ana")};
         s.credentials_status = credentials_status::Ready{};
         s.credential_dialog = dialog_for("app2");
         s.connecting_as = ConnectingAs{"desk1", "x"};
         s.new_key_dialog = NewKeyDialog{};
       },
       msg::WorkspaceSelected{"zz"},
       [](CatalogState& s) {
         s.panel_open = false;
         // Choosing a workspace by hand overrides an earlier link. If the link stayed, the catalog
         // of zz would arrive and move the user straight back to a.
         s.pending_link.reset();
         switched(s, "zz", {"zz", "a"});
       },
       effect::LoadCatalog{"zz", 6}},
      {"favourite flipped at once", none, msg::ToggleFavorite{"app2"},
       [](CatalogState& s) { item(s, "app2").access.favorite = true; },
       effect::SetFavorite{"app2", true}},
      {"favourite of an unknown access ignored", none, msg::ToggleFavorite{"zz"}, none, nothing},
      {"a failed favourite is undone",
       [](CatalogState& s) { item(s, "app2").access.favorite = true; },
       msg::FavoriteSaved{"app2", true, false},
       [](CatalogState& s) { item(s, "app2").access.favorite = false; }, nothing},
      {"a saved favourite stays", [](CatalogState& s) { item(s, "app2").access.favorite = true; },
       msg::FavoriteSaved{"app2", true, true}, none, nothing},
      {"view", none, msg::ViewChanged{tarnhollow::View::List},
       prefs([](auto& p) { p.view = tarnhollow::View::List; }),
       saved_prefs([](auto& p) { p.view = tarnhollow::View::List; })},
      {"section collapsed", none, msg::SectionToggled{"others"},
       prefs([](auto& p) { p.collapsed_sections = {"others"}; }),
       saved_prefs([](auto& p) { p.collapsed_sections = {"others"}; })},
      {"section opened again: first occurrence removed", prefs([](auto& p) {
         // A list with a repeated entry separates removing one occurrence from removing all.
         // Starting from x, others, others, one toggle leaves x, others, so the section still
         // counts as collapsed until it is toggled again.
         p.collapsed_sections = {"x", "others", "others"};
       }),
       msg::SectionToggled{"others"}, prefs([](auto& p) {
         p.collapsed_sections = {"x", "others"};
       }),
       saved_prefs([](auto& p) {
         p.collapsed_sections = {"x", "others"};
       })},
      {"sections cannot be toggled while searching", [](CatalogState& s) { s.search = "a"; },
       msg::SectionToggled{"others"}, none, nothing},
      {"panel toggled closes the switcher", [](CatalogState& s) { s.workspace_query = "q"; },
       msg::PanelToggled{},
       [](CatalogState& s) {
         // The panel and the workspace switcher are not shown together: opening the panel discards
         // the query. An absent query means that the switcher is closed, while an empty one means
         // open with nothing typed, as the next case shows.
         s.panel_open = true;
         s.workspace_query.reset();
       },
       nothing},
      {"switcher opened", none, msg::WorkspaceSwitchOpened{},
       [](CatalogState& s) { s.workspace_query = ""; }, effect::FocusWorkspaceSearch{}},
      {"switcher closed", [](CatalogState& s) { s.workspace_query = "q"; },
       msg::WorkspaceSwitchClosed{}, [](CatalogState& s) { s.workspace_query.reset(); }, nothing},
      {"switcher query", [](CatalogState& s) { s.workspace_query = ""; },
       msg::WorkspaceQueryChanged{"De"}, [](CatalogState& s) { s.workspace_query = "De"; },
       nothing},
      {"switcher query while closed is ignored", none, msg::WorkspaceQueryChanged{"De"}, none,
       nothing},
      {"dark mode is not persisted", none, msg::DarkModeChanged{true},
       [](CatalogState& s) { s.dark = true; }, nothing},
      {"preferences opened closes the panel", [](CatalogState& s) { s.panel_open = true; },
       msg::PreferencesOpened{},
       [](CatalogState& s) {
         s.panel_open = false;
         s.prefs_open = true;
       },
       nothing},
      {"preferences closed", [](CatalogState& s) { s.prefs_open = true; }, msg::PreferencesClosed{},
       [](CatalogState& s) { s.prefs_open = false; }, nothing},
      {"theme", none, msg::ThemeSelected{tarnhollow::Theme::Dark},
       prefs([](auto& p) { p.theme = tarnhollow::Theme::Dark; }),
       saved_prefs([](auto& p) { p.theme = tarnhollow::Theme::Dark; })},
      {"language", none, msg::LanguageSelected{tarnhollow::Language::Pt},
       [](CatalogState& s) {
         // The choice is stored and the language in use changes at once. The two are equal here
         // because Pt is a concrete language; the loop after the table covers System, where they
         // differ.
         s.preferences.language = tarnhollow::Language::Pt;
         s.language = tarnhollow::Language::Pt;
       },
       saved_prefs([](auto& p) { p.language = tarnhollow::Language::Pt; })},
      {"retina default", none, msg::RetinaDefaultToggled{true},
       prefs([](auto& p) { p.retina_default = true; }),
       saved_prefs([](auto& p) { p.retina_default = true; })},
  });

  // System is stored as chosen and shown as the system language resolved at start-up; the
  // environment is not read again.
  for (auto system : {tarnhollow::Language::En, tarnhollow::Language::Pt}) {
    // Runs once for each language, so that a fixed answer could not pass both times.
    CatalogState s = ready_state();
    s.system_language = system;
    // The shown language starts as the opposite of the system one. If choosing System left it
    // untouched, the last check would fail.
    s.language =
        system == tarnhollow::Language::En ? tarnhollow::Language::Pt : tarnhollow::Language::En;
    // The environment is made to contradict the stored system language: with En stored it says
    // pt_BR, and the other way round. Reading it again would give the wrong language, so the
    // result reveals where the value came from.
    setenv("LANGUAGE", system == tarnhollow::Language::En ? "pt_BR" : "en_GB", 1);
    reduce(s, msg::LanguageSelected{tarnhollow::Language::System});
    // Removed straight after the call, before the checks, so that the variable does not reach code
    // that runs later.
    unsetenv("LANGUAGE");
    EXPECT_EQ(s.preferences.language, tarnhollow::Language::System);
    // The resolved language is shown, while the preference checked above stays System. Storing the
    // resolved one instead would pin the language and lose the user's choice to follow the system.
    EXPECT_EQ(s.language, system);
  }
}

// Covers the sheet of saved credentials with its three dialogs: change password, confirm removal
// and new key. Changes on the server are not mirrored in the local list; a success asks for the
// list again, and a failure only warns.
TEST(CatalogTransitionsTest, SavedCredentials) {
  const auto p1 = stored("p1", "ana", "CORP");
  const auto k1 = stored("k1", "deploy", "", api::credential::CredentialKind::Key);
  // The sheet open and loaded with one password and one key. It captures by value, as do the
  // helpers built on it, because the cases keep copies of them and run them later.
  auto sheet = [=](CatalogState& s) {
    s.credentials_open = true;
    s.credentials = {p1, k1};
    s.credentials_status = credentials_status::Ready{};
  };
  // Starts from the loaded sheet, then opens the dialog for p1 with both password fields empty and
  // both flags off.
  auto change_dialog = [=](CatalogState& s) {
    sheet(s);
    s.change_password_dialog = ChangePasswordDialog{"p1", "ana", "CORP", {}, {}, false, false};
  };
  // Returns a state change and not a state, so that the two entries can be given in the table row
  // itself. The dialog has to be created first, since the assignments go through it.
  auto typed_dialog = [=](std::string pw, std::string confirm) {
    return [=](CatalogState& s) {
      change_dialog(s);
      s.change_password_dialog->password.assign(pw);
      s.change_password_dialog->confirm.assign(confirm);
    };
  };
  // The passphrase always has spaces around it. The import case expects them to arrive unchanged,
  // and the generate case shows that the passphrase is left out there.
  auto key_dialog = [=](KeyDialogMode mode, std::string user, std::string key) {
    return [=](CatalogState& s) {
      sheet(s);
      s.new_key_dialog = NewKeyDialog{};
      s.new_key_dialog->mode = mode;
      s.new_key_dialog->username = user;
      s.new_key_dialog->private_key.assign(key);
      s.new_key_dialog->passphrase.assign(" pass ");
    };
  };
  const api::credential::SavedCredential generated{"g1",
                                                   "deploy",
                                                   "",
                                                   api::credential::CredentialKind::Key,
                                                   api::credential::CredentialOrigin::Generated,
                                                   "ssh-ed25519 AAA",
                                                   "SHA256:x"};
  run_cases({
      {"sheet opened", [](CatalogState& s) { s.panel_open = true; }, msg::CredentialsOpened{},
       [](CatalogState& s) {
         s.panel_open = false;
         s.credentials_open = true;
       },
       effect::LoadCredentials{"a"}},
      {"retry leaves the sheet flag",
       [](CatalogState& s) { s.credentials_status = credentials_status::Error{"e"}; },
       msg::CredentialsRetryPressed{},
       [](CatalogState& s) { s.credentials_status = credentials_status::Loading{}; },
       effect::LoadCredentials{"a"}},
      {"sheet closed with its dialogs",
       [=](CatalogState& s) {
         // All three dialogs are open at once, so that closing the sheet is seen to close each of
         // them. The list and its status are expected to stay.
         change_dialog(s);
         s.remove_credential_confirm = p1;
         s.new_key_dialog = NewKeyDialog{};
       },
       msg::CredentialsClosed{},
       [](CatalogState& s) {
         s.credentials_open = false;
         s.change_password_dialog.reset();
         s.remove_credential_confirm.reset();
         s.new_key_dialog.reset();
       },
       nothing},
      {"list loaded", none, msg::CredentialsLoaded{{std::vector{p1}}},
       [=](CatalogState& s) {
         s.credentials = {p1};
         s.credentials_status = credentials_status::Ready{};
       },
       nothing},
      {"not configured empties the list", sheet,
       msg::CredentialsLoaded{{CredentialList::NotConfigured{}}},
       [](CatalogState& s) {
         // Without a credential store the old entries mean nothing and are removed. The next case
         // differs: a failed request says nothing about the entries, so they stay and only the
         // status turns to Error.
         s.credentials.clear();
         s.credentials_status = credentials_status::NotConfigured{};
       },
       nothing},
      {"a failed list keeps the old one", sheet, msg::CredentialsLoaded{{std::string("503")}},
       [](CatalogState& s) { s.credentials_status = credentials_status::Error{"503"}; }, nothing},
      {"change password opened", sheet, msg::ChangePasswordOpened{"p1"},
       [](CatalogState& s) {
         // User and domain are copied from the list entry into the dialog. The password is later
         // saved under those two values and not under the id, so they must be at hand when the
         // form is sent.
         s.change_password_dialog = ChangePasswordDialog{"p1", "ana", "CORP", {}, {}, false, false};
       },
       nothing},
      {"change password of an unknown id ignored", sheet, msg::ChangePasswordOpened{"zz"}, none,
       nothing},
      {"change password closed", change_dialog, msg::ChangePasswordClosed{},
       [](CatalogState& s) { s.change_password_dialog.reset(); }, nothing},
      {"typing clears the mismatch",
       [=](CatalogState& s) {
         // The mismatch mark is set beforehand because only then can its removal be seen. Typing
         // in either field clears it, and the comparison is made again on the next submission, not
         // on each key.
         change_dialog(s);
         s.change_password_dialog->mismatch = true;
       },
       msg::ChangePasswordChanged{SecretString("x")},
       [](CatalogState& s) {
         s.change_password_dialog->password.assign("x");
         s.change_password_dialog->mismatch = false;
       },
       nothing},
      {"confirmation typed clears the mismatch",
       [=](CatalogState& s) {
         change_dialog(s);
         s.change_password_dialog->mismatch = true;
       },
       msg::ChangePasswordConfirmChanged{SecretString("x")},
       [](CatalogState& s) {
         s.change_password_dialog->confirm.assign("x");
         s.change_password_dialog->mismatch = false;
       },
       nothing},
      {"typing without a dialog ignored", sheet, msg::ChangePasswordChanged{SecretString("x")},
       none, nothing},
      {"both empty is a mismatch", change_dialog, msg::ChangePasswordSubmitted{},
       [](CatalogState& s) { s.change_password_dialog->mismatch = true; }, nothing},
      {"a difference in case is a mismatch", typed_dialog("Secret", "secret"),
       msg::ChangePasswordSubmitted{},
       [](CatalogState& s) { s.change_password_dialog->mismatch = true; }, nothing},
      {"equal passwords are saved by user and domain", typed_dialog("s3cret", "s3cret"),
       msg::ChangePasswordSubmitted{},
       [](CatalogState& s) { s.change_password_dialog->submitting = true; },
       effect::SavePassword{"a", "ana", "CORP", SecretString("s3cret")}},
      {"submit without a dialog ignored", sheet, msg::ChangePasswordSubmitted{}, none, nothing},
      {"password saved closes and reloads", change_dialog, msg::PasswordSaved{},
       [](CatalogState& s) { s.change_password_dialog.reset(); }, effect::LoadCredentials{"a"}},
      {"password not saved warns",
       [=](CatalogState& s) {
         // The form is in its submitting state, as it is while the answer is awaited.
         change_dialog(s);
         s.change_password_dialog->submitting = true;
       },
       msg::PasswordSaved{"400"},
       [](CatalogState& s) {
         // The dialog stays open with what was typed, and the flag goes off so that the user can
         // send it again. A success, in the case before, closes the dialog and reloads the list.
         s.change_password_dialog->submitting = false;
         s.warning = en("warnings.credentialActionFailed", "message", "400");
       },
       nothing},
      {"removal requested", sheet, msg::RemoveCredentialRequested{"k1"},
       [=](CatalogState& s) { s.remove_credential_confirm = k1; }, nothing},
      {"removal of an unknown id clears a pending one",
       [=](CatalogState& s) {
         // A removal of k1 is waiting for confirmation when a request for an unknown id arrives.
         // The pending one is cleared, or the user could confirm and delete a credential other
         // than the one last asked for.
         sheet(s);
         s.remove_credential_confirm = k1;
       },
       msg::RemoveCredentialRequested{"zz"},
       [](CatalogState& s) { s.remove_credential_confirm.reset(); }, nothing},
      {"removal cancelled", [=](CatalogState& s) { s.remove_credential_confirm = k1; },
       msg::RemoveCredentialCancelled{},
       [](CatalogState& s) { s.remove_credential_confirm.reset(); }, nothing},
      {"removal confirmed", [=](CatalogState& s) { s.remove_credential_confirm = k1; },
       msg::RemoveCredentialConfirmed{},
       [](CatalogState& s) { s.remove_credential_confirm.reset(); },
       effect::DeleteCredential{"a", "k1"}},
      {"confirmation with nothing pending ignored", sheet, msg::RemoveCredentialConfirmed{}, none,
       nothing},
      {"deleted reloads", sheet, msg::CredentialDeleted{}, none, effect::LoadCredentials{"a"}},
      {"not deleted warns", sheet, msg::CredentialDeleted{"409"},
       [](CatalogState& s) { s.warning = en("warnings.credentialActionFailed", "message", "409"); },
       nothing},
      {"new key opened", sheet, msg::NewKeyOpened{KeyDialogMode::Generate},
       [](CatalogState& s) {
         // A fresh dialog is made and the requested mode is set on it, so nothing typed in an
         // earlier one can remain.
         s.new_key_dialog = NewKeyDialog{};
         s.new_key_dialog->mode = KeyDialogMode::Generate;
       },
       nothing},
      {"new key closed", key_dialog(KeyDialogMode::Paste, "", ""), msg::NewKeyClosed{},
       [](CatalogState& s) { s.new_key_dialog.reset(); }, nothing},
      {"new key fields", key_dialog(KeyDialogMode::Paste, "", ""),
       msg::NewKeyPrivateKeyChanged{SecretString("K")},
       [](CatalogState& s) { s.new_key_dialog->private_key.assign("K"); }, nothing},
      {"new key fields without a dialog ignored", sheet, msg::NewKeyUsernameChanged{"x"}, none,
       nothing},
      {"paste without a key ignored", key_dialog(KeyDialogMode::Paste, "deploy", ""),
       msg::NewKeySubmitted{}, none, nothing},
      {"blank user ignored", key_dialog(KeyDialogMode::Generate, "  ", ""), msg::NewKeySubmitted{},
       none, nothing},
      {"generate needs only the user, trimmed", key_dialog(KeyDialogMode::Generate, " deploy ", ""),
       msg::NewKeySubmitted{}, [](CatalogState& s) { s.new_key_dialog->submitting = true; },
       effect::GenerateKey{"a", "deploy"}},
      {"import sends key and passphrase as typed",
       key_dialog(KeyDialogMode::Paste, " deploy ", " KEY\n"), msg::NewKeySubmitted{},
       [](CatalogState& s) { s.new_key_dialog->submitting = true; },
       effect::ImportKey{"a", "deploy", SecretString(" KEY\n"), SecretString(" pass ")}},
      {"key saved shows the result and reloads", key_dialog(KeyDialogMode::Generate, "deploy", ""),
       msg::KeySaved{generated}, [=](CatalogState& s) { s.new_key_dialog->result = generated; },
       effect::LoadCredentials{"a"}},
      {"key saved after the dialog closed still reloads", sheet, msg::KeySaved{generated}, none,
       effect::LoadCredentials{"a"}},
      {"key not saved warns",
       [=](CatalogState& s) {
         // key_dialog() returns a function, so it is called with the state at once to build the
         // dialog before the submitting flag is set on it.
         key_dialog(KeyDialogMode::Generate, "deploy", "")(s);
         s.new_key_dialog->submitting = true;
       },
       msg::KeySaved{std::string("bad key")},
       [](CatalogState& s) {
         // As with a password that could not be saved, the dialog remains and can be sent again,
         // and the reason given by the service goes into the warning. The list is not reloaded,
         // since nothing changed.
         s.new_key_dialog->submitting = false;
         s.warning = en("warnings.credentialActionFailed", "message", "bad key");
       },
       nothing},
  });
}

// Goes through the life of an update notice. Its two download flags tell the stages apart:
// downloading while the file is fetched, downloaded when it can be applied, and neither after a
// failure. The offer, the button and the end of a download each act on that stage.
TEST(CatalogTransitionsTest, Updates) {
  // Builds the notice for a case, used both as the state before and as the expected one. The order
  // of the flags matters: false, true, false is an optional update being downloaded, and false,
  // false, true is one ready to apply.
  auto notice = [](std::string v, bool mandatory, bool downloading, bool downloaded) {
    return [=](CatalogState& s) {
      s.update_notice = UpdateNotice{v, mandatory, downloading, downloaded};
    };
  };
  // An UpdateChecked with an offer inside. A check that found nothing is written as the same
  // message without one, and it keeps a running download but removes a notice already downloaded.
  auto offer = [](std::string v, bool mandatory) {
    return msg::UpdateChecked{msg::UpdateOffer{std::move(v), mandatory}};
  };
  // For a version already in the notice, an offer starts no second download while one is running
  // or done; it just updates the mandatory flag, in either direction. After a failure the same
  // offer downloads again, and a different version replaces the notice and starts from the
  // beginning.
  run_cases({
      {"check pressed", none, msg::CheckUpdatePressed{}, none, effect::CheckUpdate{}},
      {"a found version downloads at once", none, offer("1.0.0", false),
       notice("1.0.0", false, true, false), effect::DownloadUpdate{"1.0.0"}},
      {"the same version while downloading only refreshes mandatory",
       notice("1.0.0", false, true, false), offer("1.0.0", true),
       notice("1.0.0", true, true, false), nothing},
      {"the same version once downloaded only refreshes mandatory",
       notice("1.0.0", true, false, true), offer("1.0.0", false),
       notice("1.0.0", false, false, true), nothing},
      {"the same version after a failed download downloads again",
       notice("1.0.0", false, false, false), offer("1.0.0", false),
       notice("1.0.0", false, true, false), effect::DownloadUpdate{"1.0.0"}},
      {"another version replaces the notice", notice("1.0.0", false, false, true),
       offer("1.1.0", false), notice("1.1.0", false, true, false), effect::DownloadUpdate{"1.1.0"}},
      {"nothing offered keeps a running download", notice("1.0.0", false, true, false),
       msg::UpdateChecked{}, none, nothing},
      {"nothing offered removes a downloaded notice", notice("1.0.0", false, false, true),
       msg::UpdateChecked{}, [](CatalogState& s) { s.update_notice.reset(); }, nothing},
      {"update pressed without notice ignored", none, msg::UpdatePressed{}, none, nothing},
      {"update pressed while downloading ignored", notice("1.0.0", false, true, false),
       msg::UpdatePressed{}, none, nothing},
      {"update pressed once downloaded applies", notice("1.0.0", false, false, true),
       msg::UpdatePressed{}, none, effect::ApplyUpdate{}},
      {"update pressed after a failure downloads again", notice("1.0.0", false, false, false),
       msg::UpdatePressed{}, notice("1.0.0", false, true, false), effect::DownloadUpdate{"1.0.0"}},
      {"downloaded", notice("1.0.0", false, true, false),
       msg::UpdateDownloaded{"1.0.0", std::nullopt}, notice("1.0.0", false, false, true), nothing},
      {"download failed", notice("1.0.0", false, true, false),
       msg::UpdateDownloaded{"1.0.0", "disk full"},
       [](CatalogState& s) {
         // Only the downloading flag goes off, which leaves both flags false. That is the stage
         // where pressing update, or the next offer of the same version, tries the download again,
         // so the notice must not be removed here.
         s.update_notice->downloading = false;
         s.warning = en("warnings.updateFailed", "message", "disk full");
       },
       nothing},
      {"a failed download without notice still warns", none, msg::UpdateDownloaded{"1.0.0", "x"},
       [](CatalogState& s) { s.warning = en("warnings.updateFailed", "message", "x"); }, nothing},
      // A slow download of an older version must not mark a newer notice as ready to apply.
      {"a download of another version is ignored", notice("1.1.0", false, true, false),
       msg::UpdateDownloaded{"1.0.0", std::nullopt}, none, nothing},
      {"a failure of another version's download is ignored", notice("1.1.0", false, true, false),
       msg::UpdateDownloaded{"1.0.0", "x"}, none, nothing},
      {"blocked by sessions", notice("1.0.0", false, false, true), msg::UpdateBlockedBySessions{},
       [](CatalogState& s) { s.warning = en("warnings.updateSessionsOpen"); }, nothing},
  });
}

}  // namespace
}  // namespace tarnhollow::catalog
