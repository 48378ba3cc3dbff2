// Test driver: a local clipboard owner that answers the way slow and private programs do. It owns
// CLIPBOARD on $DISPLAY, offers UTF8_STRING and any named targets, answers each request after
// the delay given for its number (so an answer can come after the reader gave up), and can send
// its text in small chunks far apart. Prints "ready" once it owns the clipboard; runs until it
// loses it or is ended.
//   tarnhollow-clip-owner [--text TEXT] [--target NAME=VALUE]... [--delays MS,MS,...]
//                         [--late-text TEXT] [--trickle BYTES:MS]
// --delays: the delay of request 1, 2, ... (TARGETS included), 0 past the list; the first
// request answered after a delay gets --late-text instead of --text. --trickle: the text, repeated
// to 1 MiB, goes out in chunks of BYTES every MS.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  XSelectionRequestEvent request;
  Clock::time_point due;
  bool late = false;
};

struct Trickle {
  Window requestor = 0;
  Atom property = 0;
  std::string data;
  size_t sent = 0;
  bool waiting_delete = true;
  Clock::time_point next;
};

}  // namespace

int main(int argc, char** argv) {
  std::string text = "texto", late_text = "texto atrasado";
  std::vector<std::pair<std::string, std::string>> named;
  std::vector<long> delays;
  size_t chunk = 0;
  long every = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i], v = argv[i + 1];
    if (o == "--text") {
      text = v;
    } else if (o == "--late-text") {
      late_text = v;
    } else if (o == "--target") {
      const size_t eq = v.find('=');
      named.emplace_back(v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1));
    } else if (o == "--delays") {
      for (size_t at = 0; at < v.size();) {
        const size_t end = std::min(v.find(',', at), v.size());
        delays.push_back(std::atol(v.substr(at, end - at).c_str()));
        at = end + 1;
      }
    } else if (o == "--trickle") {
      chunk = std::strtoul(v.c_str(), nullptr, 10);
      every = std::atol(v.substr(v.find(':') + 1).c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", o.c_str());
      return 2;
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False),
             targets = XInternAtom(d, "TARGETS", False),
             utf8 = XInternAtom(d, "UTF8_STRING", False), incr = XInternAtom(d, "INCR", False);
  std::vector<std::pair<Atom, std::string>> named_atoms;
  for (const auto& [name, value] : named)
    named_atoms.emplace_back(XInternAtom(d, name.c_str(), False), value);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != w) return 1;
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<Pending> pending;
  std::vector<Trickle> trickles;
  size_t requests = 0;
  bool delayed = false;
  auto notify = [&](const XSelectionRequestEvent& r, Atom property) {
    XEvent ev{};
    ev.xselection.type = SelectionNotify;
    ev.xselection.requestor = r.requestor;
    ev.xselection.selection = r.selection;
    ev.xselection.target = r.target;
    ev.xselection.property = property;
    ev.xselection.time = r.time;
    XSendEvent(d, r.requestor, False, NoEventMask, &ev);
  };
  auto answer = [&](const Pending& p) {
    const XSelectionRequestEvent& r = p.request;
    const std::string& body = p.late ? late_text : text;
    if (r.target == targets) {
      std::vector<Atom> list{targets, utf8};
      for (const auto& n : named_atoms) list.push_back(n.first);
      XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
      return notify(r, r.property);
    }
    if (r.target == utf8 && chunk > 0) {
      Trickle t{r.requestor, r.property, {}, 0, true, Clock::now()};
      while (t.data.size() < (1u << 20)) t.data += body;
      XSelectInput(d, r.requestor, PropertyChangeMask);
      long size = long(t.data.size());
      XChangeProperty(d, r.requestor, r.property, incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      trickles.push_back(std::move(t));
      return notify(r, r.property);
    }
    const std::string* value = r.target == utf8 ? &body : nullptr;
    for (const auto& n : named_atoms)
      if (n.first == r.target) value = &n.second;
    if (!value) return notify(r, None);
    XChangeProperty(d, r.requestor, r.property, r.target == utf8 ? utf8 : r.target, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(value->data()),
                    int(value->size()));
    notify(r, r.property);
  };

  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionClear) return 0;
      if (ev.type == SelectionRequest) {
        const long delay = requests < delays.size() ? delays[requests] : 0;
        ++requests;
        const bool late = delay > 0 && !delayed;
        delayed = delayed || late;
        pending.push_back(
            {ev.xselectionrequest, Clock::now() + std::chrono::milliseconds(delay), late});
      } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        for (auto& t : trickles)
          if (t.requestor == ev.xproperty.window && t.property == ev.xproperty.atom)
            t.waiting_delete = false;
      }
    }
    const auto now = Clock::now();
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].due <= now) {
        answer(pending[i]);
        pending.erase(pending.begin() + long(i));
      } else {
        ++i;
      }
    }
    for (size_t i = 0; i < trickles.size();) {
      Trickle& t = trickles[i];
      if (!t.waiting_delete && t.next <= now) {
        const size_t n = std::min(chunk, t.data.size() - t.sent);
        XChangeProperty(d, t.requestor, t.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.data.data() + t.sent), int(n));
        t.sent += n;
        t.waiting_delete = true;
        t.next = now + std::chrono::milliseconds(every);
        if (n == 0) {
          trickles.erase(trickles.begin() + long(i));
          continue;
        }
      }
      ++i;
    }
    XFlush(d);
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, 20);
  }
}
