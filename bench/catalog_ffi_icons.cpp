// One vector icon of the service made into the 128 x 128 PNG the window shows, as an icon worker
// does it: one worker alone, and four side by side (the icon workers of a catalog). Goal: at
// most 500 us per icon for one worker, so that the 2,500 drawings of a catalog of 5,000
// accesses (half of them SVG) take at most 1.25 s of one core, an eighth of the 10 s in which
// the window must show every icon; and no slower per icon with four. The window decodes each
// PNG as well: png_bytes is the size of one (a few kilobytes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "catalog-ffi/runtime/icon.hpp"

namespace cat = tarnhollow::catalog;

namespace {

// The shape of the catalog benchmark's icons (bench/app-smoke), in a colour of its own.
cat::Icon service_svg(int n) {
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", (n * 37) % 256, (n * 91) % 256,
                (n * 53) % 256);
  const std::string svg =
      std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48">)") +
      R"(<rect x="4" y="4" width="40" height="40" rx="8" fill=")" + colour + R"("/>)" +
      R"(<circle cx="24" cy="24" r="10" fill="#fff"/></svg>)";
  return cat::Icon{std::vector<uint8_t>(svg.begin(), svg.end()), "image/svg+xml"};
}

void BM_RasteriseServiceIcon(benchmark::State& state) {
  int n = static_cast<int>(state.thread_index()) * 1000;
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = cat::runtime::rasterize_icon(service_svg(n++));
    if (!png) {
      state.SkipWithError("icon not drawn");
      return;
    }
    bytes = png->data.size();
  }
  state.counters["png_bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_RasteriseServiceIcon)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1);
BENCHMARK(BM_RasteriseServiceIcon)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(4);

}  // namespace
