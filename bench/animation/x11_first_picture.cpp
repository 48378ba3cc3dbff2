// Watches a display from outside for the first picture a client shows: the session window
// benchmark times each client from its start to the moment its window, seen on the display,
// shows a picture at the given points: not all of them black, and not all of one colour (a
// window's plain background before its first picture is one colour). Reading the screen is
// the same for every client, so no client's own clock or log decides its time.
//
//   bench_x11_first_picture SECONDS X,Y [X,Y...]
//
// Prints "ready" once it watches, then "seen MS" (milliseconds since the epoch, the time of
// the first look that found a picture) or "none" when SECONDS passed first. The display's
// root must be black (Xvfb -br) and nothing else may draw on it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int64_t now_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One pixel of the screen as shown (the root window's contents include its children's).
unsigned long pixel(Display* dpy, Window root, int x, int y) {
  XImage* image = XGetImage(dpy, root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  const unsigned long v = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SECONDS X,Y [X,Y...]\n", argv[0]);
    return 2;
  }
  const int64_t limit_ms = int64_t(std::atof(argv[1]) * 1000);
  std::vector<std::pair<int, int>> points;
  for (int i = 2; i < argc; ++i) {
    int x = 0, y = 0;
    if (std::sscanf(argv[i], "%d,%d", &x, &y) != 2 || x < 0 || y < 0) {
      std::fprintf(stderr, "not a point: %s\n", argv[i]);
      return 2;
    }
    points.emplace_back(x, y);
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(dpy);
  std::printf("ready\n");
  std::fflush(stdout);
  const int64_t end = now_ms(CLOCK_MONOTONIC) + limit_ms;
  // A look costs a round trip per point; one a millisecond bounds the error at about that.
  const timespec pause{0, 1000000};
  while (now_ms(CLOCK_MONOTONIC) < end) {
    const int64_t at = now_ms(CLOCK_REALTIME);
    bool lit = false, varied = false;
    const unsigned long first = pixel(dpy, root, points[0].first, points[0].second);
    for (const auto& [x, y] : points) {
      const unsigned long v = pixel(dpy, root, x, y);
      lit |= v != 0;
      varied |= v != first;
    }
    if (lit && (varied || points.size() == 1)) {
      std::printf("seen %lld\n", static_cast<long long>(at));
      XCloseDisplay(dpy);
      return 0;
    }
    nanosleep(&pause, nullptr);
  }
  std::printf("none\n");
  XCloseDisplay(dpy);
  return 1;
}
