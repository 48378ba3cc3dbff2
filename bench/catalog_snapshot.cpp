// One state-machine step plus the complete snapshot, as the executor makes it (the last snapshot
// brought up to date), on catalogs of 5,000 to 50,000 accesses in 40 categories, against one
// 60 Hz frame (16.7 ms). Goal: at most 4 ms per message at 50,000
// accesses, with a search and without, and a cost that grows with the catalog no faster than
// linearly: ns_per_access stays flat from 5,000 to 50,000.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "catalog-core/reduce.hpp"
#include "catalog-core/snapshot.hpp"

namespace cat = tarnhollow::catalog;
namespace api = tarnhollow::api;

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr double kGoalSeconds = 0.004;
constexpr int kCategories = 40;

cat::CatalogState big_catalog(int accesses) {
  static const char* const kWords[] = {"Servidor", "Ação",    "Produção",  "build", "Café",
                                       "Órbita",   "gateway", "Relatório", "vm",    "Åland"};
  cat::CatalogState s = cat::initial_state(tarnhollow::Language::En);
  s.status.value = cat::CatalogStatus::Ready{};
  s.user = {"Ana Maria Souza", "ana@example.com"};
  for (int w = 0; w < 12; ++w) {
    s.workspaces.push_back({"ws" + std::to_string(w), "Workspace " + std::to_string(w), true});
  }
  s.current_workspace = "ws0";
  s.recent_workspaces = {"ws0", "ws3", "ws7"};
  s.preferences.collapsed_sections = {"category:c7", "others"};
  for (int i = 0; i < accesses; ++i) {
    api::Access a;
    a.id = "acc" + std::to_string(i);
    a.name = std::string(kWords[(i * 7) % 10]) + " " + kWords[i % 10] + " " +
             std::to_string(i * 7919 % 100003);
    a.type = static_cast<api::AccessKind>(i % 3);
    a.online = i % 5 != 0;
    a.favorite = i % 37 == 0;
    if (i % 50 != 0) {
      int c = i % kCategories;
      a.category =
          api::CategoryRef{"c" + std::to_string(c), "Category " + std::to_string(c), (c * 13) % 17};
    }
    s.items.push_back(cat::CatalogItem{std::move(a), std::nullopt});
  }
  return s;
}

size_t shown(const cat::Snapshot& snap) {
  size_t n = 0;
  for (const auto& section : snap.sections) n += section.items.size();
  return n;
}

// Times `message` (one reducer step and its snapshot) and reports the figures: milliseconds
// per message, the ratios to a 60 Hz frame and to the goal, and the cost per access. The
// snapshot kept by the cache must be the one a fresh build gives, before and after.
template <class Message>
void measure(benchmark::State& state, cat::CatalogState& s, Message message) {
  cat::SnapshotCache cache;
  for (int i = 0; i < 20; ++i) message(i, cache);  // warm-up
  auto same_as_fresh = [&] {
    cat::SnapshotCache fresh;
    return cache.update(s) == cat::build_snapshot(s, fresh);
  };
  if (!same_as_fresh()) {
    state.SkipWithError("the kept snapshot differs from a fresh one");
    return;
  }
  int i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const cat::Snapshot& snap = message(i++, cache);
    benchmark::DoNotOptimize(&snap);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!same_as_fresh()) {
    state.SkipWithError("the kept snapshot drifted from a fresh one");
    return;
  }
  double per_message = seconds / static_cast<double>(state.iterations());
  state.counters["ms_per_message"] = per_message * 1e3;
  state.counters["frame_ratio"] = per_message / kFrameSeconds;
  state.counters["goal_ratio"] = per_message / kGoalSeconds;
  state.counters["ns_per_access"] = per_message * 1e9 / static_cast<double>(s.items.size());
  state.counters["items_shown"] = static_cast<double>(shown(cache.update(s)));
}

// Alternating queries so that every step changes the state and the sections.
void BM_SearchAndSnapshot(benchmark::State& state) {
  cat::CatalogState s = big_catalog(static_cast<int>(state.range(0)));
  // Both spellings fold to the same query: the accented and the plain search find the same.
  cat::reduce(s, cat::msg::SearchChanged{"AÇÃO"});
  cat::Snapshot a = cat::build_snapshot(s);
  cat::reduce(s, cat::msg::SearchChanged{"acao"});
  cat::Snapshot b = cat::build_snapshot(s);
  if (a.sections != b.sections || a.sections.empty()) {
    state.SkipWithError("the folded searches differ");
    return;
  }
  measure(state, s, [&](int i, cat::SnapshotCache& cache) -> const cat::Snapshot& {
    cat::reduce(s, cat::msg::SearchChanged{i % 2 ? "acao 1" : "ação 2"});
    return cache.update(s);
  });
}
BENCHMARK(BM_SearchAndSnapshot)->Arg(5000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The heaviest picture: no search, every access shown (favourites twice), one favourite
// flipped per step.
void BM_FavoriteWithEverythingShown(benchmark::State& state) {
  const int accesses = static_cast<int>(state.range(0));
  cat::CatalogState s = big_catalog(accesses);
  // The kept derivation must give what a fresh one gives.
  cat::reduce(s, cat::msg::ToggleFavorite{"acc1"});
  cat::Snapshot warm = cat::build_snapshot(s);
  cat::SnapshotCache fresh;
  if (warm != cat::build_snapshot(s, fresh) || shown(warm) < static_cast<size_t>(accesses)) {
    state.SkipWithError("the kept derivation differs from a fresh one");
    return;
  }
  measure(state, s, [&](int i, cat::SnapshotCache& cache) -> const cat::Snapshot& {
    cat::reduce(s, cat::msg::ToggleFavorite{"acc" + std::to_string(i % accesses)});
    return cache.update(s);
  });
}
BENCHMARK(BM_FavoriteWithEverythingShown)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
