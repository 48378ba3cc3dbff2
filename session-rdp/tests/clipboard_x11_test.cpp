// The local clipboard on a real X server, with xclip as the other program.
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include "session-rdp/clipboard/image.hpp"
#include "session-rdp/clipboard/named.hpp"
#include "session-rdp/clipboard/x11.hpp"
#include "tests/support/display_lock.hpp"

namespace tarnhollow::session_rdp::clipboard {
namespace {

namespace cl = rdp::cliprdr;
using namespace std::chrono_literals;

// Collects what the component sends to the session; waits with a deadline.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ClipboardCommand> got;
  void push(ClipboardCommand c) {
    {
      std::lock_guard lock(mu);
      got.push_back(std::move(c));
    }
    cv.notify_all();
  }
  template <class T>
  std::optional<T> next(std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!got.empty()) {
        auto c = std::move(got.front());
        got.pop_front();
        if (auto* t = std::get_if<T>(&c.kind)) return *t;
      }
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout && got.empty())
        return std::nullopt;
    }
  }
};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("TARNHOLLOW_TEST_DISPLAY");
    if (!display) GTEST_SKIP() << "TARNHOLLOW_TEST_DISPLAY is not set";
    ::setenv("DISPLAY", display, 1);
    // The display has one CLIPBOARD selection: cases in other test processes on the same
    // display take turns.
    lock = std::make_unique<tarnhollow::testing::DisplayLock>(
        tarnhollow::testing::kDisplayClipboard, display);
    ASSERT_TRUE(lock->held());
    auto c = X11Clipboard::start(display, [this](ClipboardCommand m) { rec.push(std::move(m)); });
    ASSERT_TRUE(c) << c.error().chain();
    clip = std::move(*c);
  }
  void TearDown() override {
    if (clip) {
      // Taking the clipboard back ends any xclip still serving it.
      clip->remote_copy({});
      clip.reset();
    }
    lock.reset();
  }
  std::unique_ptr<tarnhollow::testing::DisplayLock> lock;
  // Copies on the client display through xclip, then waits for the component's report.
  std::optional<clip::CopyFormats> local_copy(const std::string& data, const char* target) {
    const std::string file = ::testing::TempDir() + "/clip-input";
    std::ofstream(file, std::ios::binary) << data;
    std::system(("timeout 60 xclip -selection clipboard -t " + std::string(target) + " -i " + file +
                 " </dev/null >/dev/null 2>&1")
                    .c_str());
    for (;;) {
      auto f = rec.next<clip::CopyFormats>();
      if (!f || !f->formats.empty()) return f;
    }
  }
  // Pastes on the client display through xclip while the session answers with `remote`.
  std::string local_paste(const std::string& remote) {
    clip->remote_copy({{CF_UNICODETEXT, ""}});
    auto out = std::async(std::launch::async, [] {
      return run("timeout 20 xclip -selection clipboard -o -t UTF8_STRING");
    });
    auto ask = rec.next<clip::PasteRequest>();
    EXPECT_TRUE(ask);
    if (ask) {
      EXPECT_EQ(ask->format_id, CF_UNICODETEXT);
      clip->remote_data(CF_UNICODETEXT, true, unicode_text_from_utf8(remote));
    }
    return out.get();
  }
  Recorder rec;
  std::unique_ptr<X11Clipboard> clip;
};

TEST_F(ClipboardX11, TextBothWays) {
  const std::string text = "Olá, São Paulo ✓\nsegunda linha 😀";
  auto formats = local_copy(text, "UTF8_STRING");
  ASSERT_TRUE(formats);
  EXPECT_EQ(formats->formats, (std::vector<cl::Format>{{CF_UNICODETEXT, ""}}));
  clip->local_data_requested(CF_UNICODETEXT);
  auto data = rec.next<clip::FormatData>();
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->error);
  EXPECT_EQ(data->data, unicode_text_from_utf8(text));
  EXPECT_EQ(utf8_from_unicode_text(data->data), text);  // CRLF on the wire, LF locally

  EXPECT_EQ(local_paste("Ação remota\r\nlinha 2"), "Ação remota\nlinha 2");
}

TEST_F(ClipboardX11, LargeTextBothWays) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "linha " + std::to_string(i) + " ção\n";
  ASSERT_TRUE(local_copy(big, "UTF8_STRING"));
  clip->local_data_requested(CF_UNICODETEXT);
  auto data = rec.next<clip::FormatData>();
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->error);
  EXPECT_EQ(utf8_from_unicode_text(data->data), big);

  // Answers above one chunk go out incrementally.
  EXPECT_EQ(local_paste(big), big);
}

// Requests that come faster than the local clipboard is read: every one is answered, in the
// order asked, a run of one format from one read.
TEST_F(ClipboardX11, RequestsInARowEachAnswered) {
  const std::string text = "pedido ✓";
  ASSERT_TRUE(local_copy(text, "UTF8_STRING"));
  const std::vector<uint32_t> asked{CF_UNICODETEXT, CF_UNICODETEXT, CF_UNICODETEXT,
                                    CF_DIB,         CF_UNICODETEXT, CF_UNICODETEXT};
  for (uint32_t format : asked) clip->local_data_requested(format);
  for (size_t i = 0; i < asked.size(); ++i) {
    auto data = rec.next<clip::FormatData>();
    ASSERT_TRUE(data) << "answer " << i;
    if (asked[i] == CF_DIB) {
      EXPECT_TRUE(data->error) << "answer " << i;  // no image on the local clipboard
    } else {
      EXPECT_FALSE(data->error) << "answer " << i;
      EXPECT_EQ(data->data, unicode_text_from_utf8(text)) << "answer " << i;
    }
  }
  EXPECT_FALSE(rec.next<clip::FormatData>(1s));
}

TEST_F(ClipboardX11, FileListAndRefusedPaste) {
  const std::string list = "file:///tmp/a%20b.txt\r\nfile:///tmp/dir\r\n";
  auto formats = local_copy(list, "text/uri-list");
  ASSERT_TRUE(formats);
  EXPECT_EQ(formats->formats, (std::vector<cl::Format>{{cl::CF_HDROP, ""}}));
  EXPECT_EQ(clip->local_files(), (std::vector<std::filesystem::path>{"/tmp/a b.txt", "/tmp/dir"}));

  // The server failing the paste leaves the local program without data (xclip then falls
  // back to older targets, each of which is asked for and refused again).
  clip->remote_copy({{CF_UNICODETEXT, ""}});
  auto out = std::async(std::launch::async, [] {
    return run("timeout 20 xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null");
  });
  ASSERT_TRUE(rec.next<clip::PasteRequest>());
  do {
    clip->remote_data(CF_UNICODETEXT, false, {});
  } while (out.wait_for(0s) != std::future_status::ready && rec.next<clip::PasteRequest>(5s));
  EXPECT_EQ(out.get(), "");
}

// PNG bytes of a small picture: red, green and blue pixels over a grey row.
std::string small_png() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 3, 2);
  cairo_surface_flush(s);
  const uint32_t px[2][3] = {{0xFF0000, 0x00FF00, 0x0000FF}, {0x808080, 0x808080, 0x808080}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) +
                                  y * cairo_image_surface_get_stride(s))[x] = px[y][x];
  cairo_surface_mark_dirty(s);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* c, const unsigned char* d, unsigned int n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

TEST_F(ClipboardX11, ImagesBothWays) {
  // A local copy of a PNG is offered as a bitmap and read as one.
  const std::string png = small_png();
  auto formats = local_copy(png, "image/png");
  ASSERT_TRUE(formats);
  EXPECT_EQ(formats->formats, (std::vector<cl::Format>{{CF_DIB, ""}}));
  clip->local_data_requested(CF_DIB);
  auto data = rec.next<clip::FormatData>();
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->error);
  const auto dib =
      dib_from_png(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(dib);
  EXPECT_EQ(data->data, *dib);

  // A remote bitmap is pasted locally as PNG, and as a BMP file from the same answer.
  clip->remote_copy({{CF_DIB, ""}});
  auto out = std::async(std::launch::async, [] {
    return run("timeout 20 xclip -selection clipboard -o -t image/png");
  });
  auto ask = rec.next<clip::PasteRequest>();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->format_id, CF_DIB);
  clip->remote_data(CF_DIB, true, *dib);
  const std::string pasted = out.get();
  auto again =
      dib_from_png(std::span(reinterpret_cast<const uint8_t*>(pasted.data()), pasted.size()));
  ASSERT_TRUE(again) << "the paste is a PNG";
  EXPECT_EQ(*again, *dib);
  const std::string bmp = run("timeout 20 xclip -selection clipboard -o -t image/bmp");
  ASSERT_GT(bmp.size(), 14u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(std::vector<uint8_t>(bmp.begin() + 14, bmp.end()), *dib);
  EXPECT_EQ(uint8_t(bmp[10]), 54) << "the pixels follow the two headers";
  const std::string targets = run("timeout 20 xclip -selection clipboard -o -t TARGETS");
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
}

// Two local programs paste text and an image at once: the session is asked for one at a time
// (the channel answers one request at a time), and each gets its own data.
TEST_F(ClipboardX11, PastesOfTwoKindsAreAskedOneAtATime) {
  const std::string png = small_png();
  const auto dib =
      dib_from_png(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(dib);
  clip->remote_copy({{CF_UNICODETEXT, ""}, {CF_DIB, ""}});
  auto text = std::async(std::launch::async, [] {
    return run("timeout 20 xclip -selection clipboard -o -t UTF8_STRING");
  });
  auto image = std::async(std::launch::async, [] {
    return run("timeout 20 xclip -selection clipboard -o -t image/png");
  });
  auto first = rec.next<clip::PasteRequest>();
  ASSERT_TRUE(first);
  EXPECT_FALSE(rec.next<clip::PasteRequest>(2s)) << "a second request before the first answer";
  auto answer = [&](uint32_t id) {
    if (id == CF_DIB)
      clip->remote_data(CF_DIB, true, *dib);
    else
      clip->remote_data(CF_UNICODETEXT, true, unicode_text_from_utf8("texto ✓"));
  };
  answer(first->format_id);
  auto second = rec.next<clip::PasteRequest>();
  ASSERT_TRUE(second);
  EXPECT_NE(second->format_id, first->format_id);
  answer(second->format_id);
  EXPECT_EQ(text.get(), "texto ✓");
  const std::string pasted = image.get();
  auto back =
      dib_from_png(std::span(reinterpret_cast<const uint8_t*>(pasted.data()), pasted.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *dib);
}

// A new remote copy while a paste of the one before waits for the server: the answer that comes
// belongs to the earlier copy and is dropped, and the new copy is asked for afresh.
TEST_F(ClipboardX11, EachRemoteCopyPastesItsOwnData) {
  clip->remote_copy({{CF_UNICODETEXT, ""}});
  auto before = std::async(std::launch::async, [] {
    return run("timeout 20 xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null");
  });
  ASSERT_TRUE(rec.next<clip::PasteRequest>());
  clip->remote_copy({{CF_UNICODETEXT, ""}});
  EXPECT_EQ(before.get(), "") << "a paste of the earlier copy gets nothing of the new one";
  auto after = std::async(std::launch::async, [] {
    return run("timeout 20 xclip -selection clipboard -o -t UTF8_STRING");
  });
  clip->remote_data(CF_UNICODETEXT, true, unicode_text_from_utf8("cópia velha"));
  auto ask = rec.next<clip::PasteRequest>();
  ASSERT_TRUE(ask) << "the new copy is asked for";
  EXPECT_EQ(ask->format_id, CF_UNICODETEXT);
  clip->remote_data(CF_UNICODETEXT, true, unicode_text_from_utf8("cópia nova"));
  EXPECT_EQ(after.get(), "cópia nova");
}

// Other formats cross by name: a local copy's other targets are announced by name (text/html
// also as "HTML Format" with its header) and read when asked for; the server's registered
// formats are pasted locally under their names, "HTML Format" also as text/html.
TEST_F(ClipboardX11, NamedFormatsBothWays) {
  const std::string html = "<p>negrito <b>ção ✓</b></p>";
  const std::vector<uint8_t> html_bytes(html.begin(), html.end());
  auto formats = local_copy(html, "text/html");
  ASSERT_TRUE(formats);
  EXPECT_EQ(formats->formats,
            (std::vector<cl::Format>{{0xC100, "text/html"}, {0xC101, "HTML Format"}}));
  const std::pair<uint32_t, std::vector<uint8_t>> local[] = {
      {0xC101, cf_html_from_html(html_bytes)}, {0xC100, html_bytes}};
  for (const auto& [id, expected] : local) {
    SCOPED_TRACE(id);
    clip->local_data_requested(id);
    auto data = rec.next<clip::FormatData>();
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->error);
    EXPECT_EQ(data->data, expected);
  }

  const std::string custom = std::string("bytes") + '\0' + "\1\377 as they are";
  const auto cf_html = cf_html_from_html(html_bytes);
  const auto document = html_from_cf_html(cf_html);
  ASSERT_TRUE(document);
  clip->remote_copy({{CF_UNICODETEXT, ""},
                     {0xC0F0, "HTML Format"},
                     {0xC0F1, "application/x-tarnhollow-test"},
                     {0xC0F2, "UTF8_STRING"}});
  const struct {
    const char* target;
    std::optional<uint32_t> asked;  // nothing: answered from the data fetched before
    std::vector<uint8_t> remote;
    std::string pasted;
  } pastes[] = {
      {"text/html", 0xC0F0, cf_html, std::string(document->begin(), document->end())},
      {"'HTML Format'", std::nullopt, {}, std::string(cf_html.begin(), cf_html.end())},
      {"application/x-tarnhollow-test", 0xC0F1, {custom.begin(), custom.end()}, custom},
  };
  for (const auto& p : pastes) {
    SCOPED_TRACE(p.target);
    auto out = std::async(std::launch::async, [&] {
      return run(std::string("timeout 20 xclip -selection clipboard -o -t ") + p.target);
    });
    if (p.asked) {
      auto ask = rec.next<clip::PasteRequest>();
      ASSERT_TRUE(ask);
      EXPECT_EQ(ask->format_id, *p.asked);
      clip->remote_data(*p.asked, true, p.remote);
    }
    EXPECT_EQ(out.get(), p.pasted);
  }
  const std::string targets = run("timeout 20 xclip -selection clipboard -o -t TARGETS");
  for (const char* name : {"HTML Format", "text/html", "application/x-tarnhollow-test"})
    EXPECT_NE(targets.find(std::string(name) + "\n"), std::string::npos) << name;
  // A server's format named like a mapped target does not add that target again.
  EXPECT_EQ(targets.find("UTF8_STRING"), targets.rfind("UTF8_STRING")) << targets;
  EXPECT_FALSE(rec.next<clip::PasteRequest>(1s));
}

}  // namespace
}  // namespace tarnhollow::session_rdp::clipboard
