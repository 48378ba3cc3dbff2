// A print job from the remote desktop: any bytes are opened as a PDF or refused without a
// crash, and any page and area sizes (zero, negative, huge, not a number) are planned or
// refused without undefined arithmetic. Input: page width and height (two floats), area
// width and height (two 16-bit numbers), then the job.
#include <cstdint>
#include <cstring>
#include <vector>

#include "session-rdp/printing/print_job.hpp"

namespace printing = tarnhollow::session_rdp::printing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  float page_w = 0, page_h = 0;
  std::memcpy(&page_w, data, 4);
  std::memcpy(&page_h, data + 4, 4);
  const int32_t area_w = int32_t{data[8]} << 8 | data[9];
  const int32_t area_h = int32_t{data[10]} << 8 | data[11];
  (void)printing::plan_page(page_w, page_h, area_w, area_h, 600);
  if (auto job = printing::open_pdf_job(std::vector<uint8_t>(data + 12, data + size)))
    (void)job->page_count();
  return 0;
}
