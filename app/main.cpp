// tarnhollow-app: the desktop window of the catalog.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <QApplication>

#include "app/bindings/catalog.hpp"
#include "app/bindings/library.hpp"
#include "app/catalog_window.hpp"
#include "app/crash_signal.hpp"
#include "app/shell.hpp"
#include "base/log.hpp"
#include "core/version.hpp"
#include "platform/data_dir.hpp"
#include "platform/process.hpp"

namespace {

// A failure that escapes any work on the UI thread is written to the crash log and ends the
// process.
class App : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0 || !tarnhollow::app::smoke_trace_enabled()) return guarded(receiver, event);
    // Traced: each event the UI thread spent long on, with whom it was for.
    ++depth_;
    const double start = tarnhollow::app::ms_since_process_start();
    const bool result = guarded(receiver, event);
    --depth_;
    const double took = tarnhollow::app::ms_since_process_start() - start;
    if (took >= 20) {
      const std::string what = receiver->metaObject()->className() + std::string(" ") +
                               receiver->objectName().toStdString();
      tarnhollow::app::smoke_mark("slow event " + std::to_string(static_cast<int>(event->type())) +
                                  " to " + what + " " + std::to_string(static_cast<int>(took)) +
                                  " ms");
    }
    return result;
  }

 private:
  bool guarded(QObject* receiver, QEvent* event) {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      try {
        tarnhollow::app::crash(std::current_exception());
      } catch (...) {
      }
      std::abort();
    }
  }
  int depth_ = 0;
};

// Why no window can open, when no display is set for the platform the window would use. Qt
// would otherwise end the process from inside its start-up.
std::optional<std::string> missing_display() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string_view chosen = platform ? platform : "";
  // Another platform (offscreen, vnc...) needs no display of the desktop.
  if (!chosen.empty() && !chosen.starts_with("xcb") && !chosen.starts_with("wayland"))
    return std::nullopt;
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
  return "sem tela para a janela: nem DISPLAY nem WAYLAND_DISPLAY está definida";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnhollow::app;
  smoke_mark("main");
  std::signal(SIGPIPE, SIG_IGN);
  // The catalog library holds the login and the access token for the whole run.
  if (auto kept = tarnhollow::platform::keep_out_of_core_dumps(); !kept) {
    std::fprintf(stderr, "tarnhollow-app: %s\n", kept.error().message().c_str());
    return 1;
  }
  const Switches switches = read_switches(argc, argv);

  if (auto missing = missing_display()) {
    std::fprintf(stderr, "tarnhollow-app: %s\n", missing->c_str());
    return 1;
  }

  // A failure before the window (the library missing or not the expected interface) ends the
  // process with its text and no window.
  if (!switches.smoke) {
    try {
      if (!acquire_single_instance()) {
        write_redirect_signal(switches.link.value_or(""));
        return 0;
      }
    } catch (const std::exception& e) {
      // The data folder cannot hold the lock (refused, or not a real folder): say why and stop.
      std::fprintf(stderr, "tarnhollow-app: %s\n", e.what());
      return 1;
    }
    if (bindings::apply_pending_update()) return 0;
  } else if (auto dir = tarnhollow::platform::ensure_data_dir(); !dir) {
    // The smoke run holds no instance lock, but needs the data folder all the same: a folder
    // that is refused ends it with the reason, as it ends a normal start.
    std::fprintf(stderr, "tarnhollow-app: data folder: %s\n", dir.error().message().c_str());
    return 1;
  }

  // The library (and all it links) is loaded and relocated beside Qt's start and the window's
  // building, which need it only once the window is built. After the checks above: a process
  // that ends early never leaves a thread inside the loader.
  std::thread([] {
    bindings::preload();
    smoke_mark("library loaded");
  }).detach();

  // The window's own warnings (refused icons) go to the shared log, like the library's.
  if (auto dir = tarnhollow::platform::ensure_data_dir())
    tarnhollow::log::init(*dir / "tarnhollow.log");

  App app(argc, argv);
  // From the application object on, a fatal signal leaves its entry in the crash log too, as
  // any other failure does; before it, failures end the process with no entry.
  if (auto dir = tarnhollow::platform::data_dir_path())
    install_crash_signal_log(*dir / "crash.txt", tarnhollow::kVersion);
  tarnhollow::app::smoke_mark("application object");
  App::setApplicationName("tarnhollow");
  App::setDesktopFileName("tarnhollow");
  std::unique_ptr<CatalogWindow> window;
  try {
    window = std::make_unique<CatalogWindow>(switches.link, switches.smoke);
    window->show();
    window->activateWindow();
    smoke_mark("window shown");
  } catch (...) {
    crash(std::current_exception());
    throw;
  }
  App::exec();
  window.reset();

  // An update downloaded while the window was open is installed on the way out.
  if (!switches.smoke) (void)bindings::apply_pending_update();
  return 0;
}
