// Paints the whole desktop in one colour after every activation, in uncompressed 64x64 tiles,
// so that a client's first frame is complete and a new size after a reactivation is visible.
//   --paint RRGGBB   the colour (default 204060)
#include <freerdp/update.h>

#include <cstdio>

#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {
namespace {

// The option text becomes a number once, in start; each activation then fills one tile buffer with
// it and sends that buffer row by row from the top left. The desktop size is read from the
// settings every time, so a changed size is followed. Without start, rgb_ stays 0 and the tiles
// are black.
class Paint : public Feature {
 public:
  std::string_view name() const override { return "paint"; }
  void add_options(Options& o) override {
    o.value("--paint", "colour painted after each activation, RRGGBB (204060)", &colour_);
  }
  bool start(Record&, std::string& error) override {
    if (std::sscanf(colour_.c_str(), "%6x", &rgb_) != 1) {
      error = "--paint wants RRGGBB";
      return false;
    }
    return true;
  }
  void on_activated(Peer& p) override { paint(p); }

  static constexpr uint32_t kTile = 64;

  void paint(Peer& p) {
    const uint32_t w = p.settings->DesktopWidth, h = p.settings->DesktopHeight;
    std::vector<uint8_t> pixels(kTile * kTile * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
      // Bytes go blue, green, red: 204060 is stored as 60 40 20 FF.
      pixels[i] = uint8_t(rgb_);
      pixels[i + 1] = uint8_t(rgb_ >> 8);
      pixels[i + 2] = uint8_t(rgb_ >> 16);
      pixels[i + 3] = 0xFF;
    }
    auto* update = p.context->update;
    for (uint32_t y = 0; y < h; y += kTile)
      for (uint32_t x = 0; x < w; x += kTile) {
        BITMAP_DATA d{};
        d.destLeft = x;
        d.destTop = y;
        // Edge tiles are cut to fit: at width 1000 the last column starts at 960 and is 40 wide.
        d.width = std::min(kTile, w - x);
        d.height = std::min(kTile, h - y);
        // Right and bottom are inclusive, so that column ends at 999.
        d.destRight = x + d.width - 1;
        d.destBottom = y + d.height - 1;
        d.bitsPerPixel = 32;
        d.bitmapLength = d.width * d.height * 4;
        // Cut tiles use just the front of the shared buffer, which works because every pixel is
        // the same.
        d.bitmapDataStream = pixels.data();
        d.compressed = FALSE;
        BITMAP_UPDATE u{};
        u.count = u.number = 1;
        u.rectangles = &d;
        u.skipCompression = TRUE;
        update->BitmapUpdate(p.context, &u);
      }
    p.record->linef("painted %06x %ux%u", rgb_, w, h);
  }

 private:
  std::string colour_ = "204060";
  unsigned rgb_ = 0;
};

}  // namespace

std::unique_ptr<Feature> make_paint_feature() {
  return std::make_unique<Paint>();
}

}  // namespace tarnhollow::test_rdp_server
