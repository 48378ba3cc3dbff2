#include <gtest/gtest.h>  // before the X11 headers and their macros

#include "session-rdp/printing/print_job.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <poppler.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "render/pdf_file.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/display_lock.hpp"
#include "tests/support/wait.hpp"

// GTK, fontconfig and the print backends keep process-lifetime caches that the leak checker
// would report; our own allocations are still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libfontconfig\nleak:libglib-2\nleak:libgobject-2\n"
         "leak:libgio-2\nleak:libpango\nleak:libcairo\nleak:libpoppler\nleak:libcups\n"
         "leak:libatk\nleak:libX11\nleak:libharfbuzz\nleak:libgnutls\nleak:libp11-kit\n"
         "leak:libdbus\nleak:libavahi\nleak:libgmodule\nleak:libfreetype\n";
}

namespace pr = tarnhollow::session_rdp::printing;
namespace fs = std::filesystem;
using tarnhollow::render::pdf_file;
using tarnhollow::render::pdf_stream;

namespace {

// A PDF made with cairo, one page of each given size (points), each with a black square.
std::vector<uint8_t> make_pdf(const std::vector<std::pair<double, double>>& sizes) {
  std::vector<uint8_t> out;
  auto write = [](void* closure, const unsigned char* data, unsigned int len) {
    auto* v = static_cast<std::vector<uint8_t>*>(closure);
    v->insert(v->end(), data, data + len);
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* s =
      cairo_pdf_surface_create_for_stream(write, &out, sizes[0].first, sizes[0].second);
  cairo_t* cr = cairo_create(s);
  for (const auto& [w, h] : sizes) {
    cairo_pdf_surface_set_size(s, w, h);
    cairo_rectangle(cr, 10, 10, w / 2, h / 2);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(s);
  cairo_surface_destroy(s);
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// A well-formed PDF whose page tree holds no page.
std::vector<uint8_t> zero_page_pdf() {
  return bytes_of(
      pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 0 /Kids [] >>"}));
}

TEST(PrintChecks, DocumentIsCheckedBeforeAnyDialog) {
  const auto good = make_pdf({{595, 842}, {842, 595}});
  auto truncated = good;
  truncated.resize(truncated.size() / 3);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int pages;  // -1: refused
  } cases[] = {
      {"empty job", {}, -1},
      {"plain text", bytes_of("hello, printer\n"), -1},
      {"PDF header only", bytes_of("%PDF-1.7\n"), -1},
      {"truncated PDF", truncated, -1},
      {"two-page PDF", good, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = pr::open_pdf_job(c.bytes);
    if (c.pages < 0) {
      ASSERT_FALSE(job);
      EXPECT_EQ(job.error().message(), "o trabalho não é um PDF válido");
      EXPECT_GE(job.error().texts().size(), 2u);  // with its cause
    } else {
      ASSERT_TRUE(job) << job.error().chain();
      EXPECT_EQ(job->page_count(), c.pages);
    }
  }
}

TEST(PrintChecks, PagesAreFittedCentredAndRasterisedAtMost300Dpi) {
  struct Case {
    const char* name;
    double pw, ph;
    int32_t aw, ah;
    double dpi;
    pr::PagePlan want;
  } cases[] = {
      // A4 portrait on a 300 dpi A4 printable area: fills it, rendered 1:1.
      {"portrait on portrait", 595, 842, 2480, 3508, 300, {2478, 3508, 1, 0, 2478, 3508}},
      // Landscape on portrait: fitted by the width, centred vertically.
      {"landscape on portrait", 842, 595, 2480, 3508, 300, {2480, 1752, 0, 878, 2480, 1752}},
      // 600 dpi: rendered at half the fitted size in pixels.
      {"600 dpi", 100, 100, 1000, 1000, 600, {1000, 1000, 0, 0, 500, 500}},
      // A dpi below 2 counts as 1 and the raster is at least one pixel.
      {"tiny area", 100, 100, 0, 0, 0.5, {0, 0, 0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = pr::plan_page(c.pw, c.ph, c.aw, c.ah, c.dpi);
    ASSERT_TRUE(plan) << plan.error().chain();
    EXPECT_EQ(plan->dest_width, c.want.dest_width);
    EXPECT_EQ(plan->dest_height, c.want.dest_height);
    EXPECT_EQ(plan->x, c.want.x);
    EXPECT_EQ(plan->y, c.want.y);
    EXPECT_EQ(plan->render_width, c.want.render_width);
    EXPECT_EQ(plan->render_height, c.want.render_height);
  }
  // A raster over 4 GiB is refused before anything is allocated.
  auto huge = pr::plan_page(100, 100, 40000, 40000, 300);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "página grande demais");
}

TEST(PrintChecks, DegeneratePagesAreRefusedWithAText) {
  // A sliver that fits to less than a device pixel would be drawn with a scale of zero.
  const struct {
    double pw, ph;
    const char* text;
  } cases[] = {
      {14400, 1, "página degenerada (14400 x 1 pt)"},
      {1, 14400, "página degenerada (1 x 14400 pt)"},
      {0, 842, "página degenerada (0 x 842 pt)"},
      {595, -842, "página degenerada (595 x -842 pt)"},
      {std::nan(""), 842, "página degenerada (nan x 842 pt)"},
      {std::numeric_limits<double>::infinity(), 842, "página degenerada (inf x 842 pt)"},
  };
  for (const auto& c : cases) {
    auto plan = pr::plan_page(c.pw, c.ph, 595, 842, 72);
    ASSERT_FALSE(plan) << c.text;
    EXPECT_EQ(plan.error().message(), c.text);
  }
  // Long but still at least a pixel on each side: printed.
  EXPECT_TRUE(pr::plan_page(14400, 30, 595, 842, 72));
}

// Pages are rasterised by the renderer program: started for the job with the first page, holding
// only its standard descriptors, confined, and ended with the job.
TEST(PrintChecks, PagesAreRenderedByAConfinedProcessThatEndsWithTheJob) {
  namespace t = tarnhollow::testing;
  pid_t renderer = -1;
  {
    auto job = pr::open_pdf_job(make_pdf({{200, 100}, {100, 200}}));
    ASSERT_TRUE(job) << job.error().chain();
    EXPECT_EQ(job->renderer_pid(), -1);
    for (int index : {0, 1}) {
      auto page = pr::render_job_page(*job, index, 400, 400, 72, std::chrono::seconds(60));
      ASSERT_TRUE(page) << page.error().chain();
      cairo_surface_t* raster = page->raster.get();
      ASSERT_EQ(cairo_image_surface_get_width(raster), index == 0 ? 400 : 200);
      // The page's black square is at its top left, on white.
      const auto* px = cairo_image_surface_get_data(raster);
      const int stride = cairo_image_surface_get_stride(raster);
      auto at = [&](int x, int y) {
        return *reinterpret_cast<const uint32_t*>(px + y * stride + x * 4) & 0xFFFFFF;
      };
      EXPECT_EQ(at(30, 30), 0u);
      EXPECT_EQ(
          at(cairo_image_surface_get_width(raster) - 2, cairo_image_surface_get_height(raster) - 2),
          0xFFFFFFu);
    }
    renderer = job->renderer_pid();
    ASSERT_GT(renderer, 0);
    const auto fds = t::open_descriptors(renderer);
    ASSERT_EQ(fds.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fds[i].first, i);
    EXPECT_EQ(fds[0].second.rfind("pipe:", 0), 0u) << fds[0].second;
    EXPECT_EQ(fds[1].second.rfind("pipe:", 0), 0u) << fds[1].second;
    EXPECT_EQ(t::process_status(renderer, "NoNewPrivs"), "1");
    EXPECT_EQ(t::process_status(renderer, "Seccomp"), "2");
  }
  for (const auto& child : t::child_processes()) EXPECT_NE(child.pid, renderer);
}

// Window tests run on the test display with a real GTK.
class PrintOnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* display = std::getenv("TARNHOLLOW_TEST_DISPLAY");
    if (!display || !*display) return;
    setenv("DISPLAY", display, 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("LANGUAGE", "C", 1);
    gtk_ready_ = gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    if (!gtk_ready_) GTEST_SKIP() << "no test display (TARNHOLLOW_TEST_DISPLAY)";
    // The dialog takes the focus and gets keys from xdotool: other processes' tests on the
    // display wait meanwhile.
    display_lock_ = std::make_unique<tarnhollow::testing::DisplayLock>(
        tarnhollow::testing::kDisplayKeyboard, tarnhollow::testing::test_display());
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(window_);
    xid_ = gdk_x11_window_get_xid(gtk_widget_get_window(window_));
    dir_ = fs::temp_directory_path() /
           ("tarnhollow-print-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    tarnhollow::log::shutdown();
    if (!dir_.empty()) fs::remove_all(dir_);
    display_lock_.reset();
  }
  std::string log_text() {
    std::ifstream in(dir_ / "tarnhollow.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline bool gtk_ready_ = false;
  std::unique_ptr<tarnhollow::testing::DisplayLock> display_lock_;
  GtkWidget* window_ = nullptr;
  unsigned long xid_ = 0;
  fs::path dir_;
};

int pdf_pages(const fs::path& file) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, &err);
  g_free(uri);
  if (!doc) {
    if (err) g_error_free(err);
    return -1;
  }
  int n = poppler_document_get_n_pages(doc);
  g_object_unref(doc);
  return n;
}

TEST_F(PrintOnDisplay, RendersEveryPageIntoThePrintOutput) {
  const auto out = dir_ / "out.pdf";
  pr::PrintOptions options;
  options.export_pdf = out.string();
  auto report = pr::print_pdf_job(xid_, make_pdf({{595, 842}, {842, 595}, {300, 300}}), options);
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_TRUE(report->printed);
  EXPECT_EQ(report->pages, 3);
  tarnhollow::testing::wait_until(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return pdf_pages(out) == 3;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(pdf_pages(out), 3);
}

TEST_F(PrintOnDisplay, RefusedJobsOpenNoDialogAndLogOneWarning) {
  tarnhollow::log::init(dir_ / "tarnhollow.log");
  // Default options would show the dialog; a refused job must return before it.
  auto not_pdf = pr::print_pdf_job(xid_, bytes_of("%!PS-Adobe-3.0\nshowpage\n"));
  ASSERT_FALSE(not_pdf);
  EXPECT_EQ(not_pdf.error().message(), "o trabalho não é um PDF válido");
  // A page tree of no pages opens as a document, but there is nothing to ask a printer for.
  auto no_pages = pr::print_pdf_job(xid_, zero_page_pdf());
  ASSERT_FALSE(no_pages);
  EXPECT_EQ(no_pages.error().message(), "o trabalho não tem páginas");
  auto no_window = pr::print_pdf_job(0, make_pdf({{100, 100}}));
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.error().message(), "janela sem XID");
  tarnhollow::log::shutdown();
  const std::string log = log_text();
  EXPECT_NE(log.find("WARN tarnhollow_session_rdp::print: impressão: o trabalho não é um PDF "
                     "válido: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("impressão: janela sem XID"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN tarnhollow_session_rdp::print: impressão: o trabalho não tem páginas"),
            std::string::npos)
      << log;
}

TEST_F(PrintOnDisplay, APageNotRenderedInTimeEndsTheJobWithAWarning) {
  tarnhollow::log::init(dir_ / "tarnhollow.log");
  pr::PrintOptions options;
  options.export_pdf = (dir_ / "late.pdf").string();
  options.page_render_limit = std::chrono::milliseconds(0);
  auto report = pr::print_pdf_job(xid_, make_pdf({{595, 842}}), options);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "a página 1 não foi renderizada a tempo");
  tarnhollow::log::shutdown();
  EXPECT_NE(log_text().find("impressão: a página 1 não foi renderizada a tempo"),
            std::string::npos);
}

// A page whose drawing never ends in practice: each form draws the one below it four times,
// twenty levels deep (4^20 rectangles), in a file of a few kilobytes.
std::vector<uint8_t> endless_page_pdf() {
  constexpr int LEVELS = 20;
  std::vector<std::string> objects;  // object n + 1 at index n
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  objects.push_back(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
      "/Resources << /XObject << /F 5 0 R >> >> >>");
  objects.push_back(pdf_stream("", "/F Do"));
  for (int level = 0; level < LEVELS; ++level) {
    const int next = 6 + level;
    const bool last = level + 1 == LEVELS;
    const std::string body = last ? "0 0 1 1 re f" : "/F Do /F Do /F Do /F Do";
    const std::string res =
        last ? "" : "/Resources << /XObject << /F " + std::to_string(next) + " 0 R >> >>";
    objects.push_back(pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 200 200] " + res, body));
  }
  return bytes_of(pdf_file(objects));
}

// Processes started by this one that still run (zombies are gone already).
int live_children() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') ++n;
  }
  return n;
}

TEST_F(PrintOnDisplay, HostileJobsEndWithTheirTextAndNothingLeftRunning) {
  tarnhollow::log::init(dir_ / "tarnhollow.log");
  pr::PrintOptions options;
  options.export_pdf = (dir_ / "out.pdf").string();
  options.page_render_limit = std::chrono::seconds(2);

  // Too many pages: refused whole, before the dialog (default options would show it).
  std::vector<std::pair<double, double>> many(pr::MAX_PAGES + 1, {50, 50});
  auto too_long = pr::print_pdf_job(xid_, make_pdf(many));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "trabalho de impressão com 1001 páginas: o limite é 1000");

  // A page that never finishes: given up at the limit, and its rendering ended with it.
  const int before = live_children();
  auto endless = pr::print_pdf_job(xid_, endless_page_pdf(), options);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "a página 1 não foi renderizada a tempo");
  EXPECT_EQ(live_children(), before);

  // A sliver page: refused with its text.
  auto sliver = pr::print_pdf_job(xid_, make_pdf({{595, 842}, {14400, 1}, {595, 842}}), options);
  ASSERT_FALSE(sliver);
  EXPECT_EQ(sliver.error().message(), "página degenerada (14400 x 1 pt)");

  tarnhollow::log::shutdown();
  const std::string log = log_text();
  for (const char* text :
       {"impressão: trabalho de impressão com 1001 páginas", "impressão: a página 1 não foi",
        "impressão: página degenerada (14400 x 1 pt)"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

// The page is rasterised in a separate process: its pixels come back into the print output.
TEST_F(PrintOnDisplay, APageDrawnElsewhereKeepsItsPixels) {
  const auto out = dir_ / "square.pdf";
  pr::PrintOptions options;
  options.export_pdf = out.string();
  auto report = pr::print_pdf_job(xid_, make_pdf({{200, 200}}), options);
  ASSERT_TRUE(report) << report.error().chain();
  ASSERT_EQ(report->pages, 1);
  tarnhollow::testing::wait_until(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return pdf_pages(out) == 1;
      },
      std::chrono::seconds(30));
  // Render the printed output back: the black square of the job is there, the rest is white.
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(out.c_str(), nullptr, nullptr);
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, &err);
  g_free(uri);
  ASSERT_NE(doc, nullptr);
  PopplerPage* page = poppler_document_get_page(doc, 0);
  double pw = 0, ph = 0;
  poppler_page_get_size(page, &pw, &ph);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(pw), int(ph));
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  poppler_page_render(page, cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  const auto* px = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // The square fills a quarter of the fitted page: black there, white around it. A raster that
  // did not come back from the drawing process would be all white (or all black).
  size_t black = 0, white = 0, total = 0;
  for (int y = 0; y < int(ph); ++y) {
    for (int x = 0; x < int(pw); ++x, ++total) {
      const uint32_t p = *reinterpret_cast<const uint32_t*>(px + y * stride + x * 4) & 0xFFFFFF;
      if (p == 0) ++black;
      if (p == 0xFFFFFF) ++white;
    }
  }
  EXPECT_GT(black, total / 10);
  EXPECT_GT(white, total / 2);
  cairo_surface_destroy(s);
  g_object_unref(page);
  g_object_unref(doc);
}

}  // namespace

namespace {

struct DialogSeen {
  bool page_ranges_shown = true;
  unsigned long parent = 0;
  unsigned long transient_for = 0;
  bool seen = false;
  GtkWidget* dialog = nullptr;
  bool forced = false;
};

// Keeps the test bounded when the key press does not reach the dialog.
gboolean force_close(gpointer data) {
  auto* seen = static_cast<DialogSeen*>(data);
  if (seen->dialog) {
    seen->forced = true;
    gtk_dialog_response(GTK_DIALOG(seen->dialog), GTK_RESPONSE_CANCEL);
  }
  return G_SOURCE_CONTINUE;
}

// Whether any widget of the dialog's page range section is on screen.
bool ranges_visible(GtkWidget* widget) {
  if (GTK_IS_BUILDABLE(widget)) {
    const char* name = gtk_buildable_get_name(GTK_BUILDABLE(widget));
    if (name && (std::string_view(name) == "page_range_entry" ||
                 std::string_view(name) == "page_range_radio"))
      return gtk_widget_is_visible(widget);
  }
  if (!GTK_IS_CONTAINER(widget)) return false;
  bool found = false;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        if (ranges_visible(child)) *static_cast<bool*>(data) = true;
      },
      &found);
  return found;
}

// Finds the print dialog once it is on screen, notes its owner and presses Escape in it.
gboolean cancel_dialog(gpointer data) {
  auto* seen = static_cast<DialogSeen*>(data);
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_PRINT_UNIX_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      dialog = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  if (!dialog) return G_SOURCE_CONTINUE;
  seen->seen = true;
  seen->page_ranges_shown = ranges_visible(dialog);
  GdkWindow* w = gtk_widget_get_window(dialog);
  Window owner = 0;
  XGetTransientForHint(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), &owner);
  seen->transient_for = owner;
  seen->dialog = dialog;
  const std::string cmd =
      "xdotool windowfocus " + std::to_string(GDK_WINDOW_XID(w)) + " key Escape";
  g_spawn_command_line_async(cmd.c_str(), nullptr);
  return G_SOURCE_REMOVE;
}

TEST_F(PrintOnDisplay, CancelInTheDialogPrintsNothingAndSaysNothing) {
  if (!g_find_program_in_path("xdotool")) GTEST_SKIP() << "xdotool missing";
  tarnhollow::log::init(dir_ / "tarnhollow.log");
  DialogSeen seen;
  const guint source = g_timeout_add(50, cancel_dialog, &seen);
  const guint guard = g_timeout_add(20000, force_close, &seen);
  auto report = pr::print_pdf_job(xid_, make_pdf({{595, 842}}));
  if (!seen.seen) g_source_remove(source);
  g_source_remove(guard);
  EXPECT_FALSE(seen.forced) << "Escape did not reach the dialog";
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_TRUE(seen.seen);
  EXPECT_EQ(seen.transient_for, xid_);
  EXPECT_FALSE(seen.page_ranges_shown) << "the job is printed whole: no page ranges";
  EXPECT_FALSE(report->printed);
  tarnhollow::log::shutdown();
  EXPECT_EQ(log_text(), "");
}

// The window closing while the dialog is up (a close request or a signal): the dialog goes away
// at once and the job ends unprinted, with a line saying why.
TEST_F(PrintOnDisplay, AWindowClosingTakesTheDialogAway) {
  tarnhollow::log::init(dir_ / "tarnhollow.log");
  DialogSeen seen;
  const guint guard = g_timeout_add(20000, force_close, &seen);
  pr::PrintOptions options;
  bool asked_with_dialog = false;
  options.closing = [&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_PRINT_UNIX_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
        seen.dialog = GTK_WIDGET(l->data);
        asked_with_dialog = true;
      }
    g_list_free(tops);
    return asked_with_dialog;
  };
  auto report = pr::print_pdf_job(xid_, make_pdf({{595, 842}}), options);
  g_source_remove(guard);
  EXPECT_FALSE(seen.forced) << "the close did not take the dialog away";
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_TRUE(asked_with_dialog);
  EXPECT_TRUE(report->closed);
  EXPECT_FALSE(report->printed);
  tarnhollow::log::shutdown();
  EXPECT_NE(log_text().find("INFO tarnhollow_session_rdp::print: impressão interrompida: a janela "
                            "está fechando"),
            std::string::npos)
      << log_text();
}

}  // namespace
