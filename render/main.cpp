// tarnhollow-render: draws what comes from outside (the service's icons, the window identity's
// icon, the pages of received print jobs) for the program that started it, in a process that
// can be ended at any moment and that holds nothing else. It loads its libraries, confines
// itself (render/sandbox.hpp), says it is ready, then answers requests on its standard input
// one after the other until that input ends (render/protocol.hpp).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "render/draw.hpp"
#include "render/protocol.hpp"
#include "render/sandbox.hpp"

// Under the sanitizers: no leak check at the end (it traces the process from a child of its
// own, which the filter forbids) and no symbolizer program for a report.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:symbolize=0";
}
extern "C" const char* __ubsan_default_options() {
  return "symbolize=0";
}

namespace {

namespace render = tarnhollow::render;

bool read_all(int fd, void* to, size_t size) {
  auto* p = static_cast<uint8_t*>(to);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* from, size_t size) {
  const auto* p = static_cast<const uint8_t*>(from);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool reply(render::ReplyStatus status, const void* data, size_t size) {
  const render::ReplyHeader header{static_cast<uint32_t>(status), static_cast<uint32_t>(size)};
  // A small answer goes in one write with its header: the client wakes once for it.
  if (size <= 256 * 1024) {
    std::vector<uint8_t> whole(sizeof header + size);
    std::memcpy(whole.data(), &header, sizeof header);
    if (size > 0) std::memcpy(whole.data() + sizeof header, data, size);
    return write_all(1, whole.data(), whole.size());
  }
  return write_all(1, &header, sizeof header) && write_all(1, data, size);
}

bool reply(const render::Drawing& d) {
  return reply(d.status, d.bytes.data(), d.bytes.size());
}

bool reply_text(render::ReplyStatus status, std::string_view text) {
  return reply(status, text.data(), std::min(text.size(), render::kMaxTextReply));
}

template <typename T>
std::optional<T> take(std::vector<uint8_t>& body) {
  if (body.size() < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, body.data(), sizeof(T));
  body.erase(body.begin(), body.begin() + sizeof(T));
  return value;
}

// One request; false ends the renderer (a request it cannot take, or its client gone).
bool serve(render::Request kind, std::vector<uint8_t> body,
           std::optional<render::PdfDocument>& pdf) {
  switch (kind) {
    case render::Request::CatalogIcon:
      return reply(render::draw_catalog_icon(body));
    case render::Request::IdentityIcon: {
      auto header = take<render::IdentityHeader>(body);
      if (!header || header->size < 1 || header->size > 1024) return false;
      return reply(render::draw_identity_icon(body, header->is_app != 0,
                                              static_cast<int>(header->size),
                                              render::IdentityFormat(header->format)));
    }
    case render::Request::PdfDocument: {
      if (pdf) return false;
      auto doc = render::PdfDocument::open(std::move(body));
      if (!doc) return reply_text(render::ReplyStatus::Refused, doc.error().message());
      const uint32_t pages = static_cast<uint32_t>(std::max(doc->page_count(), 0));
      pdf.emplace(std::move(*doc));
      return reply(render::ReplyStatus::Done, &pages, sizeof pages);
    }
    case render::Request::PdfPage: {
      auto header = take<render::PageHeader>(body);
      if (!pdf || !header || header->width < 1 || header->height < 1 ||
          header->stride < header->width * 4 || header->stride > (1u << 30) ||
          uint64_t{header->stride} * header->height > 0xFFFFFFFFu)
        return false;
      std::vector<uint8_t> raster(size_t{header->stride} * header->height);
      if (!pdf->render_page(static_cast<int>(header->index), static_cast<int>(header->width),
                            static_cast<int>(header->height), static_cast<int>(header->stride),
                            raster.data()))
        return reply(render::ReplyStatus::NotDrawn, nullptr, 0);
      return reply(render::ReplyStatus::Done, raster.data(), raster.size());
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view mode = argv[1];
  if (mode != render::kIconsMode && mode != render::kPdfMode) return 2;
  // A client that went away ends the renderer at its next reply.
  ::signal(SIGPIPE, SIG_DFL);
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);

  if (mode == render::kIconsMode)
    render::warm_up_icons();
  else
    render::warm_up_pdf();
  // A document may set its text in fonts it does not carry: those of the system are read.
  if (!(mode == render::kIconsMode ? render::confine()
                                   : render::confine_reading(render::font_folders())))
    return 3;
  if (!write_all(1, &render::kReady, 1)) return 0;

  std::optional<render::PdfDocument> pdf;
  for (;;) {
    render::RequestHeader header;
    if (!read_all(0, &header, sizeof header)) break;
    if (header.size > render::kMaxRequest) break;
    std::vector<uint8_t> body(header.size);
    if (!read_all(0, body.data(), body.size())) break;
    if (!serve(render::Request(header.kind), std::move(body), pdf)) break;
  }
  // Nothing to flush, and no exit handler of a library to run.
  ::_exit(0);
}
