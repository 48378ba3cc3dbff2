/*
 * Exercises PDF print jobs at two levels: the document checks and page arithmetic, which need no
 * display, and whole jobs run through a real GTK on a test display. Inputs are mostly PDFs drawn
 * in memory with cairo, so their page counts and sizes are known. The display tests share a
 * fixture that gives each one a realized window, its XID and a private directory for the log and
 * exported PDF. Tests that check the log start it in that directory and shut it down before
 * reading it back. The cancel test works through GLib timers that fire while the print call is
 * waiting.
 */
#include <gtest/gtest.h>  // before the X11 headers and their macros

#include "session-rdp/src/printing/print_job.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <poppler.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "tests/support/display_lock.hpp"

// GTK, fontconfig and the print backends keep process-lifetime caches that the leak checker
// would report; our own allocations are still checked.
extern "C" const char* __lsan_default_suppressions() {
  // Each pattern is matched as a substring of the names in a leak's stack, so an entry covers its
  // library whatever the version suffix.
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libfontconfig\nleak:libglib-2\nleak:libgobject-2\n"
         "leak:libgio-2\nleak:libpango\nleak:libcairo\nleak:libpoppler\nleak:libcups\n"
         "leak:libatk\nleak:libX11\nleak:libharfbuzz\nleak:libgnutls\nleak:libp11-kit\n"
         "leak:libdbus\nleak:libavahi\nleak:libgmodule\nleak:libfreetype\n";
}

namespace pr = tarnhollow::session::printing;
namespace fs = std::filesystem;

namespace {

// A PDF made with cairo, one page of each given size (points), each with a black square.
std::vector<uint8_t> make_pdf(const std::vector<std::pair<double, double>>& sizes) {
  std::vector<uint8_t> out;
  // Captures nothing, because only then does the lambda convert to the plain C function pointer
  // cairo takes; the vector travels through the closure pointer instead.
  auto write = [](void* closure, const unsigned char* data, unsigned int len) {
    auto* v = static_cast<std::vector<uint8_t>*>(closure);
    v->insert(v->end(), data, data + len);
    return CAIRO_STATUS_SUCCESS;
  };
  // Reads the first size unchecked, so the list must not be empty.
  cairo_surface_t* s =
      cairo_pdf_surface_create_for_stream(write, &out, sizes[0].first, sizes[0].second);
  cairo_t* cr = cairo_create(s);
  for (const auto& [w, h] : sizes) {
    // The size has to change before anything is drawn on the page, since cairo applies it to the
    // current page as a whole.
    cairo_pdf_surface_set_size(s, w, h);
    cairo_rectangle(cr, 10, 10, w / 2, h / 2);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the end of the PDF through the callback, so the vector is complete only after
  // this call.
  cairo_surface_finish(s);
  cairo_surface_destroy(s);
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(PrintChecks, DocumentIsCheckedBeforeAnyDialog) {
  const auto good = make_pdf({{595, 842}, {842, 595}});
  auto truncated = good;
  // The first third keeps the PDF header but loses the cross-reference table and trailer, which
  // sit at the end of the file.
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

// The scale is the smaller of the two area-to-page ratios and sizes are cut to whole pixels. For
// the first row, 3508/842 = 4.166 is below 2480/595 = 4.168, so the width is 595 * 4.166 = 2478
// and the two spare pixels give x = 1. In the second, 2480/842 gives a height of 1752 and y =
// (3508 - 1752) / 2 = 878.
TEST(PrintChecks, PagesAreFittedCentredAndRasterisedAtMost300Dpi) {
  struct Case {
    const char* name;
    double pw, ph;
    int32_t aw, ah;
    double dpi;
    // The rows below give the fitted width and height, the x and y offsets, then the raster width
    // and height.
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
  // At 300 dpi nothing is scaled down, so the raster would be 40000 by 40000 pixels, or 6.4
  // billion bytes at four bytes a pixel.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "página grande demais");
}

// Window tests run on the test display with a real GTK.
class PrintOnDisplay : public ::testing::Test {
 protected:
  // Runs once for the suite. Without the variable, or when GTK cannot open the display, the flag
  // stays false and each test skips itself.
  static void SetUpTestSuite() {
    const char* display = std::getenv("TARNHOLLOW_TEST_DISPLAY");
    if (!display || !*display) return;
    // The environment must be set before GTK starts, because it picks the display, backend and
    // message language during initialisation.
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
    // The window is realized but never shown: that is enough to create the X window whose XID the
    // print call needs.
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(window_);
    xid_ = gdk_x11_window_get_xid(gtk_widget_get_window(window_));
    // The process id and test name keep parallel runs and successive tests out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("tarnhollow-print-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Also runs after a skipped SetUp, when there is no window, directory or lock, hence the checks.
  // The log is shut down before its directory is removed, and the display lock goes last, once the
  // window is gone.
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    tarnhollow::log::shutdown();
    if (!dir_.empty()) fs::remove_all(dir_);
    display_lock_.reset();
  }
  // A log file that does not exist reads as an empty string.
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

// Returns -1 for a file that is missing or not yet readable as a PDF, so it can be polled while
// the output is being written.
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
  // With an output file named, the job runs without the dialog, so nobody has to answer it.
  options.export_pdf = out.string();
  auto report = pr::print_pdf_job(xid_, make_pdf({{595, 842}, {842, 595}, {300, 300}}), options);
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_TRUE(report->printed);
  EXPECT_EQ(report->pages, 3);
  // The report may arrive before the file is complete. The loop runs pending GLib work without
  // blocking, sleeps 20 ms between tries and gives up after 30 seconds; the final check then
  // decides.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pdf_pages(out) != 3 && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pdf_pages(out), 3);
}

TEST_F(PrintOnDisplay, RefusedJobsOpenNoDialogAndLogOneWarning) {
  tarnhollow::log::init(dir_ / "tarnhollow.log");
  // Default options would show the dialog; a refused job must return before it.
  auto not_pdf = pr::print_pdf_job(xid_, bytes_of("%!PS-Adobe-3.0\nshowpage\n"));
  ASSERT_FALSE(not_pdf);
  EXPECT_EQ(not_pdf.error().message(), "o trabalho não é um PDF válido");
  // The PDF is valid here, so the zero XID is the only reason for refusal.
  auto no_window = pr::print_pdf_job(0, make_pdf({{100, 100}}));
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.error().message(), "janela sem XID");
  tarnhollow::log::shutdown();
  const std::string log = log_text();
  // The colon and space at the end of the expected text require the cause to follow the message on
  // the log line.
  EXPECT_NE(log.find("WARN tarnhollow_session_rdp::print: impressão: o trabalho não é um PDF "
                     "válido: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("impressão: janela sem XID"), std::string::npos) << log;
}

TEST_F(PrintOnDisplay, APageNotRenderedInTimeEndsTheJobWithAWarning) {
  tarnhollow::log::init(dir_ / "tarnhollow.log");
  pr::PrintOptions options;
  options.export_pdf = (dir_ / "late.pdf").string();
  // A limit of zero makes the very first page late; the message counts pages from 1.
  options.page_render_limit = std::chrono::milliseconds(0);
  auto report = pr::print_pdf_job(xid_, make_pdf({{595, 842}}), options);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "a página 1 não foi renderizada a tempo");
  tarnhollow::log::shutdown();
  EXPECT_NE(log_text().find("impressão: a página 1 não foi renderizada a tempo"),
            std::string::npos);
}

}  // namespace

namespace {

// Shared by the test and its two timer callbacks through a raw pointer. It lives on the test's
// stack, so neither timer may outlast the test body.
struct DialogSeen {
  unsigned long parent = 0;
  unsigned long transient_for = 0;
  bool seen = false;
  GtkWidget* dialog = nullptr;
  bool forced = false;
};

// Keeps the test bounded when the key press does not reach the dialog.
gboolean force_close(gpointer data) {
  // Does nothing until the other timer has recorded a dialog. It keeps its source alive so that
  // the test can remove it unconditionally.
  auto* seen = static_cast<DialogSeen*>(data);
  if (seen->dialog) {
    seen->forced = true;
    gtk_dialog_response(GTK_DIALOG(seen->dialog), GTK_RESPONSE_CANCEL);
  }
  return G_SOURCE_CONTINUE;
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
  // Frees only the list; the windows in it still belong to GTK.
  g_list_free(tops);
  if (!dialog) return G_SOURCE_CONTINUE;
  seen->seen = true;
  GdkWindow* w = gtk_widget_get_window(dialog);
  // Stays 0 when the dialog has no owner hint, which then fails the comparison with the test
  // window's XID.
  Window owner = 0;
  XGetTransientForHint(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), &owner);
  seen->transient_for = owner;
  seen->dialog = dialog;
  // Started asynchronously because the dialog can handle the key only after this callback has
  // returned to the main loop.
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
  // A callback that found the dialog has already removed its own source, and removing it again
  // would make GLib complain.
  if (!seen.seen) g_source_remove(source);
  g_source_remove(guard);
  EXPECT_FALSE(seen.forced) << "Escape did not reach the dialog";
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_TRUE(seen.seen);
  EXPECT_EQ(seen.transient_for, xid_);
  // Cancelling is a successful result with nothing printed, not an error.
  EXPECT_FALSE(report->printed);
  tarnhollow::log::shutdown();
  EXPECT_EQ(log_text(), "");
}

}  // namespace
