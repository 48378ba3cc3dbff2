// The exchange between a program and its renderer (the program `tarnhollow-render`, started
// beside it): requests on the renderer's standard input, replies on its standard output, each a
// fixed header and its bytes. Both ends are built from the same sources and run on the same
// machine, so the numbers travel in the machine's own byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnhollow::render {

// The file name of the renderer, in the folder of the program or library that starts it.
inline constexpr char kProgramName[] = "tarnhollow-render";

// What a renderer is started for (its one argument): icons it draws one after the other, or
// the pages of one PDF document.
inline constexpr char kIconsMode[] = "icons";
inline constexpr char kPdfMode[] = "pdf";

// Written once the renderer has loaded its libraries and confined itself: the client's time
// limits count from then on.
inline constexpr uint8_t kReady = 'R';

enum class Request : uint32_t {
  // The bytes of an SVG icon of the service; the reply is a 128 x 128 PNG.
  CatalogIcon = 1,
  // IdentityHeader and the access's image (PNG or SVG, maybe none); the reply is the window
  // identity's icon as premultiplied RGBA or as PNG.
  IdentityIcon = 2,
  // The bytes of a PDF document; the reply is its page count (u32). Once per renderer.
  PdfDocument = 3,
  // PageHeader; the reply is the page's raster, `stride` x height bytes of 32-bit RGB.
  PdfPage = 4,
};

enum class ReplyStatus : uint32_t {
  Done = 0,
  // Not drawn: a document that does not read, or has no size; no text.
  NotDrawn = 1,
  // Refused by the limits on outside images or documents; the bytes are the reason (UTF-8).
  Refused = 2,
};

struct RequestHeader {
  uint32_t kind = 0;
  uint32_t size = 0;  // bytes after the header
};

struct ReplyHeader {
  uint32_t status = 0;  // ReplyStatus
  uint32_t size = 0;
};

enum class IdentityFormat : uint32_t { Rgba = 0, Png = 1 };

struct IdentityHeader {
  uint32_t size = 0;    // pixels on a side
  uint32_t is_app = 0;  // the built-in application icon instead of the desktop one
  uint32_t format = 0;  // IdentityFormat
};

struct PageHeader {
  uint32_t index = 0;  // from 0
  uint32_t width = 0, height = 0;
  uint32_t stride = 0;  // bytes per row, as cairo sizes them for 32-bit RGB
};

// The most a request may carry: a print job (its own limit is 128 MiB) and its header.
inline constexpr size_t kMaxRequest = (128u << 20) + 64;
// Reply limits the client holds a renderer to (it checks exact sizes where it knows them).
inline constexpr size_t kMaxIconReply = 4u << 20;
inline constexpr size_t kMaxTextReply = 4096;

}  // namespace tarnhollow::render
