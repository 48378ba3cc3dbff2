#include "session-rdp/printing/print_job.hpp"

#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "render/client.hpp"

namespace tarnhollow::session_rdp::printing {

namespace {

constexpr const char* NOT_PDF = "o trabalho não é um PDF válido";
constexpr const char* NO_WINDOW = "janela sem XID";
constexpr const char* NO_PAGES = "o trabalho não tem páginas";
// How often the window's close is looked for while the dialog is up.
constexpr guint CLOSE_CHECK_MS = 100;
constexpr double MAX_RENDER_DPI = 300.0;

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
  // The process that rasterises the pages, started with the first page and handed the
  // document then; ended (killed and reaped) with the job.
  render::Renderer renderer;
  ~Impl() {
    renderer.end();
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

pid_t PdfJob::renderer_pid() const {
  return impl_->renderer.pid();
}

Result<PdfJob> open_pdf_job(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return fail(Error("documento vazio").context(NOT_PDF));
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
                    .context(NOT_PDF));
  }
  return PdfJob(std::move(impl));
}

Result<PagePlan> plan_page(double page_width, double page_height, int32_t area_width,
                           int32_t area_height, double dpi) {
  if (dpi < 2) dpi = 1;
  const double factor = std::min(MAX_RENDER_DPI / dpi, 1.0);
  // A page without a usable size (zero, negative, not a number, infinite) has no scale at all.
  if (!(page_width > 0) || !(page_height > 0) || !std::isfinite(page_width) ||
      !std::isfinite(page_height)) {
    return fail(fmt::format("página degenerada ({} x {} pt)", page_width, page_height));
  }
  const double scale = std::min(area_width / page_width, area_height / page_height);
  PagePlan plan;
  plan.dest_width = saturate_i32(page_width * scale);
  plan.dest_height = saturate_i32(page_height * scale);
  // A sliver that fits to less than a device pixel on one side would be drawn with a scale of
  // zero, which leaves the print context unusable for every later page: refused with a text.
  if (area_width > 0 && area_height > 0 && (plan.dest_width < 1 || plan.dest_height < 1)) {
    return fail(fmt::format("página degenerada ({} x {} pt)", page_width, page_height));
  }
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

// The raster a renderer sent back, kept as long as the cairo surface that reads it.
struct Raster {
  std::vector<uint8_t> bytes;
};

// Lets GTK's loop turn while a page is awaited, so the progress dialog's Cancel button still
// works.
void turn_gtk_loop() {
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Rasterises one page in the job's renderer: a program of its own, started with posix_spawn,
// handed only its standard descriptors and confined (render/sandbox.hpp), so that a hostile
// document reaches no file, socket or descriptor of the window. Poppler cannot be interrupted
// inside a page; a process can: a page that takes longer than the limit is ended with its
// process, so no rendering goes on after the job gave it up.
Result<cairo_surface_t*> render_page(PdfJob::Impl& job, int index, const PagePlan& plan,
                                     std::chrono::milliseconds limit) {
  const int page_number = index + 1;
  const int width = static_cast<int>(plan.render_width);
  const int height = static_cast<int>(plan.render_height);
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
  if (stride <= 0) return fail("BMP inválido");
  auto not_rendered = [&](const render::Answer& answer) {
    if (answer.outcome == render::Outcome::TimedOut)
      return Error(fmt::format("a página {} não foi renderizada a tempo", page_number));
    return Error(answer.text).context(fmt::format("a página {} não foi renderizada", page_number));
  };
  if (!job.renderer.running()) {
    auto started = render::Renderer::start(render::kPdfMode);
    if (!started)
      return fail(Error(started.error())
                      .context(fmt::format("a página {} não foi renderizada", page_number)));
    job.renderer = std::move(*started);
    const std::span<const uint8_t> document(
        static_cast<const uint8_t*>(g_bytes_get_data(job.bytes, nullptr)),
        g_bytes_get_size(job.bytes));
    render::Answer opened = job.renderer.call(render::Request::PdfDocument, {}, document, limit,
                                              sizeof(uint32_t), turn_gtk_loop);
    if (opened.outcome == render::Outcome::Refused) opened.outcome = render::Outcome::Ended;
    if (opened.outcome != render::Outcome::Done) {
      job.renderer.end();
      return fail(not_rendered(opened));
    }
  }
  const render::PageHeader header{static_cast<uint32_t>(index), plan.render_width,
                                  plan.render_height, static_cast<uint32_t>(stride)};
  const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(height);
  render::Answer answer = job.renderer.call(
      render::Request::PdfPage, {reinterpret_cast<const uint8_t*>(&header), sizeof header}, {},
      limit, size, turn_gtk_loop);
  if (answer.outcome == render::Outcome::NotDrawn) return fail("BMP inválido");
  if (answer.outcome != render::Outcome::Done) {
    job.renderer.end();
    return fail(not_rendered(answer));
  }
  if (answer.bytes.size() != size) {
    job.renderer.end();
    return fail("BMP inválido");
  }
  auto raster = std::make_unique<Raster>();
  raster->bytes = std::move(answer.bytes);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      raster->bytes.data(), CAIRO_FORMAT_RGB24, width, height, stride);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return fail("BMP inválido");
  }
  // The pixels live as long as the surface that reads them.
  static cairo_user_data_key_t key;
  cairo_surface_set_user_data(surface, &key, raster.release(),
                              [](void* p) { delete static_cast<Raster*>(p); });
  return surface;
}

}  // namespace

Result<RenderedPage> render_job_page(const PdfJob& job, int index, int32_t area_width,
                                     int32_t area_height, double dpi,
                                     std::chrono::milliseconds limit) {
  PopplerPage* page = poppler_document_get_page(job.impl().doc, index);
  if (!page) return fail(fmt::format("página {} ausente", index + 1));
  double pw = 0, ph = 0;
  poppler_page_get_size(page, &pw, &ph);
  auto plan = plan_page(pw, ph, area_width, area_height, dpi);
  if (!plan) {
    g_object_unref(page);
    return fail(std::move(plan.error()));
  }
  g_object_unref(page);
  auto rendered = render_page(job.impl(), index, *plan, limit);
  if (!rendered) return fail(std::move(rendered.error()));
  return RenderedPage{*plan, {*rendered, cairo_surface_destroy}};
}

namespace {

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
  auto rendered = render_job_page(*printing->job, page_nr, saturate_i32(width_pt * dpi / 72),
                                  saturate_i32(height_pt * dpi / 72), dpi,
                                  printing->options->page_render_limit);
  if (!rendered) return stop(std::move(rendered.error()));
  const PagePlan* plan = &rendered->plan;
  cairo_surface_t* surface = rendered->raster.get();

  cairo_t* cr = gtk_print_context_get_cairo_context(context);
  const double to_pt = 72.0 / dpi;
  cairo_save(cr);
  cairo_translate(cr, plan->x * to_pt, plan->y * to_pt);
  cairo_scale(cr, plan->dest_width * to_pt / plan->render_width,
              plan->dest_height * to_pt / plan->render_height);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  ++printing->pages;
}

GtkWidget* find_named(GtkWidget* widget, const char* name) {
  if (GTK_IS_BUILDABLE(widget)) {
    const char* own = gtk_buildable_get_name(GTK_BUILDABLE(widget));
    if (own && std::string_view(own) == name) return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  struct Search {
    const char* name;
    GtkWidget* found = nullptr;
  } search{name};
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (!s->found) s->found = find_named(child, s->name);
      },
      &search);
  return search.found;
}

// The job is always printed whole: the dialog's page range section (all, current, selection,
// a list of pages) is taken away, so "all pages" is the only choice left.
void hide_page_ranges(GtkWidget* dialog) {
  GtkWidget* table = find_named(dialog, "range_table");
  if (!table) return;
  if (GtkWidget* all = find_named(table, "all_pages_radio"); all && GTK_IS_TOGGLE_BUTTON(all))
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(all), TRUE);
  GtkWidget* section = gtk_widget_get_parent(table);
  gtk_widget_hide(section && section != dialog ? section : table);
}

// The print dialog of the running job, and what closes it when the window closes.
struct DialogWatch {
  GdkWindow* parent = nullptr;
  GtkPrintOperation* op = nullptr;
  GtkWidget* dialog = nullptr;  // while shown
  const std::function<bool()>* closing = nullptr;
  bool closed = false;
};

// Makes the print dialog transient for the session window as soon as it has an X11 window.
gboolean dialog_parent_hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
  if (n < 1) return TRUE;
  GObject* obj = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!obj || !GTK_IS_PRINT_UNIX_DIALOG(obj)) return TRUE;
  auto* watch = static_cast<DialogWatch*>(data);
  if (watch->dialog != GTK_WIDGET(obj)) {
    watch->dialog = GTK_WIDGET(obj);
    g_object_add_weak_pointer(obj, reinterpret_cast<gpointer*>(&watch->dialog));
  }
  hide_page_ranges(GTK_WIDGET(obj));
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(obj));
  if (window) gdk_window_set_transient_for(window, watch->parent);
  return TRUE;
}

// The window is closing: the dialog answers as if cancelled, and pages not yet drawn are not.
gboolean close_check(gpointer data) {
  auto* watch = static_cast<DialogWatch*>(data);
  if (watch->closed || !*watch->closing || !(*watch->closing)()) return G_SOURCE_CONTINUE;
  watch->closed = true;
  if (watch->dialog) gtk_dialog_response(GTK_DIALOG(watch->dialog), GTK_RESPONSE_CANCEL);
  gtk_print_operation_cancel(watch->op);
  return G_SOURCE_CONTINUE;
}

Result<PrintReport> run_print(unsigned long parent, std::vector<uint8_t> bytes,
                              const PrintOptions& options) {
  GdkDisplay* display = gdk_display_get_default();
  if (parent == 0 || !display || !GDK_IS_X11_DISPLAY(display)) return fail(NO_WINDOW);
  GdkWindow* parent_window = gdk_x11_window_foreign_new_for_display(display, parent);
  if (!parent_window) return fail(NO_WINDOW);
  std::unique_ptr<GdkWindow, void (*)(GdkWindow*)> parent_guard(
      parent_window, [](GdkWindow* w) { g_object_unref(w); });

  auto job = open_pdf_job(std::move(bytes));
  if (!job) return fail(std::move(job.error()));

  // A job of a hundred thousand empty pages is a few megabytes and would hold the window for
  // minutes: refused whole before any dialog.
  if (job->page_count() > MAX_PAGES) {
    return fail(fmt::format("trabalho de impressão com {} páginas: o limite é {}",
                            job->page_count(), MAX_PAGES));
  }
  // Nothing to print: the dialog would only ask the person for nothing.
  if (job->page_count() <= 0) return fail(NO_PAGES);

  Printing printing{&*job, &options, std::nullopt, 0};
  GtkPrintOperation* op = gtk_print_operation_new();
  std::unique_ptr<GtkPrintOperation, void (*)(GtkPrintOperation*)> op_guard(
      op, [](GtkPrintOperation* o) { g_object_unref(o); });
  gtk_print_operation_set_job_name(op, "Tarn Hollow");
  gtk_print_operation_set_n_pages(op, job->page_count());
  gtk_print_operation_set_unit(op, GTK_UNIT_POINTS);
  gtk_print_operation_set_support_selection(op, FALSE);
  gtk_print_operation_set_has_selection(op, FALSE);
  // The progress dialog with its Cancel button: pages are drawn while GTK's loop keeps turning.
  gtk_print_operation_set_show_progress(op, TRUE);
  g_signal_connect(op, "draw-page", G_CALLBACK(draw_page), &printing);

  GtkPrintOperationAction action = GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG;
  if (!options.export_pdf.empty()) {
    gtk_print_operation_set_export_filename(op, options.export_pdf.c_str());
    action = GTK_PRINT_OPERATION_ACTION_EXPORT;
  }

  DialogWatch watch{parent_window, op, nullptr, &options.closing, false};
  const guint realize = g_signal_lookup("realize", GTK_TYPE_WIDGET);
  const guint map = g_signal_lookup("map", GTK_TYPE_WIDGET);
  const gulong realize_hook =
      g_signal_add_emission_hook(realize, 0, dialog_parent_hook, &watch, nullptr);
  const gulong map_hook = g_signal_add_emission_hook(map, 0, dialog_parent_hook, &watch, nullptr);
  const guint close_source = g_timeout_add(CLOSE_CHECK_MS, close_check, &watch);
  GError* raw = nullptr;
  const GtkPrintOperationResult result = gtk_print_operation_run(op, action, nullptr, &raw);
  GErrorPtr err(raw);
  g_source_remove(close_source);
  g_signal_remove_emission_hook(realize, realize_hook);
  g_signal_remove_emission_hook(map, map_hook);
  if (watch.dialog)
    g_object_remove_weak_pointer(G_OBJECT(watch.dialog),
                                 reinterpret_cast<gpointer*>(&watch.dialog));

  if (watch.closed) {
    log::info(PRINT_LOG_TARGET, "impressão interrompida: a janela está fechando");
    return PrintReport{false, 0, true};
  }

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
  if (!report) log::warn(PRINT_LOG_TARGET, "impressão: " + report.error().chain());
  return report;
}

}  // namespace tarnhollow::session_rdp::printing
