// The toolbar host: binds the optional toolbar library found next to the program, hands it the
// popup, icon, view and size, and collects the buttons it reports. The library may call back on
// any thread, so actions are gathered in process-wide atomics: at most one toolbar per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/api_records.hpp"
#include "core/state.hpp"
#include "session-rdp/chrome/bar_model.hpp"

namespace tarnhollow::session_rdp::chrome {

inline constexpr std::string_view BAR_LIBRARY_NAME = "libtarnhollow-bar.so";

// What the window wants the toolbar to show.
struct BarView {
  std::string title;
  std::optional<std::vector<uint8_t>> icon;
  std::optional<api::AccessKind> kind;
  bool revealed = true;
  BarMode mode = BarMode::WindowedMode;
};

struct BarLibrary;

// The running program's directory (from /proc/self/exe).
Result<std::filesystem::path> program_directory();

class Toolbar {
 public:
  ~Toolbar();  // thbar_detach
  Toolbar(const Toolbar&) = delete;
  Toolbar& operator=(const Toolbar&) = delete;

  // Loads `dir`/libtarnhollow-bar.so (absolute path), binds the five functions and attaches
  // the library to `popup` (an X11 window id) of width x height. On failure the error text
  // says why; the caller logs it and runs without a toolbar. The library stays loaded.
  static Result<std::unique_ptr<Toolbar>> mount(const std::filesystem::path& dir,
                                                unsigned long popup, int32_t width, int32_t height,
                                                Language language, const BarView& view);

  // The status line (notice, reconnecting text or empty), handed over with the next view.
  void set_status(std::string status) { status_ = std::move(status); }
  // Hands title, status and mode over when one of them changed; a change of `revealed` asks
  // for a placement (see force_placement).
  void push_view(const BarView& view);
  // thbar_resize; the placement calls it only on a real change of size.
  void resize(int32_t width, int32_t height);

  BarSlide& slide() { return slide_; }
  BarPlacement& placement() { return placement_; }
  bool& shown() { return shown_; }
  bool pointer_over() const { return pointer_over_; }
  void set_pointer_over(bool over) { pointer_over_ = over; }

  // The buttons pressed since the last call, as a set of BarAction bits (1 << code).
  static uint32_t take_pending_actions();
  // The library's last pointer-over report.
  static bool pointer_over_bar();
  // Called after each button or pointer report, on the library's thread: it must only wake
  // the window's loop, which then takes the reports.
  static void set_waker(void (*wake)());

 private:
  explicit Toolbar(std::unique_ptr<BarLibrary> lib, Language language);
  std::unique_ptr<BarLibrary> lib_;
  Language language_;
  std::string status_;
  std::optional<std::string> shown_title_, shown_status_;
  std::optional<BarMode> shown_mode_;
  BarSlide slide_;
  BarPlacement placement_;
  bool shown_ = false;
  bool pointer_over_ = false;
};

// Follows the window's flags into the view: mode from notice, reconnecting and full screen,
// revealed from the auto-hide machine. When either changed, hands the view to the toolbar (if
// one is mounted) and returns true: the window then requests a redraw.
bool sync_bar_view(BarView& view, bool notice, bool reconnecting, bool full_screen,
                   const BarAutoHide& auto_hide, Toolbar* bar);

// The log lines of a mount: WARN with the reason and what still works, or INFO on success.
void log_bar_mount(const Result<std::unique_ptr<Toolbar>>& mounted);

}  // namespace tarnhollow::session_rdp::chrome
