// Printing of the jobs that the remote desktop sends to the redirected printer. The job bytes
// are a PDF document; the person picks a local printer in the print dialog and every page is
// rasterised off the window thread, fitted to the printable area and centred.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/result.hpp"

typedef struct _cairo_surface cairo_surface_t;

namespace tarnhollow::session_rdp::printing {

inline constexpr std::string_view PRINT_LOG_TARGET = "tarnhollow_session_rdp::print";

// The most pages a job may have; a longer one is refused before the dialog.
inline constexpr int MAX_PAGES = 1000;

// The received document, opened and checked. Nothing of it is kept between jobs.
class PdfJob {
 public:
  PdfJob(PdfJob&&) noexcept;
  PdfJob& operator=(PdfJob&&) noexcept;
  ~PdfJob();

  int page_count() const;
  // The process that rasterises the pages, once the first was asked for; -1 before and after.
  pid_t renderer_pid() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit PdfJob(std::unique_ptr<Impl> impl);
  friend Result<PdfJob> open_pdf_job(std::vector<uint8_t> bytes);
  std::unique_ptr<Impl> impl_;
};

// Opens the job bytes as a PDF document; anything else (an empty job included) fails with
// "o trabalho não é um PDF válido". Runs before any dialog is shown.
Result<PdfJob> open_pdf_job(std::vector<uint8_t> bytes);

// How one page lands on the device: fitted by the smaller ratio into the printable area (device
// pixels), centred, and rasterised at no more than 300 dots per inch.
struct PagePlan {
  int32_t dest_width = 0, dest_height = 0;  // device pixels
  int32_t x = 0, y = 0;                     // device pixels, from the printable area's corner
  uint32_t render_width = 1, render_height = 1;
};
// Fails with "página grande demais" when the page's raster would exceed 4 GiB, and with
// "página degenerada (...)" for a page without a usable size or one that fits to less than a
// device pixel on a side.
Result<PagePlan> plan_page(double page_width, double page_height, int32_t area_width,
                           int32_t area_height, double dpi);

// One page rasterised for the printable area: where it lands and its picture.
struct RenderedPage {
  PagePlan plan;
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> raster{nullptr, nullptr};
};
// Rasterises page `index` (from 0) of `job` for a printable area of `area_width` x
// `area_height` device pixels at `dpi`, in the job's renderer process (started with the first
// page, confined, handed the document), which is ended when a page takes longer than `limit`
// ("a página N não foi renderizada a tempo").
Result<RenderedPage> render_job_page(const PdfJob& job, int index, int32_t area_width,
                                     int32_t area_height, double dpi,
                                     std::chrono::milliseconds limit);

struct PrintOptions {
  // How long one page may take to rasterise before the job is given up; its rendering is ended
  // with it.
  std::chrono::milliseconds page_render_limit{std::chrono::seconds(30)};
  // Writes the pages to this PDF file instead of showing the dialog (used by the tests).
  std::string export_pdf;
  // Asked while the dialog is up and pages are drawn: true when the window is being closed,
  // which takes the dialog away and ends the job unprinted.
  std::function<bool()> closing;
};

struct PrintReport {
  bool printed = false;  // false when the person cancelled or the window was closed
  int pages = 0;
  bool closed = false;  // the window was closed while the job was shown or printed
};

// Prints one received job: checks the window id and the document, shows the print dialog
// transient for the X11 window `parent`, rasterises and sends the pages. Needs an initialised
// GTK on the calling thread. A failure is logged as one WARN line "impressão: ..." and
// returned; a cancelled dialog is neither.
Result<PrintReport> print_pdf_job(unsigned long parent, std::vector<uint8_t> bytes,
                                  const PrintOptions& options = {});

}  // namespace tarnhollow::session_rdp::printing
