// Decoding throughput of our bitmap codecs and bulk decompression against FreeRDP's decoders
// on the same encoded streams (encoded by FreeRDP), per content type, and the frame copy
// against memcpy of the same bytes. Both sides decode into the pixel layout a 24-bit X window
// shows (blue, green, red, unused), as each client does. Each benchmark runs several times
// with the two sides' runs in a random order (a busy machine slows both alike), and the table
// at the end gives min/median/max of the ratios (ours / FreeRDP) of runs paired in that order.
// Both sides decode every stream once before timing (FreeRDP builds tables on its first
// planar decode), the outputs are compared first, and a row whose streams went out
// uncompressed says so instead of giving a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rdp/codec/interleaved.hpp"
#include "rdp/codec/mppc.hpp"
#include "rdp/codec/planar.hpp"
#include "rdp/image.hpp"
#include "rdp/tests/freerdp_codecs.hpp"
#include "rdp/tests/sample_images.hpp"

namespace rdp = tarnhollow::rdp;
namespace codec = tarnhollow::rdp::codec;
namespace t = tarnhollow::rdp::testing;

namespace {

constexpr uint32_t kTile = 64;
constexpr uint32_t kTilesX = 8, kTilesY = 6;  // a 512 × 384 screen area in 48 tiles
constexpr uint32_t kScreenW = kTile * kTilesX, kScreenH = kTile * kTilesY;

struct Tile {
  std::vector<uint8_t> stream;
  uint16_t x, y;
};

// Per table row: why its ratio is not a codec comparison, or that the outputs differ.
std::map<std::string, std::string>& row_notes() {
  static std::map<std::string, std::string> notes;
  return notes;
}

std::vector<uint8_t> tile_of(const std::vector<uint8_t>& screen, uint32_t tx, uint32_t ty) {
  std::vector<uint8_t> out(kTile * kTile * 4);
  for (uint32_t y = 0; y < kTile; ++y)
    std::memcpy(&out[y * kTile * 4], &screen[((ty * kTile + y) * kScreenW + tx * kTile) * 4],
                kTile * 4);
  return out;
}

std::vector<Tile> interleaved_tiles(t::Content c, uint32_t bpp) {
  auto screen = t::make_image(c, kScreenW, kScreenH, 99);
  std::vector<Tile> tiles;
  for (uint32_t ty = 0; ty < kTilesY; ++ty)
    for (uint32_t tx = 0; tx < kTilesX; ++tx) {
      auto native = t::to_native(tile_of(screen, tx, ty), bpp);
      tiles.push_back({t::freerdp_interleaved_compress(native, kTile, kTile, bpp),
                       static_cast<uint16_t>(tx * kTile), static_cast<uint16_t>(ty * kTile)});
    }
  return tiles;
}

std::vector<Tile> planar_tiles(t::Content c) {
  auto screen = t::make_image(c, kScreenW, kScreenH, 99);
  std::vector<Tile> tiles;
  for (uint32_t ty = 0; ty < kTilesY; ++ty)
    for (uint32_t tx = 0; tx < kTilesX; ++tx) {
      auto rgba = tile_of(screen, tx, ty);
      auto s = t::freerdp_planar_compress(rgba, kTile, kTile,
                                          PLANAR_FORMAT_HEADER_RLE | PLANAR_FORMAT_HEADER_NA);
      if (s.empty()) s = t::freerdp_planar_compress(rgba, kTile, kTile, PLANAR_FORMAT_HEADER_NA);
      tiles.push_back({s, static_cast<uint16_t>(tx * kTile), static_cast<uint16_t>(ty * kTile)});
    }
  return tiles;
}

// One pass over the tiles with each decoder; false when a decode failed.
bool interleaved_pass_ours(const std::vector<Tile>& tiles, uint32_t bpp,
                           codec::InterleavedDecoder& dec, rdp::DecodedImage& img) {
  static const auto pal = codec::default_palette();
  bool ok = true;
  for (const auto& tile : tiles) {
    auto target = rdp::bitmap_target(img,
                                     {tile.x, tile.y, static_cast<uint16_t>(tile.x + kTile - 1),
                                      static_cast<uint16_t>(tile.y + kTile - 1)},
                                     kTile, kTile);
    ok &= static_cast<bool>(dec.decode(tile.stream, kTile, kTile, bpp, pal, target));
  }
  return ok;
}

bool interleaved_pass_freerdp(const std::vector<Tile>& tiles, uint32_t bpp,
                              BITMAP_INTERLEAVED_CONTEXT* ctx, std::vector<uint8_t>& img) {
  gdiPalette pal{};
  pal.format = PIXEL_FORMAT_RGBA32;
  bool ok = true;
  for (const auto& tile : tiles)
    ok &= interleaved_decompress(ctx, tile.stream.data(), tile.stream.size(), kTile, kTile, bpp,
                                 img.data(), PIXEL_FORMAT_BGRX32, kScreenW * 4, tile.x, tile.y,
                                 kTile, kTile, &pal) != 0;
  return ok;
}

bool planar_pass_ours(const std::vector<Tile>& tiles, codec::PlanarDecoder& dec,
                      rdp::DecodedImage& img) {
  bool ok = true;
  for (const auto& tile : tiles) {
    auto target = rdp::bitmap_target(img,
                                     {tile.x, tile.y, static_cast<uint16_t>(tile.x + kTile - 1),
                                      static_cast<uint16_t>(tile.y + kTile - 1)},
                                     kTile, kTile);
    ok &= static_cast<bool>(dec.decode(tile.stream, kTile, kTile, target));
  }
  return ok;
}

bool planar_pass_freerdp(const std::vector<Tile>& tiles, BITMAP_PLANAR_CONTEXT* ctx,
                         std::vector<uint8_t>& img) {
  bool ok = true;
  for (const auto& tile : tiles) {
    // Its raw-plane path refuses destination offsets, so each tile gets its own origin.
    uint8_t* dst = img.data() + (size_t{tile.y} * kScreenW + tile.x) * 4;
    ok &= planar_decompress(ctx, tile.stream.data(), tile.stream.size(), kTile, kTile, dst,
                            PIXEL_FORMAT_BGRX32, kScreenW * 4, 0, 0, kTile, kTile, TRUE) != 0;
  }
  return ok;
}

// Whether two screens show the same colours (the fourth byte is each decoder's own). At 15
// and 16 bits per pixel the two sides widen the 5 and 6-bit channels to 8 bits differently
// (FreeRDP's green lands a few levels off ours), so there a channel may differ by less than
// one 5-bit step; a wrong run or colour is far off.
bool same_colours(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t bpp) {
  if (a.size() != b.size()) return false;
  const int slack = bpp == 15 || bpp == 16 ? 7 : 0;
  for (size_t i = 0; i < a.size(); i += 4)
    for (size_t k = 0; k < 3; ++k)
      if (std::abs(int{a[i + k]} - int{b[i + k]}) > slack) return false;
  return true;
}

// Decodes each row's streams with both sides once, outside any timing, and notes rows whose
// outputs differ or whose streams are not compressed.
void check_interleaved(const std::string& row, t::Content c, uint32_t bpp) {
  auto tiles = interleaved_tiles(c, bpp);
  auto ours = rdp::new_decoded_image(rdp::PixelFormat::Xrgb32, kScreenW, kScreenH);
  codec::InterleavedDecoder dec;
  std::vector<uint8_t> theirs(kScreenW * kScreenH * 4);
  BITMAP_INTERLEAVED_CONTEXT* ctx = bitmap_interleaved_context_new(FALSE);
  const bool ok = interleaved_pass_ours(tiles, bpp, dec, ours) &&
                  interleaved_pass_freerdp(tiles, bpp, ctx, theirs);
  bitmap_interleaved_context_free(ctx);
  if (!ok || !same_colours(ours.data, theirs, bpp)) row_notes()[row] = "OUTPUTS DIFFER";
}

void check_planar(const std::string& row, t::Content c) {
  auto tiles = planar_tiles(c);
  auto ours = rdp::new_decoded_image(rdp::PixelFormat::Xrgb32, kScreenW, kScreenH);
  codec::PlanarDecoder dec;
  std::vector<uint8_t> theirs(kScreenW * kScreenH * 4);
  BITMAP_PLANAR_CONTEXT* ctx = freerdp_bitmap_planar_context_new(0, kTile, kTile);
  const bool ok = planar_pass_ours(tiles, dec, ours) && planar_pass_freerdp(tiles, ctx, theirs);
  freerdp_bitmap_planar_context_free(ctx);
  size_t raw = 0;
  for (const auto& tile : tiles) raw += (tile.stream[0] & PLANAR_FORMAT_HEADER_RLE) == 0;
  if (!ok || !same_colours(ours.data, theirs, 32))
    row_notes()[row] = "OUTPUTS DIFFER";
  else if (raw == tiles.size())
    row_notes()[row] = "sent uncompressed (raw planes)";
  else if (raw > 0)
    row_notes()[row] = std::to_string(raw) + " of " + std::to_string(tiles.size()) + " tiles raw";
}

void interleaved_ours(benchmark::State& state, t::Content c, uint32_t bpp) {
  auto tiles = interleaved_tiles(c, bpp);
  auto img = rdp::new_decoded_image(rdp::PixelFormat::Xrgb32, kScreenW, kScreenH);
  codec::InterleavedDecoder dec;
  if (!interleaved_pass_ours(tiles, bpp, dec, img)) state.SkipWithError("decode");
  for (auto _ : state) {
    if (!interleaved_pass_ours(tiles, bpp, dec, img)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(img.data.data());
  }
  state.SetItemsProcessed(state.iterations() * kScreenW * kScreenH);
}

void interleaved_freerdp(benchmark::State& state, t::Content c, uint32_t bpp) {
  auto tiles = interleaved_tiles(c, bpp);
  std::vector<uint8_t> img(kScreenW * kScreenH * 4);
  BITMAP_INTERLEAVED_CONTEXT* ctx = bitmap_interleaved_context_new(FALSE);
  if (!interleaved_pass_freerdp(tiles, bpp, ctx, img)) state.SkipWithError("decode");
  for (auto _ : state) {
    if (!interleaved_pass_freerdp(tiles, bpp, ctx, img)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(img.data());
  }
  bitmap_interleaved_context_free(ctx);
  state.SetItemsProcessed(state.iterations() * kScreenW * kScreenH);
}

void planar_ours(benchmark::State& state, t::Content c) {
  auto tiles = planar_tiles(c);
  auto img = rdp::new_decoded_image(rdp::PixelFormat::Xrgb32, kScreenW, kScreenH);
  codec::PlanarDecoder dec;
  if (!planar_pass_ours(tiles, dec, img)) state.SkipWithError("decode");
  for (auto _ : state) {
    if (!planar_pass_ours(tiles, dec, img)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(img.data.data());
  }
  state.SetItemsProcessed(state.iterations() * kScreenW * kScreenH);
}

void planar_freerdp(benchmark::State& state, t::Content c) {
  auto tiles = planar_tiles(c);
  std::vector<uint8_t> img(kScreenW * kScreenH * 4);
  BITMAP_PLANAR_CONTEXT* ctx = freerdp_bitmap_planar_context_new(0, kTile, kTile);
  if (!planar_pass_freerdp(tiles, ctx, img)) state.SkipWithError("decode");
  for (auto _ : state) {
    if (!planar_pass_freerdp(tiles, ctx, img)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(img.data());
  }
  freerdp_bitmap_planar_context_free(ctx);
  state.SetItemsProcessed(state.iterations() * kScreenW * kScreenH);
}

// A session's worth of bulk-compressed packets: uncompressed 24-bit bitmap rows of the
// content, 12 KB each, through one 64K compressor.
struct MppcStream {
  std::vector<t::MppcPacket> packets;
  std::vector<std::vector<uint8_t>> plain;  // what each packet carries
  size_t bytes = 0;
};

MppcStream mppc_stream(t::Content c) {
  auto screen = t::make_image(c, kScreenW, kScreenH, 7);
  std::vector<uint8_t> bgr;
  for (size_t i = 0; i < screen.size(); i += 4)
    bgr.insert(bgr.end(), {screen[i + 2], screen[i + 1], screen[i]});
  t::FreeRdpMppcCompressor enc(true);
  MppcStream s;
  for (size_t off = 0; off < bgr.size(); off += 12288) {
    std::vector<uint8_t> p(bgr.begin() + off,
                           bgr.begin() + std::min(bgr.size(), off + size_t{12288}));
    s.bytes += p.size();
    s.packets.push_back(enc.compress(p));
    s.plain.push_back(std::move(p));
  }
  // Replaying from the start must begin from an empty history.
  s.packets.front().flags |= codec::bulk::kFlushed | codec::bulk::kAtFront;
  return s;
}

// Decompresses the stream with both sides once and compares with what went in; notes a
// stream that the compressor sent uncompressed (its ratio would compare two copies).
void check_mppc(const std::string& row, t::Content c) {
  auto s = mppc_stream(c);
  codec::MppcDecompressor dec;
  MPPC_CONTEXT* ctx = mppc_context_new(1, FALSE);
  bool same = true;
  size_t plain = 0;
  for (size_t i = 0; i < s.packets.size(); ++i) {
    auto& p = s.packets[i];
    plain += (p.flags & codec::bulk::kCompressed) == 0;
    auto ours = dec.decompress(p.bytes, p.flags);
    BYTE* out = nullptr;
    UINT32 size = 0;
    const bool theirs =
        mppc_decompress(ctx, p.bytes.data(), p.bytes.size(), &out, &size, p.flags) >= 0;
    const auto& want = s.plain[i];
    same &= ours && theirs && ours->size() == want.size() && size == want.size() &&
            std::memcmp(ours->data(), want.data(), want.size()) == 0 &&
            std::memcmp(out, want.data(), want.size()) == 0;
  }
  mppc_context_free(ctx);
  if (!same)
    row_notes()[row] = "OUTPUTS DIFFER";
  else if (plain == s.packets.size())
    row_notes()[row] = "sent uncompressed";
  else if (plain > 0)
    row_notes()[row] =
        std::to_string(plain) + " of " + std::to_string(s.packets.size()) + " packets uncompressed";
}

void mppc_ours(benchmark::State& state, t::Content c) {
  auto s = mppc_stream(c);
  codec::MppcDecompressor dec;
  for (const auto& p : s.packets)
    if (!dec.decompress(p.bytes, p.flags)) state.SkipWithError("decompress");
  for (auto _ : state) {
    for (const auto& p : s.packets) {
      auto out = dec.decompress(p.bytes, p.flags);
      if (!out) state.SkipWithError("decompress");
      benchmark::DoNotOptimize(out->data());
    }
  }
  state.SetBytesProcessed(state.iterations() * s.bytes);
}

void mppc_freerdp(benchmark::State& state, t::Content c) {
  auto s = mppc_stream(c);
  MPPC_CONTEXT* ctx = mppc_context_new(1, FALSE);
  for (auto& p : s.packets) {
    BYTE* out = nullptr;
    UINT32 size = 0;
    if (mppc_decompress(ctx, p.bytes.data(), p.bytes.size(), &out, &size, p.flags) < 0)
      state.SkipWithError("decompress");
  }
  for (auto _ : state) {
    for (auto& p : s.packets) {
      BYTE* out = nullptr;
      UINT32 size = 0;
      if (mppc_decompress(ctx, p.bytes.data(), p.bytes.size(), &out, &size, p.flags) < 0)
        state.SkipWithError("decompress");
      benchmark::DoNotOptimize(out);
    }
  }
  mppc_context_free(ctx);
  state.SetBytesProcessed(state.iterations() * s.bytes);
}

// The frame copy of a w × h rectangle of a 1920 × 1080 image (the whole frame, or a dirty
// region that stays in the caches) against memcpy of the same rows: from an image in the
// window's layout (the picture moving between the window's buffer and the frame's own), and
// converted from red, green, blue, alpha.
void frame_copy(benchmark::State& state, rdp::PixelFormat format, uint16_t w, uint16_t h) {
  auto img = rdp::new_decoded_image(format, 1920, 1080);
  img.data = t::make_image(t::Content::Photo, 1920, 1080, 3);
  std::vector<uint32_t> frame(1920 * 1080);
  for (auto _ : state) {
    rdp::copy_rect_into_frame(
        img, {0, 0, static_cast<uint16_t>(w - 1), static_cast<uint16_t>(h - 1)}, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * size_t{w} * h * 4);
}

void frame_memcpy(benchmark::State& state, uint16_t w, uint16_t h) {
  auto px = t::make_image(t::Content::Photo, 1920, 1080, 3);
  std::vector<uint32_t> frame(1920 * 1080);
  for (auto _ : state) {
    for (size_t y = 0; y < h; ++y)
      std::memcpy(frame.data() + y * 1920, px.data() + y * 1920 * 4, size_t{w} * 4);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * size_t{w} * h * 4);
}

// Keeps each run's rate, by repetition, so that the ratios of paired runs can be printed after
// the console output; the console shows the aggregates only.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<int64_t, double>> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        shown.push_back(r);
        continue;
      }
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      rates[r.run_name.str()][r.repetition_index] = it->second.value;
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

// min/median/max of the ratios of the two sides' runs of the same index.
struct Spread {
  double min = 0, median = 0, max = 0, ours = 0, theirs = 0;
};
bool spread(const std::map<int64_t, double>& ours, const std::map<int64_t, double>& theirs,
            Spread& out) {
  std::vector<double> ratios, a, b;
  for (const auto& [i, v] : ours) {
    auto it = theirs.find(i);
    if (it == theirs.end() || it->second <= 0) continue;
    ratios.push_back(v / it->second);
    a.push_back(v);
    b.push_back(it->second);
  }
  if (ratios.empty()) return false;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  out.min = *std::min_element(ratios.begin(), ratios.end());
  out.max = *std::max_element(ratios.begin(), ratios.end());
  out.median = median(ratios);
  out.ours = median(a);
  out.theirs = median(b);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> rows;
  for (t::Content c : t::kAllContents) {
    const std::string cn = t::content_name(c);
    for (uint32_t bpp : {15u, 16u, 24u}) {
      const std::string key = "interleaved" + std::to_string(bpp) + "/" + cn;
      benchmark::RegisterBenchmark((key + "/ours").c_str(), interleaved_ours, c, bpp);
      benchmark::RegisterBenchmark((key + "/freerdp").c_str(), interleaved_freerdp, c, bpp);
      rows.push_back(key);
      check_interleaved(key, c, bpp);
    }
    benchmark::RegisterBenchmark(("planar/" + cn + "/ours").c_str(), planar_ours, c);
    benchmark::RegisterBenchmark(("planar/" + cn + "/freerdp").c_str(), planar_freerdp, c);
    rows.push_back("planar/" + cn);
    check_planar("planar/" + cn, c);
    benchmark::RegisterBenchmark(("mppc64k/" + cn + "/ours").c_str(), mppc_ours, c);
    benchmark::RegisterBenchmark(("mppc64k/" + cn + "/freerdp").c_str(), mppc_freerdp, c);
    rows.push_back("mppc64k/" + cn);
    check_mppc("mppc64k/" + cn, c);
  }
  // Here the baseline is memcpy, not FreeRDP.
  for (auto [w, h] : {std::pair<uint16_t, uint16_t>{1920, 1080}, {256, 256}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    for (auto [name, format] :
         {std::pair<const char*, rdp::PixelFormat>{"frame_copy_", rdp::PixelFormat::Xrgb32},
          {"frame_from_rgba_", rdp::PixelFormat::Rgba32}}) {
      const std::string key = name + size;
      benchmark::RegisterBenchmark((key + "/ours").c_str(), frame_copy, format, w, h);
      benchmark::RegisterBenchmark((key + "/freerdp").c_str(), frame_memcpy, w, h);
      rows.push_back(key);
    }
  }

  // Unless told otherwise: seven runs of each, in a random order.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=7",
              mix = "--benchmark_enable_random_interleaving=true";
  bool told = false;
  for (int i = 1; i < argc; ++i) told |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!told) {
    args.push_back(reps.data());
    args.push_back(mix.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-28s %14s %14s %22s\n", "codec/content", "ours", "baseline",
              "ratio min/median/max");
  for (const auto& row : rows) {
    auto a = reporter.rates.find(row + "/ours");
    auto b = reporter.rates.find(row + "/freerdp");
    Spread sp;
    if (a == reporter.rates.end() || b == reporter.rates.end() || !spread(a->second, b->second, sp))
      continue;
    const bool bytes = row.rfind("mppc", 0) == 0 || row.rfind("frame", 0) == 0;
    const char* unit = bytes ? "MB/s" : "MP/s";
    std::printf("%-28s %9.1f %s %9.1f %s ", row.c_str(), sp.ours * 1e-6, unit, sp.theirs * 1e-6,
                unit);
    auto note = row_notes().find(row);
    const bool no_ratio =
        note != row_notes().end() &&
        (note->second == "OUTPUTS DIFFER" || note->second.rfind("sent uncompressed", 0) == 0);
    if (no_ratio) {
      std::printf("%22s  %s\n", "-", note->second.c_str());
      continue;
    }
    std::printf("   %5.2f/%5.2f/%5.2fx", sp.min, sp.median, sp.max);
    if (note != row_notes().end()) std::printf("  (%s)", note->second.c_str());
    std::printf("\n");
  }
  std::printf("(rates: medians of the runs; frame copy baseline: memcpy of the same bytes)\n");
  benchmark::Shutdown();
  return 0;
}
