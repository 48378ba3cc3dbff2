#include "session-rdp/chrome/keyboard_layout.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace tarnhollow::session_rdp::chrome {

namespace {

constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::keyboard";

struct LayoutEntry {
  std::string_view layout;
  std::string_view variant;  // empty: the layout's default
  uint32_t id;
};

// XKB layouts and variants of the system keyboard configuration, with the ids of the matching
// Windows layouts. A variant without an entry takes its layout's plain id; one whose keys sit
// elsewhere than the layout's (Dvorak, the Swiss French of a Swiss keyboard) has its own.
constexpr LayoutEntry LAYOUTS[] = {
    // English
    {"us", "", 0x00000409},
    {"us", "intl", 0x00020409},
    {"us", "alt-intl", 0x00020409},
    {"us", "altgr-intl", 0x00020409},
    {"us", "dvorak", 0x00010409},
    {"us", "dvorak-intl", 0x00010409},
    {"us", "dvorak-alt-intl", 0x00010409},
    {"us", "dvorak-l", 0x00030409},
    {"us", "dvorak-r", 0x00040409},
    {"gb", "", 0x00000809},
    {"gb", "extd", 0x00000452},
    {"gb", "dvorak", 0x00010409},
    {"ie", "", 0x00001809},
    {"ca", "", 0x00001009},
    {"ca", "eng", 0x00000409},
    {"ca", "multix", 0x00011009},
    {"ca", "fr-legacy", 0x00000C0C},
    {"au", "", 0x00000409},
    {"nz", "", 0x00000409},
    {"za", "", 0x00000409},
    {"in", "eng", 0x00004009},
    // Portuguese and Spanish
    {"br", "", 0x00000416},
    {"pt", "", 0x00000816},
    {"es", "", 0x0000040A},
    {"latam", "", 0x0000080A},
    // Western and Northern Europe
    {"fr", "", 0x0000040C},
    {"fr", "afnor", 0x0001040C},
    {"fr", "bepo_afnor", 0x0002040C},
    {"be", "", 0x0000080C},
    {"ch", "", 0x00000807},
    {"ch", "fr", 0x0000100C},
    {"ch", "fr_nodeadkeys", 0x0000100C},
    {"ch", "fr_mac", 0x0000100C},
    {"de", "", 0x00000407},
    {"at", "", 0x00000407},
    {"it", "", 0x00000410},
    {"it", "ibm", 0x00010410},
    {"nl", "", 0x00000413},
    {"dk", "", 0x00000406},
    {"no", "", 0x00000414},
    {"se", "", 0x0000041D},
    {"fi", "", 0x0000040B},
    {"is", "", 0x0000040F},
    {"mt", "", 0x0000043A},
    // Central and Eastern Europe
    {"pl", "", 0x00000415},
    {"cz", "", 0x00000405},
    {"cz", "qwerty", 0x00010405},
    {"sk", "", 0x0000041B},
    {"sk", "qwerty", 0x0001041B},
    {"hu", "", 0x0000040E},
    {"hu", "qwerty", 0x0001040E},
    {"ro", "", 0x00020418},
    {"ro", "std", 0x00010418},
    {"ro", "winkeys", 0x00000418},
    {"si", "", 0x00000424},
    {"hr", "", 0x0000041A},
    {"rs", "", 0x00000C1A},
    {"rs", "latin", 0x0000081A},
    {"mk", "", 0x0000042F},
    {"bg", "", 0x00000402},
    {"bg", "phonetic", 0x00020402},
    {"gr", "", 0x00000408},
    {"tr", "", 0x0000041F},
    {"tr", "f", 0x0001041F},
    {"ee", "", 0x00000425},
    {"lv", "", 0x00000426},
    {"lt", "", 0x00010427},
    {"lt", "ibm", 0x00000427},
    {"lt", "std", 0x00020427},
    {"ru", "", 0x00000419},
    {"ru", "typewriter", 0x00010419},
    {"ru", "phonetic", 0x00020419},
    {"ua", "", 0x00000422},
    {"by", "", 0x00000423},
    {"kz", "", 0x0000043F},
    {"ge", "", 0x00000437},
    {"am", "", 0x0000042B},
    {"az", "", 0x0000042C},
    // Middle East and Asia
    {"il", "", 0x0000040D},
    {"ara", "", 0x00000401},
    {"ara", "azerty", 0x00020401},
    {"ir", "", 0x00000429},
    {"pk", "", 0x00000420},
    {"in", "", 0x00000439},
    {"th", "", 0x0000041E},
    {"vn", "", 0x0000042A},
    {"jp", "", 0x00000411},
    {"kr", "", 0x00000412},
    {"cn", "", 0x00000804},
    {"tw", "", 0x00000404},
};

std::string_view nth(std::string_view list, int index) {
  for (int i = 0; i < index; ++i) {
    auto comma = list.find(',');
    if (comma == std::string_view::npos) return {};
    list.remove_prefix(comma + 1);
  }
  return list.substr(0, list.find(','));
}

// What the X display said of its keyboard: the rules names and the active group.
struct KeyboardNames {
  std::vector<std::string> fields;  // rules, model, layouts, variants, options
  int group = 0;
  bool lost = false;  // the display went away while it was read
};

KeyboardNames read_keyboard_names() {
  KeyboardNames read;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return read;
  // A display that goes away while it is read must not end the process (Xlib's own end
  // exits without a word to the launcher): the calls after the loss fail, the layout stays
  // the default, and the window's own opening of the display reports the loss.
  // Runs before the window opens the display, while no other thread calls Xlib: the
  // process-wide handler is this read's own until the connection is closed.
  const XIOErrorHandler previous = XSetIOErrorHandler([](Display*) { return 0; });
  XSetIOErrorExitHandler(
      dpy, [](Display*, void* flag) { *static_cast<bool*>(flag) = true; }, &read.lost);
  // _XKB_RULES_NAMES: rules, model, layouts, variants, options, each NUL-terminated.
  Atom names = XInternAtom(dpy, "_XKB_RULES_NAMES", True);
  if (names != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), names, 0, 1024, False, XA_STRING, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
      if (format == 8) {
        std::string_view all(reinterpret_cast<const char*>(data), count);
        size_t start = 0;
        while (start <= all.size() && read.fields.size() < 5) {
          size_t end = all.find('\0', start);
          if (end == std::string_view::npos) end = all.size();
          read.fields.emplace_back(all.substr(start, end - start));
          start = end + 1;
        }
      }
      XFree(data);
    }
  }
  XkbStateRec state{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) read.group = state.group;
  XCloseDisplay(dpy);
  XSetIOErrorHandler(previous);
  return read;
}

}  // namespace

std::optional<uint32_t> layout_entry(std::string_view layout, std::string_view variant) {
  std::optional<uint32_t> plain;
  for (const auto& e : LAYOUTS) {
    if (e.layout != layout) continue;
    if (e.variant == variant) return e.id;
    if (e.variant.empty()) plain = e.id;
  }
  return plain;
}

uint32_t keyboard_layout_id(std::string_view layouts, std::string_view variants, int group) {
  if (group < 0 || group > 3) group = 0;
  return layout_entry(nth(layouts, group), nth(variants, group)).value_or(DEFAULT_KEYBOARD_LAYOUT);
}

namespace {

// One read of the display on a thread of its own. Xlib waits for the display's answers
// without a limit, and a display that accepted the connection and never answers (a stopped X
// server) would hold the start for good: the read is waited for within a bound, and a thread
// inside Xlib cannot be called back, so it is never joined.
struct Read {
  std::mutex lock;
  std::condition_variable done;
  std::optional<KeyboardNames> names;
};

std::shared_ptr<Read> start_read() {
  auto read = std::make_shared<Read>();
  std::thread([read] {
    KeyboardNames names = read_keyboard_names();
    std::lock_guard hold(read->lock);
    read->names = std::move(names);
    read->done.notify_all();
  }).detach();
  return read;
}

// The read begun ahead, for the next sync to take.
std::mutex g_ahead_lock;
std::shared_ptr<Read> g_ahead;

}  // namespace

void begin_keyboard_layout_read() {
  std::lock_guard hold(g_ahead_lock);
  if (g_ahead) return;
  try {
    g_ahead = start_read();
  } catch (const std::system_error&) {
    // No thread to spare: the sync reads by itself.
  }
}

Result<uint32_t> sync_keyboard_layout(std::chrono::milliseconds bound) {
  std::shared_ptr<Read> read;
  {
    std::lock_guard hold(g_ahead_lock);
    read = std::exchange(g_ahead, nullptr);
  }
  std::optional<KeyboardNames> names;
  if (!read) {
    try {
      read = start_read();
    } catch (const std::system_error&) {
      names = read_keyboard_names();  // no thread to spare: read without the bound
    }
  }
  if (read) {
    std::unique_lock hold(read->lock);
    if (read->done.wait_for(hold, bound, [&] { return read->names.has_value(); }))
      names = std::move(read->names);
  }
  if (!names) {
    // The thread inside Xlib is left to its wait, and the start ends.
    const char* display = std::getenv("DISPLAY");
    const std::string text =
        fmt::format("sem janela: o display X {}{}não respondeu em {:g} s", display ? display : "",
                    display && *display ? " " : "", std::chrono::duration<double>(bound).count());
    log::warn(LOG_TARGET, text);
    return fail(text);
  }
  uint32_t id = DEFAULT_KEYBOARD_LAYOUT;
  if (names->lost) {
    log::warn(LOG_TARGET,
              "a conexão com o display X caiu ao ler o layout de teclado; vale o padrão");
  } else if (names->fields.size() >= 3) {
    const int group = names->group >= 0 && names->group <= 3 ? names->group : 0;
    const std::string_view layout = nth(names->fields[2], group);
    const std::string_view variant = names->fields.size() >= 4 ? nth(names->fields[3], group) : "";
    if (auto known = layout_entry(layout, variant)) {
      id = *known;
    } else {
      log::info(LOG_TARGET, "layout de teclado sem correspondência; vale o padrão",
                {{"layout", std::string(layout)}, {"variante", std::string(variant)}});
    }
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08X", id);
  log::info(LOG_TARGET, std::string("layout de teclado local: ") + text);
  return id;
}

}  // namespace tarnhollow::session_rdp::chrome
