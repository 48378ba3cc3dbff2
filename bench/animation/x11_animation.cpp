// A full-screen animation for the session window benchmark: a window covering the whole screen
// of DISPLAY, redrawn at a steady frame rate for a fixed time. Each frame is a scrolling colour
// field with moving boxes on it, computed from the frame number alone, so every run shows the
// same frames. Late frames are not made up: a frame whose time has passed is skipped.
//
//   bench_x11_animation SECONDS [FPS]      (default 30 frames per second)
//
// Prints "ready" once the window is mapped and its first frame drawn, waits for a line on
// standard input, plays, then prints "frames N skipped M".
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleep_until(int64_t ns) {
  timespec t{time_t(ns / 1000000000), long(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}

struct Painter {
  int width, height;
  std::vector<uint8_t> wave;  // one period of a smooth 0..255 wave
  Painter(int w, int h) : width(w), height(h), wave(512) {
    for (size_t i = 0; i < wave.size(); ++i)
      wave[i] = uint8_t(127.5 + 127.5 * std::sin(double(i) * 2.0 * M_PI / double(wave.size())));
  }
  uint8_t at(int v) const { return wave[size_t(v) & (wave.size() - 1)]; }

  void frame(uint32_t* px, int n) const {
    for (int y = 0; y < height; ++y) {
      uint32_t* row = px + size_t(y) * width;
      const int gy = at(y + 3 * n), by = at(2 * y - 5 * n);
      for (int x = 0; x < width; ++x) {
        const uint32_t r = at(x + 4 * n);
        const uint32_t g = (at(x / 2 - 2 * n) + gy) >> 1;
        const uint32_t b = (at(x + y + n) + by) >> 1;
        row[x] = (r << 16) | (g << 8) | b;
      }
    }
    // Boxes bouncing across the screen, in solid colours.
    for (int k = 0; k < 12; ++k) {
      const int size = 40 + 10 * k;
      const int span_x = width - size, span_y = height - size;
      if (span_x <= 0 || span_y <= 0) continue;
      const int tx = (n * (3 + k) + 97 * k) % (2 * span_x);
      const int ty = (n * (2 + k % 5) + 61 * k) % (2 * span_y);
      const int x0 = tx < span_x ? tx : 2 * span_x - tx;
      const int y0 = ty < span_y ? ty : 2 * span_y - ty;
      const uint32_t colour = (uint32_t(at(40 * k)) << 16) | (uint32_t(at(40 * k + 170)) << 8) |
                              uint32_t(at(40 * k + 340));
      for (int y = y0; y < y0 + size; ++y)
        for (int x = x0; x < x0 + size; ++x) px[size_t(y) * width + x] = colour;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SECONDS [FPS]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const double fps = argc > 2 ? std::atof(argv[2]) : 30.0;
  if (!(seconds > 0) || !(fps > 0)) {
    std::fprintf(stderr, "SECONDS and FPS must be positive\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const int width = DisplayWidth(dpy, screen), height = DisplayHeight(dpy, screen);
  Visual* visual = DefaultVisual(dpy, screen);
  if (DefaultDepth(dpy, screen) != 24 || visual->red_mask != 0xff0000) {
    std::fprintf(stderr, "needs a 24-bit RGB screen\n");
    return 1;
  }
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(dpy, screen);
  Window window = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, unsigned(width),
                                unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(dpy, window);
  GC gc = XCreateGC(dpy, window, 0, nullptr);

  std::vector<uint32_t> pixels(size_t(width) * height);
  XImage* image = XCreateImage(dpy, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                               unsigned(width), unsigned(height), 32, width * 4);
  Painter painter(width, height);
  auto show = [&](int n) {
    painter.frame(pixels.data(), n);
    XPutImage(dpy, window, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    XSync(dpy, False);
  };
  show(0);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);

  const int64_t period = int64_t(1e9 / fps);
  const int64_t start = now_ns();
  const int64_t total = int64_t(seconds * 1e9);
  long frames = 0, skipped = 0;
  for (int64_t n = 1;; ++n) {
    const int64_t due = start + n * period;
    if (due - start > total) break;
    if (now_ns() > due + period) {
      ++skipped;
      continue;
    }
    sleep_until(due);
    show(int(n));
    ++frames;
  }
  std::printf("frames %ld skipped %ld\n", frames, skipped);
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}
