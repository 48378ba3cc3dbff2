// tarnhollow-app: the desktop window of the catalog.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>

#include "app/bindings/catalog.hpp"
#include "app/catalog_window.hpp"
#include "app/shell.hpp"
#include "base/log.hpp"
#include "platform/data_dir.hpp"
#include "platform/process.hpp"

namespace {

// A failure that escapes any work on the UI thread is written to the crash log and ends the
// process.
class App : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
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
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnhollow::app;
  std::signal(SIGPIPE, SIG_IGN);
  // The catalog library holds the login and the access token for the whole run.
  if (auto kept = tarnhollow::platform::keep_out_of_core_dumps(); !kept) {
    std::fprintf(stderr, "tarnhollow-app: %s\n", kept.error().message().c_str());
    return 1;
  }
  const Switches switches = read_switches(argc, argv);

  // No handler here on purpose: a failure before the window (the library missing or not the
  // expected interface) ends the process with its text and no window.
  if (!switches.smoke) {
    if (!acquire_single_instance()) {
      write_redirect_signal(switches.link.value_or(""));
      return 0;
    }
    if (bindings::apply_pending_update()) return 0;
  }

  // The window's own warnings (refused icons) go to the shared log, like the library's.
  if (auto dir = tarnhollow::platform::ensure_data_dir())
    tarnhollow::log::init(*dir / "tarnhollow.log");

  App app(argc, argv);
  App::setApplicationName("tarnhollow");
  App::setDesktopFileName("tarnhollow");
  std::unique_ptr<CatalogWindow> window;
  try {
    window = std::make_unique<CatalogWindow>(switches.link, switches.smoke);
    window->show();
    window->activateWindow();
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
