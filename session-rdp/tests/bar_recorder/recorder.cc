// A toolbar library for tests: records every call as a line of text and presses buttons on
// request. Built without thbar_view when THBAR_NO_VIEW is defined.
//
// Loaded by the real program, it is driven through the environment: THBAR_TEST_LOG names a
// file that gets every line too, and THBAR_TEST_ORDERS a FIFO from which a thread of the
// library reads "press N" lines and calls the program back with N, from that thread, as a
// real toolbar may.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "session-rdp/chrome/bar_abi.h"

namespace {
std::mutex g_mutex;
std::string g_log;
std::atomic<thbar_callback_fn> g_callback{nullptr};
int32_t g_attach_result = 0;

[[maybe_unused]] std::string text(const uint16_t* s) {  // unused without thbar_view
  std::string out;
  for (; *s; ++s) {
    if (*s < 0x80) {
      out += static_cast<char>(*s);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", *s);
      out += buf;
    }
  }
  return out;
}

void record(const std::string& line) {
  std::lock_guard lock(g_mutex);
  g_log += line + "\n";
  if (const char* file = std::getenv("THBAR_TEST_LOG")) {
    std::ofstream out(file, std::ios::app);
    out << line << "\n";
  }
}

void read_orders(std::string fifo) {
  while (true) {
    std::ifstream in(fifo);  // blocks until a writer opens it
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("press ", 0) != 0) continue;
      const uint32_t code = static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 10));
      record("pressed " + std::to_string(code));
      if (auto cb = g_callback.load()) cb(code);
    }
  }
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t thbar_attach(unsigned long window, int32_t width,
                                                            int32_t height, uint32_t reserved,
                                                            thbar_callback_fn callback) {
  g_callback = callback;
  if (const char* fifo = std::getenv("THBAR_TEST_ORDERS")) {
    // Lives as long as the process: the library is never unloaded.
    std::thread(read_orders, std::string(fifo)).detach();
  }
  record("attach " + std::to_string(window) + " " + std::to_string(width) + " " +
         std::to_string(height) + " " + std::to_string(reserved));
  return g_attach_result;
}

__attribute__((visibility("default"))) void thbar_resize(int32_t width, int32_t height) {
  record("resize " + std::to_string(width) + " " + std::to_string(height));
}

__attribute__((visibility("default"))) void thbar_detach(void) {
  record("detach");
}

__attribute__((visibility("default"))) void thbar_icon(const uint8_t* png, uint32_t size) {
  // Recorded with the PNG signature check and the image size from its header.
  bool is_png = size >= 24 && png[0] == 0x89 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G';
  uint32_t w = is_png ? (png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19]) : 0;
  uint32_t h = is_png ? (png[20] << 24 | png[21] << 16 | png[22] << 8 | png[23]) : 0;
  record("icon png=" + std::to_string(is_png) + " " + std::to_string(w) + "x" + std::to_string(h));
}

#ifndef THBAR_NO_VIEW
__attribute__((visibility("default"))) void thbar_view(const uint16_t* title,
                                                       const uint16_t* status, uint32_t mode,
                                                       const uint32_t* codes, uint32_t count,
                                                       const uint16_t* labels) {
  std::string c;
  for (uint32_t i = 0; i < count; ++i) c += (i ? "," : "") + std::to_string(codes[i]);
  std::string l = text(labels);
  for (auto& ch : l)
    if (ch == '\n') ch = '|';
  record("view title=" + text(title) + " status=" + text(status) + " mode=" + std::to_string(mode) +
         " codes=" + c + " labels=" + l);
}
#endif

// Test controls, looked up by the tests only.
__attribute__((visibility("default"))) void thbar_test_take_log(char* out, size_t size) {
  std::lock_guard lock(g_mutex);
  std::snprintf(out, size, "%s", g_log.c_str());
  g_log.clear();
}
__attribute__((visibility("default"))) void thbar_test_set_attach_result(int32_t r) {
  g_attach_result = r;
}
__attribute__((visibility("default"))) void thbar_test_press(uint32_t code) {
  if (auto cb = g_callback.load()) cb(code);
}
}
