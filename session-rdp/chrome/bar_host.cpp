/*
 * Loads the toolbar library at run time, attaches it to a popup window and keeps its title, status
 * and buttons in step with the session's view. Calls go out through a table of function pointers.
 * Events come back through one callback that sets process-wide atomics and wakes the window's
 * loop, which then collects them with take_pending_actions() and pointer_over_bar().
 */
#include "session-rdp/chrome/bar_host.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"
#include "rdp/wire.hpp"
#include "session-rdp/chrome/bar_abi.h"
#include "session-rdp/chrome/identity.hpp"

namespace tarnhollow::session_rdp::chrome {

// Filled by mount(), which gives up if any entry is missing, so a Toolbar built there can call
// them without checking.
struct BarLibrary {
  thbar_attach_fn attach = nullptr;
  thbar_resize_fn resize = nullptr;
  thbar_detach_fn detach = nullptr;
  thbar_icon_fn icon = nullptr;
  thbar_view_fn view = nullptr;
};

namespace {

// Global because the callback receives a code and no context pointer, so toolbars in one process
// would share these. Atomic because the library may call from a thread of its own.
std::atomic<uint32_t> g_pending_actions{0};
std::atomic<uint8_t> g_pointer_over{0};
std::atomic<void (*)()> g_waker{nullptr};

extern "C" void bar_callback(uint32_t code) {
  // Each code becomes its own bit: 1 sets 2, 2 sets 4, 3 sets 8. Repeats before the next take
  // merge into one. The state is stored before the wake, so the woken loop finds it.
  if (code >= 1 && code <= 3)
    g_pending_actions.fetch_or(1u << code);
  else if (code == 10)
    g_pointer_over.store(1);
  else if (code == 11)
    g_pointer_over.store(0);
  else
    return;
  // The library's own events never reach the window's loop: wake it to take the change.
  if (auto wake = g_waker.load()) wake();
}

// UTF-16 with a terminating zero unit.
std::vector<uint16_t> utf16z(std::string_view text) {
  // Joins byte pairs, low byte first: "A" arrives as 41 00 and gives 0x0041 followed by the zero
  // unit.
  std::vector<uint8_t> le = rdp::wire::utf16le(text);
  std::vector<uint16_t> out(le.size() / 2 + 1, 0);
  for (size_t i = 0; i + 1 < le.size(); i += 2)
    out[i / 2] = static_cast<uint16_t>(le[i] | le[i + 1] << 8);
  return out;
}

}  // namespace

Result<std::filesystem::path> program_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe.parent_path();
}

Toolbar::Toolbar(std::unique_ptr<BarLibrary> lib, Language language)
    : lib_(std::move(lib)), language_(language) {}

Toolbar::~Toolbar() {
  // Runs before the members are destroyed, while the function table still exists.
  if (lib_) lib_->detach();
}

Result<std::unique_ptr<Toolbar>> Toolbar::mount(const std::filesystem::path& dir,
                                                unsigned long popup, int32_t width, int32_t height,
                                                Language language, const BarView& view) {
  const std::filesystem::path path = dir / BAR_LIBRARY_NAME;
  // Only an absolute path: a bare name would search the library path.
  if (!path.is_absolute()) return fail(path.string() + " não carregou");
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(path.string() + " não carregou");
  // The library is never unloaded: its code may still run on one of its threads.
  auto lib = std::make_unique<BarLibrary>();
  struct Sym {
    const char* name;
    void** slot;
  } syms[] = {{"thbar_attach", reinterpret_cast<void**>(&lib->attach)},
              {"thbar_resize", reinterpret_cast<void**>(&lib->resize)},
              {"thbar_detach", reinterpret_cast<void**>(&lib->detach)},
              {"thbar_icon", reinterpret_cast<void**>(&lib->icon)},
              {"thbar_view", reinterpret_cast<void**>(&lib->view)}};
  // All names are resolved before attach, so a missing one leaves nothing to detach.
  for (auto& s : syms) {
    *s.slot = dlsym(handle, s.name);
    if (!*s.slot) return fail(std::string(s.name) + " ausente");
  }
  const int32_t rc = lib->attach(popup, std::max(width, 1), std::max(height, 1), 0, bar_callback);
  if (rc != 0) {
    // No Toolbar exists yet whose destructor would do this.
    lib->detach();
    char text[32];
    std::snprintf(text, sizeof text, "thbar_attach: 0x%08x", static_cast<uint32_t>(rc));
    return fail(std::string(text));
  }
  // From here on the destructor detaches, on whatever path the object goes away.
  std::unique_ptr<Toolbar> bar(new Toolbar(std::move(lib), language));
  bar->placement_ = BarPlacement{0, 0, std::max(width, 1), std::max(height, 1), false, 0};
  const std::vector<uint8_t>* icon = view.icon ? &*view.icon : nullptr;
  std::vector<uint8_t> png = icon_png(icon, view.kind, 64);
  if (!png.empty()) bar->lib_->icon(png.data(), static_cast<uint32_t>(png.size()));
  bar->push_view(view);
  return bar;
}

void Toolbar::push_view(const BarView& view) {
  // Stands before the early return below, because a change of visibility alone must still reach
  // the slide.
  if (view.revealed != slide_.revealed) {
    slide_.revealed = view.revealed;
    slide_.force = true;
  }
  // Spares the library a call when title, mode and status are what it was last given.
  if (shown_title_ == view.title && shown_mode_ == view.mode && shown_status_ == status_) return;
  shown_title_ = view.title;
  shown_mode_ = view.mode;
  shown_status_ = status_;
  BarActions actions = bar_action_labels(view.mode, language_);
  // These locals own the buffers whose pointers are passed below, and they last only until this
  // function returns.
  auto title = utf16z(view.title);
  auto status = utf16z(status_);
  auto labels = utf16z(actions.labels);
  lib_->view(title.data(), status.data(), static_cast<uint32_t>(view.mode), actions.codes.data(),
             static_cast<uint32_t>(actions.codes.size()), labels.data());
}

void Toolbar::resize(int32_t width, int32_t height) {
  lib_->resize(width, height);
}

bool sync_bar_view(BarView& view, bool notice, bool reconnecting, bool full_screen,
                   const BarAutoHide& auto_hide, Toolbar* bar) {
  const BarMode mode = bar_mode(notice, reconnecting, full_screen);
  const bool revealed = auto_hide.visible();
  // Only mode and visibility are compared, so a changed title alone does not get past this line.
  // Without a bar the view is still updated.
  if (mode == view.mode && revealed == view.revealed) return false;
  view.mode = mode;
  view.revealed = revealed;
  if (bar) bar->push_view(view);
  return true;
}

void log_bar_mount(const Result<std::unique_ptr<Toolbar>>& mounted) {
  constexpr std::string_view LOG_TARGET = "tarnhollow_session_rdp::window";
  if (mounted) {
    log::info(LOG_TARGET, "barra WinUI montada");
    return;
  }
  log::warn(LOG_TARGET, "barra WinUI: " + mounted.error().message() +
                            "; barra nativa indisponível, sessão sem barra: valem os atalhos "
                            "(Ctrl+Alt+Enter sai da tela cheia) e fechar a janela desconecta");
}

uint32_t Toolbar::take_pending_actions() {
  // Reads and clears in one step, so an action arriving meanwhile is either returned now or kept
  // for the next call.
  return g_pending_actions.exchange(0);
}
void Toolbar::set_waker(void (*wake)()) {
  // The function runs inside the library's callback, on whichever thread that is. Null turns
  // waking off.
  g_waker.store(wake);
}
bool Toolbar::pointer_over_bar() {
  return g_pointer_over.load() != 0;
}

}  // namespace tarnhollow::session_rdp::chrome
