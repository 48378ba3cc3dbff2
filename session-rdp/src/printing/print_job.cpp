#include "session-rdp/src/printing/print_job.hpp"

#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tarnhollow::session::printing {

namespace {

constexpr const char* kNotPdf = "o trabalho não é um PDF válido";
constexpr const char* kNoWindow = "janela sem XID";
constexpr double kMaxRenderDpi = 300.0;

int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace

struct PdfJob::Impl {
  GBytes* bytes = nullptr;
  PopplerDocument* doc = nullptr;
  ~Impl() {
    if (doc) g_object_unref(doc);
    if (bytes) g_bytes_unref(bytes);
  }
};

PdfJob::PdfJob(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfJob::PdfJob(PdfJob&&) noexcept = default;
PdfJob& PdfJob::operator=(PdfJob&&) noexcept = default;
PdfJob::~PdfJob() = default;

int PdfJob::page_count() const {
  return poppler_document_get_n_pages(impl_->doc);
}

Result<PdfJob> open_pdf_job(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return fail(Error("documento vazio").context(kNotPdf));
  auto* owned = new std::vector<uint8_t>(std::move(bytes));
  auto impl = std::make_unique<PdfJob::Impl>();
  // The document reads straight from the job's buffer, which it owns from here on.
  impl->bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, owned);
  GError* raw = nullptr;
  impl->doc = poppler_document_new_from_bytes(impl->bytes, nullptr, &raw);
  GErrorPtr err(raw);
  if (!impl->doc) {
    return fail(Error(err ? std::string(err->message) : std::string("documento ilegível"))
                    .context(kNotPdf));
  }
  return PdfJob(std::move(impl));
}

Result<PagePlan> plan_page(double page_width, double page_height, int32_t area_width,
                           int32_t area_height, double dpi) {
  if (dpi < 2) dpi = 1;
  const double factor = std::min(kMaxRenderDpi / dpi, 1.0);
  const double scale = std::min(area_width / page_width, area_height / page_height);
  PagePlan plan;
  plan.dest_width = saturate_i32(page_width * scale);
  plan.dest_height = saturate_i32(page_height * scale);
  plan.render_width = std::max<uint32_t>(saturate_u32(plan.dest_width * factor), 1);
  plan.render_height = std::max<uint32_t>(saturate_u32(plan.dest_height * factor), 1);
  plan.x = static_cast<int32_t>((int64_t{area_width} - plan.dest_width) / 2);
  plan.y = static_cast<int32_t>((int64_t{area_height} - plan.dest_height) / 2);
  // The raster is 32 bits a pixel; refuse it before anything is allocated.
  const uint64_t raster = uint64_t{plan.render_width} * 4 * plan.render_height;
  if (raster > std::numeric_limits<uint32_t>::max() ||
      plan.render_width > static_cast<uint32_t>(std::numeric_limits<int>::max() / 4) ||
      plan.render_height > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
    return fail("página grande demais");
  }
  return plan;
}

namespace {

// One page rasterised on a worker thread. The window thread waits for it with a time limit;
// a page that takes longer is abandoned to its worker, which owns everything it touches.
struct RenderTask {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  cairo_surface_t* surface = nullptr;
  std::string error;
  ~RenderTask() {
    if (surface) cairo_surface_destroy(surface);
  }
};

void render_page(PopplerPage* page, PagePlan plan, const std::shared_ptr<RenderTask>& task) {
  double pw = 0, ph = 0;
  poppler_page_get_size(page, &pw, &ph);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(plan.render_width),
                                 static_cast<int>(plan.render_height));
  std::string error;
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    error = "BMP inválido";
  } else {
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, plan.render_width / pw, plan.render_height / ph);
    poppler_page_render_for_printing(page, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    // The raster must be what was planned, or painting it would read out of bounds.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_image_surface_get_width(surface) != static_cast<int>(plan.render_width) ||
        cairo_image_surface_get_height(surface) != static_cast<int>(plan.render_height) ||
        cairo_image_surface_get_data(surface) == nullptr) {
      error = "BMP inválido";
    }
  }
  g_object_unref(page);
  std::lock_guard lock(task->m);
  if (error.empty()) {
    task->surface = surface;
  } else {
    cairo_surface_destroy(surface);
    task->error = std::move(error);
  }
  task->done = true;
  task->cv.notify_all();
}

struct Printing {
  PdfJob* job = nullptr;
  const PrintOptions* options = nullptr;
  std::optional<Error> error;
  int pages = 0;
};

void draw_page(GtkPrintOperation* op, GtkPrintContext* context, gint page_nr, gpointer data) {
  auto* printing = static_cast<Printing*>(data);
  if (printing->error) return;
  auto stop = [&](Error e) {
    printing->error = std::move(e);
    gtk_print_operation_cancel(op);
  };
  double dpi = gtk_print_context_get_dpi_x(context);
  if (dpi < 2) dpi = 1;
  const double width_pt = gtk_print_context_get_width(context);
  const double height_pt = gtk_print_context_get_height(context);
  PopplerPage* page = poppler_document_get_page(printing->job->impl().doc, page_nr);
  if (!page) return stop(Error(fmt::format("página {} ausente", page_nr + 1)));
  double pw = 0, ph = 0;
  poppler_page_get_size(page, &pw, &ph);
  auto plan =
      plan_page(pw, ph, saturate_i32(width_pt * dpi / 72), saturate_i32(height_pt * dpi / 72), dpi);
  if (!plan) {
    g_object_unref(page);
    return stop(std::move(plan.error()));
  }
  auto task = std::make_shared<RenderTask>();
  std::thread worker([page, p = *plan, task] { render_page(page, p, task); });
  std::unique_lock lock(task->m);
  if (!task->cv.wait_for(lock, printing->options->page_render_limit, [&] { return task->done; })) {
    lock.unlock();
    // Poppler cannot be interrupted: the worker finishes on its own and frees what it holds.
    worker.detach();
    return stop(Error(fmt::format("a página {} não foi renderizada a tempo", page_nr + 1)));
  }
  lock.unlock();
  worker.join();
  if (!task->error.empty()) return stop(Error(task->error));

  cairo_t* cr = gtk_print_context_get_cairo_context(context);
  const double to_pt = 72.0 / dpi;
  cairo_save(cr);
  cairo_translate(cr, plan->x * to_pt, plan->y * to_pt);
  cairo_scale(cr, plan->dest_width * to_pt / plan->render_width,
              plan->dest_height * to_pt / plan->render_height);
  cairo_set_source_surface(cr, task->surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  ++printing->pages;
}

// Makes the print dialog transient for the session window as soon as it has an X11 window.
gboolean dialog_parent_hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
  if (n < 1) return TRUE;
  GObject* obj = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!obj || !GTK_IS_PRINT_UNIX_DIALOG(obj)) return TRUE;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(obj));
  if (window) gdk_window_set_transient_for(window, static_cast<GdkWindow*>(data));
  return TRUE;
}

Result<PrintReport> run_print(unsigned long parent, std::vector<uint8_t> bytes,
                              const PrintOptions& options) {
  GdkDisplay* display = gdk_display_get_default();
  if (parent == 0 || !display || !GDK_IS_X11_DISPLAY(display)) return fail(kNoWindow);
  GdkWindow* parent_window = gdk_x11_window_foreign_new_for_display(display, parent);
  if (!parent_window) return fail(kNoWindow);
  std::unique_ptr<GdkWindow, void (*)(GdkWindow*)> parent_guard(
      parent_window, [](GdkWindow* w) { g_object_unref(w); });

  auto job = open_pdf_job(std::move(bytes));
  if (!job) return fail(std::move(job.error()));

  Printing printing{&*job, &options, std::nullopt, 0};
  GtkPrintOperation* op = gtk_print_operation_new();
  std::unique_ptr<GtkPrintOperation, void (*)(GtkPrintOperation*)> op_guard(
      op, [](GtkPrintOperation* o) { g_object_unref(o); });
  gtk_print_operation_set_job_name(op, "Tarn Hollow");
  gtk_print_operation_set_n_pages(op, job->page_count());
  gtk_print_operation_set_unit(op, GTK_UNIT_POINTS);
  gtk_print_operation_set_support_selection(op, FALSE);
  gtk_print_operation_set_has_selection(op, FALSE);
  g_signal_connect(op, "draw-page", G_CALLBACK(draw_page), &printing);

  GtkPrintOperationAction action = GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG;
  if (!options.export_pdf.empty()) {
    gtk_print_operation_set_export_filename(op, options.export_pdf.c_str());
    action = GTK_PRINT_OPERATION_ACTION_EXPORT;
  }

  const guint realize = g_signal_lookup("realize", GTK_TYPE_WIDGET);
  const guint map = g_signal_lookup("map", GTK_TYPE_WIDGET);
  const gulong realize_hook =
      g_signal_add_emission_hook(realize, 0, dialog_parent_hook, parent_window, nullptr);
  const gulong map_hook =
      g_signal_add_emission_hook(map, 0, dialog_parent_hook, parent_window, nullptr);
  GError* raw = nullptr;
  const GtkPrintOperationResult result = gtk_print_operation_run(op, action, nullptr, &raw);
  GErrorPtr err(raw);
  g_signal_remove_emission_hook(realize, realize_hook);
  g_signal_remove_emission_hook(map, map_hook);

  if (printing.error) return fail(std::move(*printing.error));
  if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
    return fail(Error(err ? std::string(err->message) : std::string("erro desconhecido"))
                    .context("a impressão falhou"));
  }
  if (result != GTK_PRINT_OPERATION_RESULT_APPLY) return PrintReport{};
  return PrintReport{true, printing.pages};
}

}  // namespace

Result<PrintReport> print_pdf_job(unsigned long parent, std::vector<uint8_t> bytes,
                                  const PrintOptions& options) {
  auto report = run_print(parent, std::move(bytes), options);
  if (!report) log::warn(kLogTarget, "impressão: " + report.error().chain());
  return report;
}

}  // namespace tarnhollow::session::printing
