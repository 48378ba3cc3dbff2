// What the renderer draws, on the renderer's side of the exchange: a catalog icon of the
// service, the window identity's icon, the pages of a print job. Every SVG of outside origin is
// checked by the icon limits right where it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "render/protocol.hpp"

namespace tarnhollow::render {

inline constexpr int kCatalogIconSize = 128;

struct Drawing {
  ReplyStatus status = ReplyStatus::NotDrawn;
  std::vector<uint8_t> bytes;  // the image, or the reason of a refusal
};

// An SVG of the service as a 128 x 128 PNG: the drawing centred with its proportions kept.
// NotDrawn when it does not read or has no usable size; Refused (with the reason) when the
// icon limits refuse it.
Drawing draw_catalog_icon(std::span<const uint8_t> svg);

// The window identity's icon of `size` pixels: the access's image (PNG or SVG; empty for none)
// on the product's tile with its badge, or the built-in icon for the kind when there is none or
// it does not decode. Premultiplied RGBA, or a PNG of straight RGBA.
Drawing draw_identity_icon(std::span<const uint8_t> image, bool is_app, int size,
                           IdentityFormat format);

// Loads what drawings load on first use (fonts and their configuration, the image loaders, the
// filters' threads), while files may still be opened.
void warm_up_icons();
void warm_up_pdf();

// One received print job, read from its bytes.
class PdfDocument {
 public:
  // Fails with the reader's text when the bytes are not a PDF document.
  static Result<PdfDocument> open(std::vector<uint8_t> bytes);
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  int page_count() const;
  // Page `index` on white, scaled to `width` x `height`, into `out` (32-bit RGB rows of
  // `stride` bytes). False when the page is missing or cairo fails.
  bool render_page(int index, int width, int height, int stride, uint8_t* out) const;

  struct Impl;

 private:
  explicit PdfDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnhollow::render
