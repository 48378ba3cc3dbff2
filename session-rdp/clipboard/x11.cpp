#include "session-rdp/clipboard/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "rdp/wire.hpp"
#include "session-rdp/clipboard/files.hpp"
#include "session-rdp/clipboard/image.hpp"
#include "session-rdp/clipboard/named.hpp"
#include "session-rdp/clipboard/x11_property.hpp"

namespace tarnhollow::session_rdp::clipboard {

namespace cl = rdp::cliprdr;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> unicode_text_from_utf8(std::string_view text) {
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf.push_back('\r');
    crlf.push_back(text[i]);
  }
  auto out = rdp::wire::utf16le(crlf);
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::string utf8_from_unicode_text(std::span<const uint8_t> data) {
  const std::string text = rdp::wire::from_utf16le(data);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

namespace {

// A requestor reading an answer of ours in chunks takes each one within this.
constexpr auto READ_TIMEOUT = std::chrono::seconds(5);
// Longer than the channel's own time-out for an unanswered data request (60 s).
constexpr auto ASK_LIMIT = std::chrono::seconds(65);
// Chunk of an incremental transfer, and the size above which one is used.
constexpr size_t INCR_CHUNK = 64 * 1024;

struct Atoms {
  Atom clipboard, targets, timestamp, multiple, incr, utf8, text_plain, string, text, uri_list,
      gnome_files, atom_pair, png, bmp, secret_hint;
};

// Each read of the local clipboard goes into the next of these properties of our window, so an
// owner that answers an earlier read late writes where the current read does not look.
constexpr const char* READ_PROPERTIES[] = {"TARNHOLLOW_CLIPBOARD", "TARNHOLLOW_CLIPBOARD_1",
                                           "TARNHOLLOW_CLIPBOARD_2", "TARNHOLLOW_CLIPBOARD_3"};
constexpr size_t READ_PROPERTY_COUNT = std::size(READ_PROPERTIES);

// Distinct format names made into atoms by one component: atoms live as long as the X server,
// so a server inventing new names copy after copy is not followed past this.
constexpr size_t MAX_INTERNED_NAMES = 2048;

// A BMP file is a 14-byte file header and a device-independent bitmap.
constexpr size_t BMP_FILE_HEADER = 14;

// One answer being sent in chunks to a requestor that asked for it (INCR).
struct Outgoing {
  Window requestor = 0;
  Atom property = 0;
  Atom type = 0;
  std::vector<uint8_t> data;
  size_t sent = 0;
  Clock::time_point last;
};

// A local paste waiting for the remote data.
struct Waiting {
  Window requestor = 0;
  Atom selection = 0, target = 0, property = 0;
  Time time = 0;
  uint32_t format_id = 0;  // the remote format it waits for
};

// A format crossing by name, with its target's atom.
struct NamedTarget {
  Atom atom = None;
  uint32_t format_id = 0;
  Conversion conversion = Conversion::Same;
};

using Task = std::function<void()>;

// Requestors may vanish mid-transfer: errors on our own connections are ignored, others go to
// the handler that was there before.
std::mutex g_displays_mu;
std::vector<Display*> g_displays;
XErrorHandler g_previous = nullptr;

int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_displays_mu);
    if (std::find(g_displays.begin(), g_displays.end(), d) != g_displays.end()) return 0;
  }
  return g_previous ? g_previous(d, e) : 0;
}

void watch_errors(Display* d) {
  std::lock_guard lock(g_displays_mu);
  if (g_displays.empty()) {
    XErrorHandler old = XSetErrorHandler(on_x_error);
    if (old != on_x_error) g_previous = old;
  }
  g_displays.push_back(d);
}

void unwatch_errors(Display* d) {
  std::lock_guard lock(g_displays_mu);
  std::erase(g_displays, d);
}

}  // namespace

struct X11Clipboard::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  int xfixes_event = 0;
  Atoms a{};
  Atom read_properties[READ_PROPERTY_COUNT] = {};
  size_t next_read_property = 0;
  Sink sink;
  int wake[2] = {-1, -1};
  std::jthread thread;
  std::stop_token stop;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;  // guarded by done_mu

  mutable std::mutex mu;
  std::deque<Task> tasks;
  std::vector<std::filesystem::path> files;  // guarded by mu
  // The server's requests for local data not yet taken up, in their order: a run of requests
  // for one format is answered from one read of the local clipboard, so a server that asks
  // again and again costs one read (and one task) a run, not one each.
  struct LocalAsk {
    uint32_t format_id = 0;
    size_t count = 0;
  };
  std::deque<LocalAsk> local_asks;  // guarded by mu

  // Thread state.
  bool owner = false;
  bool remote_text = false;
  std::optional<std::string> remote_cache;  // the remote text of this ownership, once fetched
  // Each remote copy taken over counts one up: data asked for an earlier copy is not this one's.
  uint64_t copy = 0;
  // The channel answers one data request at a time: a second one sent before the first came
  // back would take its answer. Requests wait here for their turn; one asked for longer than
  // the channel's own time-out (a reconnection lost it) no longer holds the others back.
  struct Asked {
    uint32_t format_id = 0;
    uint64_t copy = 0;
    Clock::time_point since;
  };
  std::optional<Asked> asking;
  std::deque<uint32_t> to_ask;
  // The remote image of this ownership: the bitmap format the server offered, and its data
  // once fetched.
  std::optional<uint32_t> remote_image;
  std::optional<std::vector<uint8_t>> image_cache;
  bool reading = false;         // inside a selection read: a new copy is looked at afterwards
  bool change_pending = false;  // the local clipboard changed and was not yet read
  // The server's named formats of this ownership, and the data of the one fetched last.
  std::vector<NamedTarget> remote_named;
  std::optional<std::pair<uint32_t, std::vector<uint8_t>>> named_cache;
  // The local owner's named formats as last announced.
  std::vector<NamedTarget> local_named;
  std::unordered_map<std::string, Atom> interned;
  bool warned_remote_names = false, warned_local_names = false;
  std::vector<Waiting> waiting;
  std::vector<Outgoing> outgoing;
  std::vector<cl::Format> local_formats;

  ~Impl() {
    if (dpy) {
      XCloseDisplay(dpy);
      unwatch_errors(dpy);
    }
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  void post(Task t) {
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(t));
    }
    const char b = 1;
    (void)!::write(wake[1], &b, 1);
  }

  void send(ClipboardCommand c) {
    if (sink) sink(std::move(c));
  }

  void run() {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (XPending(dpy) == 0) ::poll(fds, 2, 500);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      run_tasks();
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      expire_outgoing();
      if (change_pending && !reading) {
        change_pending = false;
        local_changed();
      }
    }
  }

  void run_tasks() {
    while (!stop.stop_requested()) {
      Task t;
      {
        std::lock_guard lock(mu);
        if (tasks.empty()) return;
        t = std::move(tasks.front());
        tasks.pop_front();
      }
      t();
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == xfixes_event + XFixesSelectionNotify) {
      auto& sn = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (sn.selection == a.clipboard && sn.owner != win) {
        owner = false;
        remote_cache.reset();
        fail_waiting();
        change_pending = true;
      }
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        selection_request(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == a.clipboard) {
          owner = false;
          remote_cache.reset();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continue_outgoing(ev.xproperty);
        break;
      default:
        break;
    }
  }

  // Waits for the next event that may concern `read`: a SelectionNotify or a new property
  // value on our window (other events are handled meanwhile). False at the read's deadline or
  // when the thread is asked to stop.
  bool wait_read_event(const SelectionRead& read, XEvent& out) {
    const auto deadline = read.deadline();
    while (Clock::now() < deadline && !stop.stop_requested()) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.xany.window == win &&
            (ev.type == SelectionNotify ||
             (ev.type == PropertyNotify && ev.xproperty.state == PropertyNewValue))) {
          out = ev;
          return true;
        }
        handle(ev);
      }
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ::poll(&fd, 1, static_cast<int>(std::clamp<long long>(left, 0, 100)));
    }
    return false;
  }

  // Reads `property` of our window, deleting it; nullopt on failure.
  std::optional<std::vector<uint8_t>> take_property(Atom property, Atom& type) {
    PropertyPieces pieces;
    for (;;) {
      Atom actual = None;
      int fmt = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, win, property, pieces.offset(), 1 << 20, False, AnyPropertyType,
                             &actual, &fmt, &n, &after, &data) != Success)
        return std::nullopt;
      const auto next = pieces.add(actual, fmt, n, after, data);
      if (data) XFree(data);
      type = actual;
      if (next == PropertyPieces::Next::Failed) return std::nullopt;
      if (next == PropertyPieces::Next::Whole) break;
    }
    XDeleteProperty(dpy, win, property);
    XFlush(dpy);
    return pieces.take();
  }

  // Reads CLIPBOARD in `target` from its owner, with incremental transfers.
  std::optional<std::vector<uint8_t>> read_selection(Atom target) {
    reading = true;
    auto out = read_selection_now(target);
    reading = false;
    return out;
  }

  std::optional<std::vector<uint8_t>> read_selection_now(Atom target) {
    const Atom property = read_properties[next_read_property];
    next_read_property = (next_read_property + 1) % READ_PROPERTY_COUNT;
    SelectionRead read(target, property, a.incr, Clock::now());
    XDeleteProperty(dpy, win, property);
    XConvertSelection(dpy, a.clipboard, target, property, win, CurrentTime);
    XFlush(dpy);
    while (read.waiting()) {
      XEvent ev;
      if (!wait_read_event(read, ev)) {
        if (stop.stop_requested()) return std::nullopt;
        read.waited(Clock::now());
        continue;
      }
      const bool ours = ev.type == SelectionNotify
                            ? ev.xselection.selection == a.clipboard &&
                                  read.notified(ev.xselection.target, ev.xselection.property)
                            : read.chunk_ready(ev.xproperty.atom);
      if (!ours || read.state() == SelectionRead::State::Failed) continue;
      Atom type = None;
      auto bytes = take_property(property, type);
      read.property_taken(std::move(bytes), type, Clock::now());
    }
    if (read.state() == SelectionRead::State::Whole) return read.take();
    switch (read.failure()) {
      case SelectionRead::Failure::TooLarge:
        log::warn(LOG_TARGET, "clipboard: dados locais grandes demais");
        break;
      case SelectionRead::Failure::TimedOut:
        log::warn(LOG_TARGET, "clipboard: leitura local acima do tempo limite");
        break;
      default:
        break;
    }
    // What the owner may still write there belongs to no read.
    XDeleteProperty(dpy, win, property);
    XFlush(dpy);
    return std::nullopt;
  }

  std::vector<Atom> read_targets() {
    std::vector<Atom> out;
    auto data = read_selection(a.targets);
    if (!data) return out;
    for (unsigned long atom : atoms_from_property(*data)) out.push_back(atom);
    return out;
  }

  bool has(const std::vector<Atom>& list, Atom x) {
    return std::find(list.begin(), list.end(), x) != list.end();
  }

  // The local clipboard changed: report its formats, keep its file list.
  void local_changed() {
    local_formats.clear();
    local_named.clear();
    std::vector<std::filesystem::path> paths;
    if (XGetSelectionOwner(dpy, a.clipboard) != None) {
      const auto targets = read_targets();
      if (has(targets, a.utf8) || has(targets, a.text_plain) || has(targets, a.string))
        local_formats.push_back({CF_UNICODETEXT, ""});
      if (secret_copy(targets)) {
        // A password: a paste of text is all it is for.
        log::info(LOG_TARGET, "clipboard: cópia local secreta, anunciada só como texto");
        {
          std::lock_guard lock(mu);
          files.clear();
        }
        send({clip::CopyFormats{local_formats}});
        return;
      }
      if (has(targets, a.png) || has(targets, a.bmp)) local_formats.push_back({CF_DIB, ""});
      const Atom file_target = has(targets, a.gnome_files) ? a.gnome_files
                               : has(targets, a.uri_list)  ? a.uri_list
                                                           : None;
      if (file_target != None) {
        if (auto data = read_selection(file_target)) {
          paths = paths_from_uri_list(
              std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
          if (!paths.empty()) local_formats.push_back({cl::CF_HDROP, ""});
        }
      }
      announce_named(targets);
    }
    {
      std::lock_guard lock(mu);
      files = std::move(paths);
    }
    send({clip::CopyFormats{local_formats}});
  }

  // The owner marks the copy as a password.
  bool secret_copy(const std::vector<Atom>& targets) {
    if (!has(targets, a.secret_hint)) return false;
    const auto hint = read_selection(a.secret_hint);
    return hint && secret_copy_hint(*hint);
  }

  // The owner's other public targets, announced by name.
  void announce_named(const std::vector<Atom>& targets) {
    std::vector<Atom> atoms(targets.begin(),
                            targets.begin() + std::min(targets.size(), MAX_LOCAL_TARGETS));
    std::vector<std::string> names;
    std::unordered_map<std::string, Atom> atom_of;
    if (!atoms.empty()) {
      std::vector<char*> raw(atoms.size(), nullptr);
      // An atom the server does not know leaves its name null.
      XGetAtomNames(dpy, atoms.data(), static_cast<int>(atoms.size()), raw.data());
      for (size_t i = 0; i < raw.size(); ++i) {
        names.emplace_back(raw[i] ? raw[i] : "");
        atom_of.emplace(names.back(), atoms[i]);
        if (raw[i]) XFree(raw[i]);
      }
    }
    // What lies past the targets looked at counts as left out.
    for (size_t i = atoms.size(); i < targets.size(); ++i) names.emplace_back();
    auto named = local_named_formats(names);
    if (named.left_out > 0 && !warned_local_names) {
      warned_local_names = true;
      log::warn(LOG_TARGET, "clipboard: formatos locais não anunciados",
                {{"formatos", std::to_string(named.left_out)}});
    }
    for (auto& f : named.formats) {
      local_named.push_back({atom_of[f.target], f.format_id, f.conversion});
      local_formats.push_back({f.format_id, std::move(f.format)});
    }
  }

  // Answers the oldest run of requests, each with its own answer (the sink counts each one
  // against the bound of answers waiting and refuses past it).
  void answer_local() {
    LocalAsk ask;
    {
      std::lock_guard lock(mu);
      if (local_asks.empty()) return;
      ask = local_asks.front();
      local_asks.pop_front();
    }
    clip::FormatData answer = local_answer(ask.format_id);
    for (size_t k = 1; k < ask.count; ++k) send({clip::FormatData(answer)});
    send({std::move(answer)});
  }

  clip::FormatData local_answer(uint32_t format_id) {
    // A change not looked at yet: what the server may read is decided for the new copy first.
    if (change_pending) {
      change_pending = false;
      local_changed();
    }
    // Only what the last announcement offered is read for the server.
    if (std::none_of(local_formats.begin(), local_formats.end(),
                     [&](const cl::Format& f) { return f.id == format_id; }))
      return {{}, true};
    if (format_id == CF_UNICODETEXT && !owner) {
      std::optional<std::vector<uint8_t>> data = read_selection(a.utf8);
      if (!data) data = read_selection(a.string);  // Latin-1 owners
      if (data) {
        return {unicode_text_from_utf8(
                    std::string_view(reinterpret_cast<const char*>(data->data()), data->size())),
                false};
      }
    }
    if (format_id == CF_DIB && !owner) {
      if (auto dib = local_image()) return {std::move(*dib), false};
    }
    const auto named = std::find_if(local_named.begin(), local_named.end(),
                                    [&](const NamedTarget& t) { return t.format_id == format_id; });
    if (named != local_named.end() && !owner) {
      if (auto data = read_selection(named->atom)) {
        auto bytes = channel_bytes(named->conversion, *data);
        if (bytes.size() <= cl::MAX_FORMAT_DATA) return {std::move(bytes), false};
        log::warn(LOG_TARGET, "clipboard: dados locais grandes demais");
      }
    }
    return {{}, true};
  }

  // The local image as a device-independent bitmap: PNG where the owner offers it, else BMP.
  std::optional<std::vector<uint8_t>> local_image() {
    if (auto png = read_selection(a.png)) {
      if (auto dib = dib_from_png(*png)) return dib;
      log::warn(LOG_TARGET, "clipboard: imagem local ilegível");
      return std::nullopt;
    }
    auto bmp = read_selection(a.bmp);
    if (!bmp) return std::nullopt;
    // Checked as the remote side would: only what converts back to a picture is sent.
    if (bmp->size() > BMP_FILE_HEADER && (*bmp)[0] == 'B' && (*bmp)[1] == 'M') {
      std::vector<uint8_t> dib(bmp->begin() + BMP_FILE_HEADER, bmp->end());
      if (png_from_dib(dib)) return dib;
    }
    log::warn(LOG_TARGET, "clipboard: imagem local ilegível");
    return std::nullopt;
  }

  void take_ownership(std::vector<cl::Format> formats) {
    ++copy;
    remote_text = std::any_of(formats.begin(), formats.end(),
                              [](const cl::Format& f) { return f.id == CF_UNICODETEXT; });
    remote_cache.reset();
    remote_image.reset();
    for (uint32_t id : {CF_DIB, CF_DIBV5}) {
      if (!remote_image && std::any_of(formats.begin(), formats.end(),
                                       [id](const cl::Format& f) { return f.id == id; }))
        remote_image = id;
    }
    image_cache.reset();
    offer_named(formats);
    fail_waiting();
    XSetSelectionOwner(dpy, a.clipboard, win, CurrentTime);
    owner = XGetSelectionOwner(dpy, a.clipboard) == win;
    XFlush(dpy);
    if (!owner) send({clip::Failure{"não foi possível assumir a área de transferência"}});
  }

  // The server's named formats, offered under targets of their names.
  void offer_named(const std::vector<cl::Format>& formats) {
    remote_named.clear();
    named_cache.reset();
    auto named = remote_named_formats(formats);
    std::vector<char*> missing;
    for (const auto& f : named.formats)
      if (!interned.contains(f.target) && interned.size() + missing.size() < MAX_INTERNED_NAMES &&
          std::none_of(missing.begin(), missing.end(),
                       [&](const char* m) { return f.target == m; }))
        missing.push_back(const_cast<char*>(f.target.c_str()));
    if (!missing.empty()) {
      std::vector<Atom> atoms(missing.size(), None);
      if (XInternAtoms(dpy, missing.data(), static_cast<int>(missing.size()), False, atoms.data()))
        for (size_t i = 0; i < missing.size(); ++i) interned.emplace(missing[i], atoms[i]);
    }
    for (const auto& f : named.formats) {
      const auto it = interned.find(f.target);
      if (it == interned.end() || it->second == None) {
        ++named.left_out;
        continue;
      }
      remote_named.push_back({it->second, f.format_id, f.conversion});
    }
    if (named.left_out > 0 && !warned_remote_names) {
      warned_remote_names = true;
      log::warn(LOG_TARGET, "clipboard: formatos do servidor não oferecidos",
                {{"formatos", std::to_string(named.left_out)}});
    }
  }

  const NamedTarget* named_target(Atom t) const {
    for (const auto& n : remote_named)
      if (n.atom == t) return &n;
    return nullptr;
  }

  bool text_target(Atom t) const {
    return t == a.utf8 || t == a.text_plain || t == a.string || t == a.text;
  }
  bool image_target(Atom t) const { return t == a.png || t == a.bmp; }

  void notify(const Waiting& w, Atom property) {
    XEvent ev{};
    ev.xselection.type = SelectionNotify;
    ev.xselection.display = dpy;
    ev.xselection.requestor = w.requestor;
    ev.xselection.selection = w.selection;
    ev.xselection.target = w.target;
    ev.xselection.property = property;
    ev.xselection.time = w.time;
    XSendEvent(dpy, w.requestor, False, NoEventMask, &ev);
    XFlush(dpy);
  }

  void selection_request(const XSelectionRequestEvent& r) {
    Waiting w{r.requestor, r.selection, r.target, r.property == None ? r.target : r.property,
              r.time};
    if (r.selection != a.clipboard || !owner) return notify(w, None);
    if (r.target == a.targets) {
      std::vector<Atom> list{a.targets, a.timestamp};
      if (remote_text) list.insert(list.end(), {a.utf8, a.text_plain, a.string, a.text});
      if (remote_image) list.insert(list.end(), {a.png, a.bmp});
      for (const auto& n : remote_named) list.push_back(n.atom);
      XChangeProperty(dpy, w.requestor, w.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
      return notify(w, w.property);
    }
    if (r.target == a.timestamp) {
      long t = CurrentTime;
      XChangeProperty(dpy, w.requestor, w.property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      return notify(w, w.property);
    }
    if (remote_image && image_target(r.target)) {
      if (image_cache) return answer_image(w);
      w.format_id = *remote_image;
      waiting.push_back(w);
      return ask_remote(*remote_image);
    }
    if (const NamedTarget* named = named_target(r.target)) {
      if (named_cache && named_cache->first == named->format_id) return answer_named(w, *named);
      w.format_id = named->format_id;
      waiting.push_back(w);
      return ask_remote(named->format_id);
    }
    if (!remote_text || !text_target(r.target)) return notify(w, None);
    if (remote_cache) return answer_text(w);
    w.format_id = CF_UNICODETEXT;
    waiting.push_back(w);
    ask_remote(CF_UNICODETEXT);
  }

  void ask_remote(uint32_t format_id) {
    if (asking && Clock::now() - asking->since > ASK_LIMIT) asking.reset();
    // Asked already for this copy; a request for an earlier copy does not count.
    if ((asking && asking->format_id == format_id && asking->copy == copy) ||
        std::find(to_ask.begin(), to_ask.end(), format_id) != to_ask.end())
      return;
    if (asking) return to_ask.push_back(format_id);
    asking = Asked{format_id, copy, Clock::now()};
    send({clip::PasteRequest{format_id}});
  }

  // The answer to the request asked last came: the next one waiting goes out.
  void asked_answered(uint32_t format_id) {
    if (!asking || asking->format_id != format_id) return;
    asking.reset();
    if (to_ask.empty()) return;
    const uint32_t next = to_ask.front();
    to_ask.pop_front();
    ask_remote(next);
  }

  void answer_image(const Waiting& w) {
    std::optional<std::vector<uint8_t>> bytes;
    Atom type = w.target;
    if (w.target == a.png) {
      bytes = png_from_dib(*image_cache);
    } else if (png_from_dib(*image_cache)) {
      // A BMP file: its header, then the bitmap as it came.
      const uint32_t total = static_cast<uint32_t>(BMP_FILE_HEADER + image_cache->size());
      const uint32_t offset =
          static_cast<uint32_t>(BMP_FILE_HEADER + dib_pixels_offset(*image_cache).value_or(0));
      bytes = std::vector<uint8_t>{'B', 'M'};
      for (uint32_t v : {total, 0u, offset})
        for (int i = 0; i < 4; ++i) bytes->push_back(uint8_t(v >> (8 * i)));
      bytes->resize(BMP_FILE_HEADER);
      bytes->insert(bytes->end(), image_cache->begin(), image_cache->end());
    }
    if (!bytes) {
      log::warn(LOG_TARGET, "clipboard: imagem remota ilegível");
      return notify(w, None);
    }
    send_bytes(w, type, std::move(*bytes));
  }

  // Answers from the named data fetched last, converted for the target asked for.
  void answer_named(const Waiting& w, const NamedTarget& named) {
    auto bytes = target_bytes(named.conversion, named_cache->second);
    if (!bytes) {
      log::warn(LOG_TARGET, "clipboard: dados remotos ilegíveis");
      return notify(w, None);
    }
    send_bytes(w, w.target, std::move(*bytes));
  }

  void answer_text(const Waiting& w) {
    std::string text = *remote_cache;
    Atom type = w.target == a.string ? XA_STRING : w.target == a.text_plain ? a.text_plain : a.utf8;
    if (w.target == a.string) {
      // Latin-1 for the old target; what it cannot hold becomes '?'.
      std::string latin;
      auto units = rdp::wire::utf16le(text);
      for (size_t i = 0; i + 1 < units.size(); i += 2) {
        const unsigned u = units[i] | (units[i + 1] << 8);
        latin.push_back(u < 256 ? static_cast<char>(u) : '?');
      }
      text = std::move(latin);
    }
    send_bytes(w, type, std::vector<uint8_t>(text.begin(), text.end()));
  }

  // Answers a request with `bytes`, in chunks when they are large.
  void send_bytes(const Waiting& w, Atom type, std::vector<uint8_t> bytes) {
    if (bytes.size() > INCR_CHUNK) {
      XSelectInput(dpy, w.requestor, PropertyChangeMask);
      long size = static_cast<long>(bytes.size());
      XChangeProperty(dpy, w.requestor, w.property, a.incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      outgoing.push_back({w.requestor, w.property, type, std::move(bytes), 0, Clock::now()});
      return notify(w, w.property);
    }
    XChangeProperty(dpy, w.requestor, w.property, type, 8, PropModeReplace, bytes.data(),
                    static_cast<int>(bytes.size()));
    notify(w, w.property);
  }

  void continue_outgoing(const XPropertyEvent& p) {
    for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
      if (it->requestor != p.window || it->property != p.atom) continue;
      const size_t n = std::min(INCR_CHUNK, it->data.size() - it->sent);
      XChangeProperty(dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                      it->data.data() + it->sent, static_cast<int>(n));
      it->sent += n;
      it->last = Clock::now();
      if (n == 0) {
        XSelectInput(dpy, it->requestor, NoEventMask);
        outgoing.erase(it);
      }
      XFlush(dpy);
      return;
    }
  }

  // A requestor that stopped reading is given up.
  void expire_outgoing() {
    const auto now = Clock::now();
    std::erase_if(outgoing, [&](const Outgoing& o) { return now - o.last > READ_TIMEOUT; });
  }

  void fail_waiting() {
    for (const auto& w : waiting) notify(w, None);
    waiting.clear();
    to_ask.clear();
  }

  void got_remote(uint32_t format_id, bool ok, std::vector<uint8_t> data) {
    // The answer to a request of an earlier copy (or to none) is dropped; the pastes of this
    // copy are asked for afresh.
    const bool current = asking && asking->format_id == format_id && asking->copy == copy;
    asked_answered(format_id);
    if (!current) return;
    const bool image = remote_image && format_id == *remote_image;
    const bool text = format_id == CF_UNICODETEXT;
    const bool named = std::any_of(remote_named.begin(), remote_named.end(),
                                   [&](const NamedTarget& n) { return n.format_id == format_id; });
    if (!text && !image && !named) return;
    if (ok && owner) {
      if (image)
        image_cache = std::move(data);
      else if (text)
        remote_cache = utf8_from_unicode_text(data);
      else
        named_cache.emplace(format_id, std::move(data));
    }
    // Only the requests for this format are answered now; the others keep waiting.
    std::vector<Waiting> mine, others;
    for (const auto& w : waiting) (w.format_id == format_id ? mine : others).push_back(w);
    waiting = std::move(others);
    for (const auto& w : mine) {
      const NamedTarget* target = named_target(w.target);
      if (!ok || !owner)
        notify(w, None);
      else if (image)
        answer_image(w);
      else if (text)
        answer_text(w);
      else if (target)
        answer_named(w, *target);
      else
        notify(w, None);
    }
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool X11Clipboard::stop(std::chrono::milliseconds limit) {
  if (!impl_->thread.joinable()) return true;
  impl_->thread.request_stop();
  impl_->post([] {});
  std::unique_lock lock(impl_->done_mu);
  if (!impl_->done_cv.wait_for(lock, limit, [this] { return impl_->done; })) return false;
  lock.unlock();
  impl_->thread.join();
  return true;
}

X11Clipboard::~X11Clipboard() {
  if (!impl_->thread.joinable()) return;
  if (!stop(std::chrono::seconds(1))) {
    // Still inside a call on its connection: it keeps what it uses until the process ends.
    impl_->thread.detach();
    (void)impl_.release();
  }
}

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::start(const std::string& display, Sink sink) {
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe: falhou");
  impl->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!impl->dpy) return fail("não foi possível abrir o display X");
  watch_errors(impl->dpy);
  int error_base = 0;
  if (!XFixesQueryExtension(impl->dpy, &impl->xfixes_event, &error_base))
    return fail("extensão XFIXES ausente");
  Display* d = impl->dpy;
  impl->win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, impl->win, PropertyChangeMask);
  auto atom = [d](const char* n) { return XInternAtom(d, n, False); };
  impl->a = {atom("CLIPBOARD"),
             atom("TARGETS"),
             atom("TIMESTAMP"),
             atom("MULTIPLE"),
             atom("INCR"),
             atom("UTF8_STRING"),
             atom("text/plain;charset=utf-8"),
             XA_STRING,
             atom("TEXT"),
             atom("text/uri-list"),
             atom("x-special/gnome-copied-files"),
             atom("ATOM_PAIR"),
             atom("image/png"),
             atom("image/bmp"),
             atom(std::string(SECRET_HINT_TARGET).c_str())};
  for (size_t i = 0; i < READ_PROPERTY_COUNT; ++i)
    impl->read_properties[i] = atom(READ_PROPERTIES[i]);
  XFixesSelectSelectionInput(d, impl->win, impl->a.clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(d);
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw](std::stop_token stop) {
    raw->stop = std::move(stop);
    raw->run();
    std::lock_guard lock(raw->done_mu);
    raw->done = true;
    raw->done_cv.notify_all();
  });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

void X11Clipboard::remote_copy(std::vector<cl::Format> formats) {
  impl_->post(
      [i = impl_.get(), f = std::move(formats)]() mutable { i->take_ownership(std::move(f)); });
}

void X11Clipboard::remote_data(uint32_t format_id, bool ok, std::vector<uint8_t> data) {
  impl_->post([i = impl_.get(), format_id, ok, d = std::move(data)]() mutable {
    i->got_remote(format_id, ok, std::move(d));
  });
}

void X11Clipboard::local_data_requested(uint32_t format_id) {
  {
    std::lock_guard lock(impl_->mu);
    auto& asks = impl_->local_asks;
    if (!asks.empty() && asks.back().format_id == format_id) {
      ++asks.back().count;
      return;
    }
    asks.push_back({format_id, 1});
  }
  impl_->post([i = impl_.get()] { i->answer_local(); });
}

void X11Clipboard::announce_local() {
  impl_->post([i = impl_.get()] { i->local_changed(); });
}

std::vector<std::filesystem::path> X11Clipboard::local_files() const {
  std::lock_guard lock(impl_->mu);
  return impl_->files;
}

}  // namespace tarnhollow::session_rdp::clipboard
