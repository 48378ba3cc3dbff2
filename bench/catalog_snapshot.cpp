// One state-machine step plus the complete snapshot, on a catalog of 5,000 accesses in 40
// categories with a search, against one 60 Hz frame (16.7 ms). Goal: at most 2 ms per message,
// a ratio of 0.12 or less to the frame.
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
constexpr int kAccesses = 5000;
constexpr int kCategories = 40;

cat::CatalogState big_catalog() {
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
  for (int i = 0; i < kAccesses; ++i) {
    api::Access a;
    a.id = "acc" + std::to_string(i);
    a.name = std::string(kWords[(i * 7) % 10]) + " " + kWords[i % 10] + " " +
             std::to_string(i * 7919 % 10007);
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

// Alternating queries so that every step changes the state and the sections.
void step(cat::CatalogState& s, int i, cat::Snapshot& out) {
  cat::reduce(s, cat::msg::SearchChanged{i % 2 ? "acao 1" : "ação 2"});
  out = cat::build_snapshot(s);
}

void BM_TransitionAndSnapshot(benchmark::State& state) {
  cat::CatalogState s = big_catalog();
  cat::Snapshot snap;
  for (int i = 0; i < 20; ++i) step(s, i, snap);  // warm-up
  // Both spellings fold to the same query: the accented and the plain search find the same.
  cat::Snapshot a, b;
  cat::reduce(s, cat::msg::SearchChanged{"AÇÃO"});
  a = cat::build_snapshot(s);
  cat::reduce(s, cat::msg::SearchChanged{"acao"});
  b = cat::build_snapshot(s);
  if (a.sections != b.sections || a.sections.empty()) {
    state.SkipWithError("the folded searches differ");
    return;
  }
  int i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    step(s, i++, snap);
    benchmark::DoNotOptimize(snap);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double per_message = seconds / static_cast<double>(state.iterations());
  state.counters["ms_per_message"] = per_message * 1e3;
  state.counters["frame_ratio"] = per_message / kFrameSeconds;
  size_t shown = 0;
  for (const auto& section : snap.sections) shown += section.items.size();
  state.counters["items_shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_TransitionAndSnapshot)->Unit(benchmark::kMillisecond);

// The heaviest picture: no search, every access shown (favourites twice), one favourite
// flipped per step.
void BM_FavoriteWithEverythingShown(benchmark::State& state) {
  cat::CatalogState s = big_catalog();
  cat::Snapshot snap;
  int i = 0;
  auto flip = [&] {
    cat::reduce(s, cat::msg::ToggleFavorite{"acc" + std::to_string(i++ % kAccesses)});
    snap = cat::build_snapshot(s);
  };
  for (int w = 0; w < 20; ++w) flip();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    flip();
    benchmark::DoNotOptimize(snap);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double per_message = seconds / static_cast<double>(state.iterations());
  state.counters["ms_per_message"] = per_message * 1e3;
  state.counters["frame_ratio"] = per_message / kFrameSeconds;
}
BENCHMARK(BM_FavoriteWithEverythingShown)->Unit(benchmark::kMillisecond);

}  // namespace
