// A print job's pages drawn as the print dialog draws them: any bytes that open as a PDF have
// their first pages rasterised for a small printable area, each in a process of its own with a
// time limit. Hostile documents (huge or degenerate pages, broken streams, slow content) end in
// a refusal or a picture, never a crash or a drawing left running. Input: area width and
// height (one byte each, in tens of pixels), then the job.
#include <chrono>
#include <cstdint>
#include <vector>

#include "session-rdp/printing/print_job.hpp"

namespace printing = tarnhollow::session_rdp::printing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t area_w = int32_t{data[0]} * 10;
  const int32_t area_h = int32_t{data[1]} * 10;
  auto job = printing::open_pdf_job(std::vector<uint8_t>(data + 2, data + size));
  if (!job) return 0;
  // Two pages at most: the point is what one page can do, not how many there are.
  const int pages = job->page_count() < 2 ? job->page_count() : 2;
  for (int i = 0; i < pages; ++i) {
    auto page = printing::render_job_page(*job, i, area_w, area_h, 72, std::chrono::seconds(2));
    if (page && !page->raster) __builtin_trap();  // a picture or a reason, never neither
  }
  return 0;
}
