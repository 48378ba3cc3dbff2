#include "catalog-core/snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "catalog-core/reduce.hpp"
#include "catalog-core/unicode.hpp"
#include "core/i18n.hpp"
#include "core/version.hpp"

namespace tarnhollow::catalog {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Status to_interface(const CatalogStatus& s) {
  return std::visit(
      Overloaded{
          [](const CatalogStatus::LoggedOut&) -> Status { return status::LoggedOut{}; },
          [](const CatalogStatus::LoggingIn& l) -> Status { return status::LoggingIn{l.url}; },
          [](const CatalogStatus::Loading&) -> Status { return status::Loading{}; },
          [](const CatalogStatus::Ready&) -> Status { return status::Ready{}; },
          [](const CatalogStatus::Error& e) -> Status { return status::Error{e.message}; }},
      s.value);
}

const api::Workspace* find_workspace(const CatalogState& s, std::string_view alias) {
  for (const auto& w : s.workspaces) {
    if (w.alias == alias) return &w;
  }
  return nullptr;
}

WorkspaceItem workspace_item(std::string alias, std::string label) {
  return {std::move(alias), std::move(label)};
}

WorkspaceItem workspace_item(const api::Workspace& w) {
  return workspace_item(w.alias, workspace_label(w));
}

void workspace_switcher(const CatalogState& s, Snapshot& out) {
  const std::string wq =
      unicode::to_lower(unicode::trim(s.workspace_query ? *s.workspace_query : std::string()));
  if (wq.empty()) {
    for (const auto& alias : s.recent_workspaces) {
      if (out.switch_recent.size() == 3) break;
      if (const api::Workspace* w = find_workspace(s, alias)) {
        out.switch_recent.push_back(workspace_item(*w));
      }
    }
  }
  struct Match {
    std::string key;
    const api::Workspace* workspace;
  };
  std::vector<Match> matches;
  for (const auto& w : s.workspaces) {
    std::string label = workspace_label(w);
    if (!wq.empty() && unicode::to_lower(label).find(wq) == std::string::npos &&
        unicode::to_lower(w.alias).find(wq) == std::string::npos) {
      continue;
    }
    matches.push_back({unicode::search_fold(label), &w});
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.key < b.key; });
  out.switch_results.reserve(matches.size());
  for (const auto& m : matches) out.switch_results.push_back(workspace_item(*m.workspace));
}

CredentialDialog credential_dialog(const CatalogState& s, const CredentialDialogState& d) {
  CredentialDialog out;
  out.access_id = d.access_id;
  out.stored = d.stored;
  out.store_available = d.store_available;
  out.selected_id = d.selected_id;
  out.username = d.username;
  out.domain = d.domain;
  out.password = d.password;
  out.store = d.store;
  out.store_label = i18n::t(
      s.language, d.update_stored ? "dialogs.credential.updateStored" : "dialogs.credential.store");
  out.error = d.error;
  out.can_submit = credential_can_submit(d);
  return out;
}

}  // namespace

std::string workspace_label(const api::Workspace& workspace) {
  return workspace.name ? *workspace.name : workspace.alias;
}

std::string user_initials(std::string_view name, std::string_view email) {
  std::vector<std::string_view> pieces = unicode::split(name);
  std::string out;
  if (pieces.empty()) return unicode::upper_first(email);
  out = unicode::upper_first(pieces.front());
  if (pieces.size() > 1) out += unicode::upper_first(pieces.back());
  return out;
}

// Byte-wise equality of two texts, inlined: the check of a kept derivation compares tens of
// thousands of short texts, where a library call per text costs more than the comparison.
inline bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  size_t n = a.size();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n, ++p, ++q) {
    if (*p != *q) return false;
  }
  return true;
}

// Texts end to end with where each one ends: one allocation for all, read in order.
class TextRun {
 public:
  void reserve(size_t count, size_t bytes) {
    ends_.reserve(count);
    text_.reserve(bytes);
  }
  void push_back(std::string_view text) {
    text_ += text;
    ends_.push_back(text_.size());
  }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  std::string_view text() const { return text_; }
  size_t end(size_t i) const { return ends_[i]; }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

// Fields of an item that change without a new catalog (a favourite flip, an icon arriving),
// read in one pass in the items' own order.
struct LiveFields {
  api::AccessKind type = api::AccessKind::Desktop;
  bool online = false;
  bool favorite = false;
  bool icon = false;
  bool operator==(const LiveFields&) const = default;
};

struct SnapshotCache::Derived {
  static constexpr uint32_t kNone = UINT32_MAX;

  // Item indexes in name order (byte-wise, stable), and each item's rank in that order.
  // Everything below is indexed by rank.
  std::vector<uint32_t> order;
  std::vector<uint32_t> rank;
  // What the derivation was made from, kept to check it against the state: the ids and names,
  // and each item's category as an index into the distinct references (kNone without one).
  TextRun ids;
  TextRun names;
  std::vector<uint32_t> ref;
  std::vector<api::CategoryRef> refs;
  TextRun folded;
  // The same ids, names and categories in the items' own order, for the check.
  TextRun ids_by_item;
  TextRun names_by_item;
  std::vector<uint32_t> ref_by_item;
  // The category of each rank as a small number, one per distinct id; kNone without one.
  std::vector<uint32_t> slot;
  uint32_t slots = 0;
  // The ranks of the categorised items ordered by the category's position, then its id,
  // stably: a search keeps a subsequence of this order, which is the order a sort of the
  // matching items alone would give.
  std::vector<uint32_t> by_category;

  explicit Derived(const std::vector<CatalogItem>& items) {
    const size_t n = items.size();
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return items[a].access.name < items[b].access.name;
    });
    rank.resize(n);
    for (size_t r = 0; r < n; ++r) rank[order[r]] = static_cast<uint32_t>(r);

    size_t id_bytes = 0, name_bytes = 0;
    for (const auto& item : items) {
      id_bytes += item.access.id.size();
      name_bytes += item.access.name.size();
    }
    ids.reserve(n, id_bytes);
    names.reserve(n, name_bytes);
    folded.reserve(n, name_bytes);
    ref.assign(n, kNone);
    slot.assign(n, kNone);
    std::unordered_map<std::string_view, uint32_t> slot_of;
    std::vector<std::vector<uint32_t>> refs_of_slot;  // one id rarely comes with two names
    for (size_t r = 0; r < n; ++r) {
      const api::Access& a = items[order[r]].access;
      ids.push_back(a.id);
      names.push_back(a.name);
      folded.push_back(unicode::search_fold(a.name));
      if (!a.category) continue;
      slot[r] = slot_of.try_emplace(a.category->id, slots).first->second;
      if (slot[r] == slots) {
        ++slots;
        refs_of_slot.emplace_back();
      }
      auto& known = refs_of_slot[slot[r]];
      auto same = std::find_if(known.begin(), known.end(),
                               [&](uint32_t k) { return refs[k] == *a.category; });
      if (same != known.end()) {
        ref[r] = *same;
      } else {
        ref[r] = static_cast<uint32_t>(refs.size());
        known.push_back(ref[r]);
        refs.push_back(*a.category);
      }
      by_category.push_back(static_cast<uint32_t>(r));
    }
    ids_by_item.reserve(n, id_bytes);
    names_by_item.reserve(n, name_bytes);
    ref_by_item.resize(n);
    for (size_t i = 0; i < n; ++i) {
      ids_by_item.push_back(items[i].access.id);
      names_by_item.push_back(items[i].access.name);
      ref_by_item[i] = ref[rank[i]];
    }
    std::stable_sort(by_category.begin(), by_category.end(), [&](uint32_t a, uint32_t b) {
      const api::CategoryRef& x = refs[ref[a]];
      const api::CategoryRef& y = refs[ref[b]];
      if (x.position != y.position) return x.position < y.position;
      return x.id < y.id;
    });
  }

  // Reads the live fields of every item by rank; false when an item's id, name or category
  // is not the one the derivation was made from.
  // The kept texts are read in the items' order, so that the whole check streams through
  // memory.
  bool read_live(const std::vector<CatalogItem>& items, std::vector<LiveFields>& live) const {
    if (items.size() != order.size()) return false;
    live.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const api::Access& a = items[i].access;
      const uint32_t r = rank[i];
      if (!same_bytes(a.name, names_by_item[i]) || !same_bytes(a.id, ids_by_item[i])) {
        return false;
      }
      if (a.category) {
        if (ref_by_item[i] == kNone) return false;
        const api::CategoryRef& kept = refs[ref_by_item[i]];
        if (a.category->position != kept.position || !same_bytes(a.category->id, kept.id) ||
            !same_bytes(a.category->name, kept.name)) {
          return false;
        }
      } else if (ref_by_item[i] != kNone) {
        return false;
      }
      live[r] = {a.type, a.online, a.favorite, items[i].icon.has_value()};
    }
    return true;
  }

  // Whether the folded name at each rank contains the folded query: one pass over the folded
  // names, skipping to the next name after a hit and dropping hits that run over a name's end.
  std::vector<char> matches(std::string_view q) const {
    std::vector<char> out(order.size(), 0);
    const std::string_view text = folded.text();
    size_t rank_at = 0;
    size_t from = 0;
    while (rank_at < out.size()) {
      const size_t hit = text.find(q, from);
      if (hit == std::string_view::npos) break;
      while (folded.end(rank_at) <= hit) ++rank_at;
      if (hit + q.size() <= folded.end(rank_at)) {
        out[rank_at] = 1;
        from = folded.end(rank_at);
        ++rank_at;
      } else {
        from = hit + 1;
      }
    }
    return out;
  }
};

// What update() last gave, with what its sections were built from: the ranks each one shows
// and the live fields of every rank at the time. Valid only with the derivation it was built
// on: a derivation made since (by this or any other use of the cache) leaves it unused.
struct SnapshotCache::Shown {
  Snapshot snapshot;
  uint64_t derivation = 0;                   // the cache's count of derivations when it was built
  std::vector<std::vector<uint32_t>> ranks;  // per section of `snapshot`
  std::vector<LiveFields> live;
  bool valid = false;
};

SnapshotCache::SnapshotCache() = default;
SnapshotCache::~SnapshotCache() = default;
SnapshotCache::SnapshotCache(SnapshotCache&&) noexcept = default;
SnapshotCache& SnapshotCache::operator=(SnapshotCache&&) noexcept = default;

// The sections to show, each with the ranks of its items in display order, before any row is
// built.
struct SectionPlan {
  struct Section {
    std::string key;
    std::optional<std::string> title_key;  // looked up in the tables
    const std::string* title = nullptr;    // a category's own name
    const std::vector<uint32_t>* ranks = nullptr;
  };
  std::vector<LiveFields> live;
  bool searching = false;
  // The matching items by list (each category's, then the others'), and the favourites.
  std::vector<std::vector<uint32_t>> lists;
  std::vector<uint32_t> favorites;
  std::vector<Section> sections;
};

struct SnapshotBuilder {
  static const SnapshotCache::Derived& derive(const std::vector<CatalogItem>& items,
                                              SnapshotCache& cache, SectionPlan& plan) {
    // The items are read once, in their own order: at tens of thousands of accesses, items
    // visited in name order miss the cache on nearly every one.
    if (!cache.derived_ || !cache.derived_->read_live(items, plan.live)) {
      cache.derived_ = std::make_unique<SnapshotCache::Derived>(items);
      cache.derived_->read_live(items, plan.live);
      ++cache.derivations_;
    }
    return *cache.derived_;
  }

  static SectionPlan plan(const CatalogState& state, SnapshotCache& cache) {
    SectionPlan plan;
    const SnapshotCache::Derived& d = derive(state.items, cache, plan);
    constexpr uint32_t kNone = SnapshotCache::Derived::kNone;
    const std::string q = unicode::search_fold(state.search);
    plan.searching = !q.empty();
    const size_t n = d.order.size();

    std::vector<char> matched;
    if (!q.empty()) matched = d.matches(q);
    auto matches = [&](size_t rank) { return q.empty() || matched[rank] != 0; };

    const uint32_t others = d.slots;
    std::vector<uint32_t> sizes(d.slots + 1, 0);
    size_t favorite_count = 0;
    for (size_t rank = 0; rank < n; ++rank) {
      if (!matches(rank)) continue;
      ++sizes[d.slot[rank] == kNone ? others : d.slot[rank]];
      if (plan.live[rank].favorite) ++favorite_count;
    }
    plan.lists.resize(d.slots + 1);
    for (uint32_t list = 0; list <= d.slots; ++list) plan.lists[list].reserve(sizes[list]);
    plan.favorites.reserve(favorite_count);
    for (size_t rank = 0; rank < n; ++rank) {
      if (!matches(rank)) continue;
      const auto r = static_cast<uint32_t>(rank);
      if (plan.live[rank].favorite) plan.favorites.push_back(r);
      plan.lists[d.slot[rank] == kNone ? others : d.slot[rank]].push_back(r);
    }

    // One section per run of equal ids among the matching items in category order, named by
    // the run's first reference. Equal ids separated by another category's position stay
    // apart and give two sections with the same key, each with the category's whole list.
    if (!plan.favorites.empty()) {
      plan.sections.push_back(
          {"favorites", "catalog.sections.favorites", nullptr, &plan.favorites});
    }
    uint32_t previous = kNone;
    for (uint32_t rank : d.by_category) {
      if (!matches(rank)) continue;
      if (d.slot[rank] != previous) {
        const api::CategoryRef& ref = d.refs[d.ref[rank]];
        plan.sections.push_back(
            {"category:" + ref.id, std::nullopt, &ref.name, &plan.lists[d.slot[rank]]});
      }
      previous = d.slot[rank];
    }
    if (!plan.lists[others].empty()) {
      plan.sections.push_back({"others", "catalog.sections.others", nullptr, &plan.lists[others]});
    }
    return plan;
  }

  // A section of the plan without its items.
  static SectionSnapshot shell(const CatalogState& state, const SectionPlan& plan,
                               SectionPlan::Section& p) {
    SectionSnapshot section;
    if (plan.sections.size() > 1) {
      section.title = p.title ? *p.title : i18n::t(state.language, *p.title_key);
      const auto& collapsed = state.preferences.collapsed_sections;
      section.collapsed = !plan.searching &&
                          std::find(collapsed.begin(), collapsed.end(), p.key) != collapsed.end();
    }
    section.key = std::move(p.key);
    return section;
  }

  static std::vector<AccessItem> rows(const CatalogState& state, const SnapshotCache::Derived& d,
                                      const SectionPlan& plan, const std::vector<uint32_t>& ranks) {
    std::vector<AccessItem> out;
    out.reserve(ranks.size());
    for (uint32_t rank : ranks) {
      const LiveFields& f = plan.live[rank];
      AccessItem& item = out.emplace_back();
      item.id = d.ids[rank];
      item.name = d.names[rank];
      item.kind = f.type;
      item.online = f.online;
      item.favorite = f.favorite;
      if (f.icon) item.icon = state.items[d.order[rank]].icon;
    }
    return out;
  }

  static std::vector<SectionSnapshot> sections(const CatalogState& state, SnapshotCache& cache) {
    SectionPlan plan = SnapshotBuilder::plan(state, cache);
    const SnapshotCache::Derived& d = *cache.derived_;
    std::vector<SectionSnapshot> out;
    out.reserve(plan.sections.size());
    for (auto& p : plan.sections) {
      SectionSnapshot section = shell(state, plan, p);
      section.items = rows(state, d, plan, *p.ranks);
      out.push_back(std::move(section));
    }
    return out;
  }

  // Whether `kept` (rows built from `kept_ranks` when the live fields were `kept_live`) still
  // shows `ranks` as the state has them now.
  static bool still_shows(const CatalogState& state, const SnapshotCache::Derived& d,
                          const SectionPlan& plan, const std::vector<uint32_t>& ranks,
                          const std::vector<uint32_t>& kept_ranks,
                          const std::vector<LiveFields>& kept_live,
                          const std::vector<AccessItem>& kept) {
    if (ranks != kept_ranks || kept.size() != ranks.size()) return false;
    for (size_t k = 0; k < ranks.size(); ++k) {
      const uint32_t rank = ranks[k];
      if (!(plan.live[rank] == kept_live[rank])) return false;
      // An icon may be replaced by another one: its bytes decide.
      if (plan.live[rank].icon && !(kept[k].icon == state.items[d.order[rank]].icon)) {
        return false;
      }
    }
    return true;
  }

  static void update_sections(const CatalogState& state, SnapshotCache& cache, Snapshot& next) {
    if (!cache.shown_) cache.shown_ = std::make_unique<SnapshotCache::Shown>();
    SnapshotCache::Shown& shown = *cache.shown_;
    SectionPlan plan = SnapshotBuilder::plan(state, cache);
    const SnapshotCache::Derived& d = *cache.derived_;
    const bool reuse = shown.valid && shown.derivation == cache.derivations_;
    // From here until the end the kept rows are being moved out.
    shown.valid = false;
    std::vector<SectionSnapshot>& kept = shown.snapshot.sections;
    std::vector<char> taken(reuse ? kept.size() : 0, 0);
    std::vector<std::vector<uint32_t>> ranks;
    ranks.reserve(plan.sections.size());
    next.sections.reserve(plan.sections.size());
    for (auto& p : plan.sections) {
      SectionSnapshot section = shell(state, plan, p);
      bool done = false;
      for (size_t j = 0; j < taken.size() && !done; ++j) {
        if (taken[j] || kept[j].key != section.key) continue;
        if (still_shows(state, d, plan, *p.ranks, shown.ranks[j], shown.live, kept[j].items)) {
          section.items = std::move(kept[j].items);
          taken[j] = 1;
          done = true;
        }
      }
      if (!done) section.items = rows(state, d, plan, *p.ranks);
      ranks.push_back(*p.ranks);
      next.sections.push_back(std::move(section));
    }
    shown.ranks = std::move(ranks);
    shown.live = std::move(plan.live);
    shown.derivation = cache.derivations_;
  }
};

std::vector<SectionSnapshot> catalog_sections(const CatalogState& state, SnapshotCache& cache) {
  return SnapshotBuilder::sections(state, cache);
}

namespace {
SnapshotCache& thread_cache() {
  thread_local SnapshotCache cache;
  return cache;
}
}  // namespace

std::vector<SectionSnapshot> catalog_sections(const CatalogState& state) {
  return catalog_sections(state, thread_cache());
}

Snapshot build_snapshot(const CatalogState& state) {
  return build_snapshot(state, thread_cache());
}

namespace {
// Every field but the sections and `empty`.
void other_fields(const CatalogState& s, Snapshot& out) {
  out.status = to_interface(s.status);
  out.search = s.search;
  if (s.current_workspace) {
    const api::Workspace* w = find_workspace(s, *s.current_workspace);
    out.current_workspace =
        workspace_item(*s.current_workspace, w ? workspace_label(*w) : *s.current_workspace);
  }
  workspace_switcher(s, out);
  out.workspace_query = s.workspace_query;
  out.notice = s.notice;
  out.warning = s.warning;
  if (s.credential_dialog) out.credential_dialog = credential_dialog(s, *s.credential_dialog);
  out.connecting_as = s.connecting_as;
  out.update_notice = s.update_notice;
  out.panel_open = s.panel_open;
  out.prefs_open = s.prefs_open;
  out.user = s.user;
  out.initials = user_initials(s.user.name, s.user.email);
  switch (s.preferences.theme) {
    case tarnhollow::Theme::Dark:
      out.dark = true;
      break;
    case tarnhollow::Theme::Light:
      out.dark = false;
      break;
    case tarnhollow::Theme::System:
      out.dark = s.dark;
      break;
  }
  out.preferences = s.preferences;
  out.language = s.language;
  out.version = kVersion;
  out.credentials_open = s.credentials_open;
  out.credentials_status = s.credentials_status;
  out.credentials = s.credentials;
  out.change_password_dialog = s.change_password_dialog;
  out.remove_credential_confirm = s.remove_credential_confirm;
  out.new_key_dialog = s.new_key_dialog;
}
}  // namespace

Snapshot build_snapshot(const CatalogState& s, SnapshotCache& cache) {
  Snapshot out;
  out.sections = catalog_sections(s, cache);
  out.empty = out.sections.empty();
  other_fields(s, out);
  return out;
}

const Snapshot& SnapshotCache::update(const CatalogState& state) {
  Snapshot next;
  SnapshotBuilder::update_sections(state, *this, next);
  next.empty = next.sections.empty();
  other_fields(state, next);
  shown_->snapshot = std::move(next);
  shown_->valid = true;
  return shown_->snapshot;
}

}  // namespace tarnhollow::catalog
