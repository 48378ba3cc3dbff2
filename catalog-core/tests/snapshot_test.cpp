// The snapshot's derived fields: search folding, sections, the workspace switcher, initials,
// the credential dialog's label and submit flag.
#include <gtest/gtest.h>

#include <functional>

#include "catalog-core/tests/catalog_fixture.hpp"
#include "catalog-core/unicode.hpp"
#include "core/version.hpp"

namespace tarnhollow::catalog {
namespace {

using namespace test;

CatalogState with_items(std::vector<api::Access> accesses, std::string search = "") {
  CatalogState s = ready_state();
  s.items = items_of(std::move(accesses));
  s.search = std::move(search);
  return s;
}

std::vector<std::string> names(const SectionSnapshot& section) {
  std::vector<std::string> out;
  for (const auto& i : section.items) out.push_back(i.name);
  return out;
}

std::vector<std::string> keys(const std::vector<SectionSnapshot>& sections) {
  std::vector<std::string> out;
  for (const auto& s : sections) out.push_back(s.key);
  return out;
}

// The names the search finds, over every section, in the order shown.
std::vector<std::string> found(const std::vector<std::string>& item_names, std::string search) {
  std::vector<api::Access> accesses;
  for (size_t i = 0; i < item_names.size(); ++i)
    accesses.push_back(access(std::to_string(i), item_names[i]));
  auto sections = catalog_sections(with_items(std::move(accesses), std::move(search)));
  std::vector<std::string> out;
  for (const auto& s : sections) {
    auto n = names(s);
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(CatalogSearchTest, FoldsCaseAndTheListedAccentsOnly) {
  EXPECT_EQ(unicode::search_fold("AÇÃO Ñandú ÀÉÎÕÜ"), "acao nandu aeiou");
  EXPECT_EQ(unicode::search_fold("Åæðø÷ýÿ"), "åæðø÷ýÿ");
  EXPECT_EQ(unicode::search_fold("İ"), "i\xCC\x87");  // full mapping: the length changes

  struct Row {
    std::string search;
    Names items;
    Names expected;
  };
  const std::vector<Row> rows = {
      {"acao", {"Ação", "AÇÃO", "acao x", "acção"}, {"AÇÃO", "Ação", "acao x"}},
      {"Ação", {"acao", "ACAO"}, {"ACAO", "acao"}},
      {"a", {"Å", "ab"}, {"ab"}},
      {" vm", {"Dev vm", "vm01"}, {"Dev vm"}},
      {"  ", {"a b", "a  b", "x   y"}, {"a  b", "x   y"}},
      {"straße", {"STRASSE", "Straße"}, {"Straße"}},
      {"zz", {"a", "b"}, {}},
      // Each name on its own: a query never runs from one name into the next.
      {"bc", {"ab", "cd"}, {}},
      {"aa", {"a", "aab", "", "xa", "ax"}, {"aab"}},
      {"x", {"", "x", "", "xx"}, {"x", "xx"}},
  };
  for (const auto& row : rows) EXPECT_EQ(found(row.items, row.search), row.expected) << row.search;

  // Only names are searched: not ids, categories or platforms.
  auto a = with_category(access("vmid", "Box"), "vm", "vm", 1);
  a.platform = "vm";
  EXPECT_TRUE(catalog_sections(with_items({a}, "vm")).empty());
}

TEST(CatalogSectionsTest, OrderTitlesAndCollapse) {
  // Names order byte-wise on UTF-8, stably.
  auto s = with_items({access("1", "alpha"), access("2", "Ábaco"), access("3", "Zeta"),
                       access("4", "alpha"), access("5", "alp")});
  auto sections = catalog_sections(s);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(names(sections[0]), (Names{"Zeta", "alp", "alpha", "alpha", "Ábaco"}));
  EXPECT_EQ(sections[0].items[2].id, "1");

  // A lone section has no title and never collapses.
  s.preferences.collapsed_sections = {"others"};
  sections = catalog_sections(s);
  EXPECT_EQ(sections[0].key, "others");
  EXPECT_FALSE(sections[0].title);
  EXPECT_FALSE(sections[0].collapsed);

  // A favourite shows in the favourites and again in its own section; both titled.
  s = with_items({favorite(access("1", "Fav")), access("2", "Plain")});
  sections = catalog_sections(s);
  EXPECT_EQ(keys(sections), (Names{"favorites", "others"}));
  EXPECT_EQ(sections[0].title, en("catalog.sections.favorites"));
  EXPECT_EQ(sections[1].title, en("catalog.sections.others"));
  EXPECT_EQ(names(sections[1]), (Names{"Fav", "Plain"}));

  // Categories by position, then by id; the reference's name is the title.
  s = with_items({with_category(access("1", "a"), "c2", "Second", 2),
                  with_category(access("2", "b"), "c1", "First", 1),
                  with_category(access("3", "c"), "y", "Y", 5),
                  with_category(access("4", "d"), "x", "X", 5), access("5", "e")});
  sections = catalog_sections(s);
  EXPECT_EQ(keys(sections),
            (Names{"category:c1", "category:c2", "category:x", "category:y", "others"}));
  EXPECT_EQ(sections[0].title, "First");

  // Collapsed keys apply only without a search; the stored list stays as it is.
  s.preferences.collapsed_sections = {"category:c2", "others", "gone"};
  sections = catalog_sections(s);
  EXPECT_TRUE(sections[1].collapsed);
  EXPECT_TRUE(sections[4].collapsed);
  EXPECT_FALSE(sections[0].collapsed);
  s.search = "a";
  sections = catalog_sections(s);
  ASSERT_EQ(keys(sections), (Names{"category:c2"}));
  EXPECT_FALSE(sections[0].collapsed);
  EXPECT_FALSE(sections[0].title);  // alone again
  s.search = "";
  EXPECT_TRUE(catalog_sections(s)[1].collapsed);

  // A category none of whose items matches has no section.
  s.search = "b";
  EXPECT_EQ(keys(catalog_sections(s)), (Names{"category:c1"}));

  // One category id with two positions around another category: the key shows twice, each
  // time with all of that category's items.
  s = with_items({with_category(access("1", "a"), "k", "K1", 1),
                  with_category(access("2", "b"), "m", "M", 2),
                  with_category(access("3", "c"), "k", "K3", 3)});
  sections = catalog_sections(s);
  EXPECT_EQ(keys(sections), (Names{"category:k", "category:m", "category:k"}));
  EXPECT_EQ(sections[0].title, "K1");
  EXPECT_EQ(sections[2].title, "K3");
  EXPECT_EQ(names(sections[2]), (Names{"a", "c"}));
}

// What the sections derive from the catalog is kept between snapshots; every change of the
// state must show in the next snapshot exactly as a snapshot made from nothing shows it.
TEST(CatalogSectionsTest, KeptDerivationFollowsEveryChange) {
  const CatalogState base = [] {
    CatalogState s = with_items({with_category(access("1", "beta"), "k", "K", 1),
                                 favorite(with_category(access("2", "Alpha"), "m", "M", 2)),
                                 with_category(access("3", "gamma"), "k", "K", 1),
                                 access("4", "delta"), access("5", "delta")});
    s.preferences.collapsed_sections = {"others"};
    return s;
  }();
  struct Row {
    std::string change;
    std::function<void(CatalogState&)> apply;
  };
  const std::vector<Row> rows = {
      {"rename", [](CatalogState& s) { item(s, "1").access.name = "zeta"; }},
      {"rename to an equal name", [](CatalogState& s) { item(s, "3").access.name = "beta"; }},
      {"new id", [](CatalogState& s) { item(s, "4").access.id = "40"; }},
      {"equal names swapped", [](CatalogState& s) { std::swap(s.items[3], s.items[4]); }},
      {"other category", [](CatalogState& s) { item(s, "3").access.category->id = "m"; }},
      {"category renamed", [](CatalogState& s) { item(s, "1").access.category->name = "K2"; }},
      {"category moved", [](CatalogState& s) { item(s, "2").access.category->position = 0; }},
      {"category split",
       [](CatalogState& s) {
         item(s, "3").access.category->position = 3;  // k, m, k
       }},
      {"category dropped", [](CatalogState& s) { item(s, "2").access.category.reset(); }},
      {"category added",
       [](CatalogState& s) {
         item(s, "4").access.category = api::CategoryRef{"n", "N", 0};
       }},
      {"item added", [](CatalogState& s) { s.items.push_back(items_of({access("6", "eps")})[0]); }},
      {"item removed", [](CatalogState& s) { s.items.erase(s.items.begin()); }},
      {"catalog replaced",
       [](CatalogState& s) {
         s.items = items_of({access("9", "beta"), with_category(access("8", "x"), "k", "K", 1)});
       }},
      {"catalog emptied", [](CatalogState& s) { s.items.clear(); }},
      {"favourite flipped", [](CatalogState& s) { reduce(s, msg::ToggleFavorite{"1"}); }},
      {"favourite cleared", [](CatalogState& s) { reduce(s, msg::ToggleFavorite{"2"}); }},
      {"offline", [](CatalogState& s) { item(s, "3").access.online = false; }},
      {"kind", [](CatalogState& s) { item(s, "3").access.type = api::AccessKind::Terminal; }},
      {"icon",
       [](CatalogState& s) {
         item(s, "4").icon = Icon{{1, 2, 3}, "image/png"};
       }},
      {"language", [](CatalogState& s) { s.language = tarnhollow::Language::Pt; }},
      {"collapsed", [](CatalogState& s) { s.preferences.collapsed_sections = {"category:k"}; }},
      {"search", [](CatalogState& s) { s.search = "ALP"; }},
  };
  // The sections as text, for readable failures.
  auto text = [](const Snapshot& snap) {
    std::string out;
    for (const auto& section : snap.sections) {
      out += section.key + " [" + section.title.value_or("-") + "]" +
             (section.collapsed ? " collapsed" : "") + ":";
      for (const auto& i : section.items) {
        out += " " + i.id + "=" + i.name + "/" + std::to_string(static_cast<int>(i.kind)) +
               (i.online ? "" : "/offline") + (i.favorite ? "/favourite" : "") +
               (i.icon ? "/icon" : "");
      }
      out += "\n";
    }
    return out;
  };
  for (const auto& row : rows) {
    SnapshotCache kept;
    const Snapshot before = build_snapshot(base, kept);
    CatalogState s = base;
    row.apply(s);
    SnapshotCache fresh;
    const Snapshot after = build_snapshot(s, fresh);
    EXPECT_NE(text(after), text(before)) << row.change << ": the change does not show at all";
    EXPECT_EQ(text(build_snapshot(s, kept)), text(after)) << row.change;
    // And back: the kept derivation follows the change undone too.
    EXPECT_EQ(text(build_snapshot(base, kept)), text(before)) << row.change << ", undone";
    // The kept snapshot, brought up to date, follows the same changes.
    SnapshotCache shown;
    EXPECT_EQ(text(shown.update(base)), text(before)) << row.change;
    EXPECT_EQ(text(shown.update(s)), text(after)) << row.change << ", kept rows";
    EXPECT_TRUE(shown.update(s) == after) << row.change << ", kept rows";
    EXPECT_EQ(text(shown.update(base)), text(before)) << row.change << ", kept rows undone";
  }
}

// The executor's path: one kept snapshot brought up to date after every message, its unchanged
// sections keeping their rows. After each step it must be the snapshot a fresh build gives.
TEST(CatalogSectionsTest, KeptRowsFollowTheMessages) {
  std::vector<api::Access> accesses;
  for (int i = 0; i < 60; ++i) {
    api::Access a = access("a" + std::to_string(i), "item " + std::to_string(100 - i));
    if (i % 6 != 0) {
      const std::string c = std::to_string(i % 4);
      a = with_category(std::move(a), "c" + c, "C" + c, i % 4);
    }
    if (i % 10 == 1) a = favorite(std::move(a));
    accesses.push_back(std::move(a));
  }
  CatalogState s = with_items(std::move(accesses));
  s.items[7].access.icon_url = "https://x/7.svg";
  SnapshotCache shown;
  auto same_as_fresh = [&](const std::string& step) {
    SnapshotCache fresh;
    const Snapshot expected = build_snapshot(s, fresh);
    EXPECT_TRUE(shown.update(s) == expected) << step;
    return expected;
  };
  same_as_fresh("start");
  // A flip shows in the favourites and in the item's own section, nowhere else.
  auto favourite_in = [&](const std::string& key, const std::string& id) {
    for (const auto& section : shown.update(s).sections) {
      if (section.key != key) continue;
      for (const auto& i : section.items) {
        if (i.id == id) return i.favorite ? 1 : 0;
      }
    }
    return -1;  // not shown there
  };
  reduce(s, msg::ToggleFavorite{"a3"});  // category c3
  same_as_fresh("flip on");
  EXPECT_EQ(favourite_in("favorites", "a3"), 1);
  EXPECT_EQ(favourite_in("category:c3", "a3"), 1);
  reduce(s, msg::ToggleFavorite{"a3"});
  same_as_fresh("flip off");
  EXPECT_EQ(favourite_in("favorites", "a3"), -1);
  EXPECT_EQ(favourite_in("category:c3", "a3"), 0);
  reduce(s, msg::ToggleFavorite{"a12"});  // no category
  same_as_fresh("flip in the others");
  EXPECT_EQ(favourite_in("others", "a12"), 1);
  // The last favourite going takes its section, the first one brings it back.
  for (const auto& id : {"a1", "a11", "a21", "a31", "a41", "a51", "a12"}) {
    reduce(s, msg::ToggleFavorite{id});
    same_as_fresh(std::string("flip ") + id);
  }
  EXPECT_EQ(shown.update(s).sections.front().key, "category:c0");
  reduce(s, msg::ToggleFavorite{"a2"});
  same_as_fresh("first favourite");
  EXPECT_EQ(shown.update(s).sections.front().key, "favorites");
  // A search filters every section, kept or not, and clearing it shows all again.
  reduce(s, msg::SearchChanged{"item 9"});
  const Snapshot searched = same_as_fresh("search");
  for (const auto& section : searched.sections) {
    for (const auto& i : section.items) EXPECT_EQ(i.name.rfind("item 9", 0), 0u) << i.name;
  }
  reduce(s, msg::SearchChanged{""});
  same_as_fresh("search cleared");
  // An icon, then another one of the same size.
  reduce(s, msg::IconLoaded{s.load_generation, "a7", Icon{{1, 2, 3}, "image/png"}});
  same_as_fresh("icon");
  reduce(s, msg::IconLoaded{s.load_generation, "a7", Icon{{1, 2, 4}, "image/png"}});
  same_as_fresh("icon replaced by one of the same size");
  reduce(s, msg::SectionToggled{"category:c2"});
  same_as_fresh("collapsed");
  // A new catalog under the same ids: nothing kept may survive it.
  std::vector<api::Access> next;
  for (int i = 0; i < 60; ++i) {
    next.push_back(access("a" + std::to_string(i), "new " + std::to_string(i)));
  }
  reduce(s, msg::CatalogLoaded{s.load_generation, std::move(next)});
  same_as_fresh("reloaded");
}

// An icon's bytes are held once, however many snapshots and cards show them: every snapshot
// carries every icon, and one is built after each batch of icons that arrives.
TEST(CatalogSnapshotTest, IconBytesAreSharedNotCopied) {
  CatalogState s = with_items({favorite(access("1", "a")), access("2", "b")});
  std::vector<uint8_t> png(4096, 7);
  reduce(s, msg::IconLoaded{s.load_generation, "1", Icon{png, "image/png"}});
  const IconBytes& held = item(s, "1").icon->data;
  ASSERT_EQ(held.size(), png.size());

  const Snapshot first = build_snapshot(s);
  const Snapshot second = build_snapshot(s);
  // The favourite shows twice: in its own section and in the favourites.
  size_t shown = 0;
  for (const Snapshot* snap : {&first, &second}) {
    for (const auto& section : snap->sections) {
      for (const auto& i : section.items) {
        if (i.id != "1") continue;
        ASSERT_TRUE(i.icon);
        EXPECT_TRUE(i.icon->data.shares(held));
        ++shown;
      }
    }
  }
  EXPECT_EQ(shown, 4u);

  // Equal is by content: bytes made apart compare equal, other bytes do not.
  EXPECT_EQ(IconBytes(png), held);
  EXPECT_FALSE(IconBytes(png).shares(held));
  png[100] = 8;
  EXPECT_NE(IconBytes(png), held);
  EXPECT_NE(IconBytes(std::vector<uint8_t>(4095, 7)), held);
  EXPECT_EQ(IconBytes(), IconBytes(std::vector<uint8_t>{}));
  EXPECT_TRUE(IconBytes().empty());
  EXPECT_TRUE(IconBytes().vector().empty());

  // A new icon for the access replaces the bytes; snapshots made before keep theirs.
  reduce(s, msg::IconLoaded{s.load_generation, "1", Icon{{1, 2, 3}, "image/png"}});
  EXPECT_EQ(item(s, "1").icon->data, (IconBytes{1, 2, 3}));
  EXPECT_EQ(first.sections[0].items[0].icon->data.size(), 4096u);
}

TEST(CatalogSnapshotTest, EmptyFollowsTheItemsWhateverTheStatus) {
  CatalogState s = with_items({access("1", "a")}, "zz");
  Snapshot snap = build_snapshot(s);
  EXPECT_TRUE(snap.sections.empty());
  EXPECT_TRUE(snap.empty);
  s.search = "";
  s.status.value = CatalogStatus::Loading{};
  EXPECT_FALSE(build_snapshot(s).empty);
  s.items.clear();
  s.status.value = CatalogStatus::Ready{};
  EXPECT_TRUE(build_snapshot(s).empty);
}

TEST(CatalogSnapshotTest, WorkspaceSwitcher) {
  CatalogState s = ready_state();
  s.workspaces = {workspace("c", "Casa"), workspace("dev1", "Development"), workspace("b", "beta"),
                  workspace("x"),         workspace("a", "Álamo"),          workspace("e", "")};
  s.recent_workspaces = {"gone", "x", "b", "a"};
  s.current_workspace = "x";

  Snapshot snap = build_snapshot(s);
  EXPECT_EQ(snap.current_workspace, (WorkspaceItem{"x", "x"}));
  // Filled also while the switcher is closed; unknown aliases skipped, three at most.
  EXPECT_EQ(snap.switch_recent,
            (std::vector<WorkspaceItem>{{"x", "x"}, {"b", "beta"}, {"a", "Álamo"}}));
  // Every workspace by folded label (an empty name is a label too).
  EXPECT_EQ(snap.switch_results, (std::vector<WorkspaceItem>{{"e", ""},
                                                             {"a", "Álamo"},
                                                             {"b", "beta"},
                                                             {"c", "Casa"},
                                                             {"dev1", "Development"},
                                                             {"x", "x"}}));

  s.workspace_query = "  Dev ";
  snap = build_snapshot(s);
  EXPECT_TRUE(snap.switch_recent.empty());
  EXPECT_EQ(snap.switch_results, (std::vector<WorkspaceItem>{{"dev1", "Development"}}));

  // Failing the label, the alias matches; no accent folding on the query.
  s.workspace_query = "ALAMO";
  EXPECT_TRUE(build_snapshot(s).switch_results.empty());
  s.workspace_query = "ÁL";
  EXPECT_EQ(build_snapshot(s).switch_results, (std::vector<WorkspaceItem>{{"a", "Álamo"}}));
  s.workspace_query =
      "\xE2\x80\x83"
      "E ";  // an em space, trimmed
  EXPECT_EQ(build_snapshot(s).switch_results,
            (std::vector<WorkspaceItem>{{"e", ""}, {"b", "beta"}, {"dev1", "Development"}}));

  s.current_workspace = "unlisted";
  EXPECT_EQ(build_snapshot(s).current_workspace, (WorkspaceItem{"unlisted", "unlisted"}));
}

TEST(CatalogSnapshotTest, Initials) {
  struct Row {
    std::string name, email, initials;
  };
  const std::vector<Row> rows = {
      {"Ana Maria Souza", "", "AS"},
      {"ana", "", "A"},
      {"  \t ", "zoe@x", "Z"},
      {"", "", ""},
      {"ßa bob", "", "SSB"},
      {"", "ßa@x", "SS"},
      {"élise\xE2\x80\x83ñu", "", "ÉÑ"},
      // Outside the Basic Multilingual Plane: the whole first code point.
      {"\xF0\x90\x90\xA8x \xF0\x9D\x92\x9C", "", "\xF0\x90\x90\x80\xF0\x9D\x92\x9C"},
  };
  for (const auto& r : rows) EXPECT_EQ(user_initials(r.name, r.email), r.initials) << r.name;
}

// A workspace's avatar: the label's whole first character, upper-cased, nothing more.
TEST(CatalogSnapshotTest, LabelInitial) {
  struct Row {
    std::string label, initial;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"acme corp", "A"},
      {"élan", "É"},
      {" acme", " "},  // not trimmed: the label as shown
      {"ßeta", "SS"},
      {"\xF0\x9D\x92\x9C"
       "bc",
       "\xF0\x9D\x92\x9C"},
      {"\xF0\x90\x90\xA8x", "\xF0\x90\x90\x80"},
  };
  for (const auto& r : rows) EXPECT_EQ(label_initial(r.label), r.initial) << r.label;
}

// How a credential is named in titles, the picker and the connecting-as notice.
TEST(CatalogSnapshotTest, CredentialIdentity) {
  EXPECT_EQ(credential_identity("CORP", "ana"), "CORP\\ana");
  EXPECT_EQ(credential_identity("", "bob"), "bob");
  EXPECT_EQ(credential_identity("CORP", ""), "CORP\\");
}

// The new-key sheet's submit rule is the one the state machine acts on for NewKeySubmitted.
TEST(CatalogSnapshotTest, NewKeyCanSubmit) {
  struct Row {
    KeyDialogMode mode;
    std::string username, private_key;
    bool can_submit;
  };
  const std::vector<Row> rows = {
      {KeyDialogMode::Generate, "deploy", "", true},
      {KeyDialogMode::Generate, " \t", "", false},
      {KeyDialogMode::Generate, "\xE2\x80\x83", "", false},  // an em space is blank too
      {KeyDialogMode::Paste, "deploy", "", false},
      {KeyDialogMode::Paste, "deploy", " ", true},  // a key of blanks counts
      {KeyDialogMode::Paste, "  ", "KEY", false},
      {KeyDialogMode::Paste, " deploy ", "KEY", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.username + "/" + r.private_key);
    EXPECT_EQ(new_key_can_submit(r.mode, r.username, r.private_key), r.can_submit);
    CatalogState s = ready_state();
    s.new_key_dialog = NewKeyDialog{};
    s.new_key_dialog->mode = r.mode;
    s.new_key_dialog->username = r.username;
    s.new_key_dialog->private_key.assign(r.private_key);
    EXPECT_EQ(reduce(s, msg::NewKeySubmitted{}).empty(), !r.can_submit);
    EXPECT_EQ(s.new_key_dialog->submitting, r.can_submit);
  }
}

TEST(CatalogSnapshotTest, FieldsCopiedAndDerived) {
  CatalogState s = ready_state();
  s.dark = true;
  s.preferences.theme = tarnhollow::Theme::Light;
  EXPECT_FALSE(build_snapshot(s).dark);
  s.preferences.theme = tarnhollow::Theme::System;
  EXPECT_TRUE(build_snapshot(s).dark);
  s.preferences.theme = tarnhollow::Theme::Dark;
  s.dark = false;
  EXPECT_TRUE(build_snapshot(s).dark);

  s.preferences.language = tarnhollow::Language::System;
  Snapshot snap = build_snapshot(s);
  EXPECT_EQ(snap.version, tarnhollow::kVersion);
  EXPECT_EQ(snap.language, Language::En);
  EXPECT_EQ(snap.preferences.language, Language::System);
  EXPECT_EQ(snap.initials, "AS");
  EXPECT_EQ(snap.status, Status{status::Ready{}});
  EXPECT_EQ(snap, build_snapshot(s));  // pure

  s.status = CatalogStatus{CatalogStatus::Error{"falhou", {RetryTarget::Catalog, "a"}}};
  EXPECT_EQ(build_snapshot(s).status, Status{status::Error{"falhou"}});
}

TEST(CatalogSnapshotTest, CredentialDialog) {
  struct Row {
    std::string username;
    std::string password;
    std::optional<std::string> selected;
    bool can_submit;
  };
  const std::vector<Row> rows = {
      {"  ", "x", std::nullopt, false},
      {"a", " ", std::nullopt, true},
      {"a", "", std::nullopt, false},
      {"", "", "c1", true},
  };
  for (const auto& r : rows) {
    CatalogState s = ready_state();
    s.credential_dialog = CredentialDialogState{};
    s.credential_dialog->access_id = "app2";
    s.credential_dialog->username = r.username;
    s.credential_dialog->password.assign(r.password);
    s.credential_dialog->selected_id = r.selected;
    auto d = build_snapshot(s).credential_dialog;
    ASSERT_TRUE(d);
    EXPECT_EQ(d->can_submit, r.can_submit) << r.username << "/" << r.password;
    EXPECT_EQ(d->store_label, en("dialogs.credential.store"));
    EXPECT_EQ(d->password.view(), r.password);
    EXPECT_FALSE(d->stored);
  }
  CatalogState s = ready_state();
  s.credential_dialog = CredentialDialogState{};
  s.credential_dialog->update_stored = true;
  s.credential_dialog->stored = std::vector{stored("p1", "ana", "CORP")};
  auto d = build_snapshot(s).credential_dialog;
  EXPECT_EQ(d->store_label, en("dialogs.credential.updateStored"));
  ASSERT_TRUE(d->stored);
  EXPECT_EQ((*d->stored)[0].id, "p1");
  EXPECT_EQ((*d->stored)[0].kind, CredentialKind::Password);
}

}  // namespace
}  // namespace tarnhollow::catalog
