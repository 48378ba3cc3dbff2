// The renderer program as its clients start it: what it holds, what it draws, and that a drawing
// past its limit ends with its process.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "render/client.hpp"
#include "render/pdf_file.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/hostile_icons.hpp"
#include "tests/support/wait.hpp"

namespace tarnhollow::render {
namespace {

// The kernel keeps 15 characters of a process's name.
const std::string kProcessName = std::string(kProgramName).substr(0, 15);

std::vector<uint8_t> text(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(Renderer, HoldsOnlyItsStandardDescriptorsAndIsConfined) {
  for (const char* mode : {kIconsMode, kPdfMode}) {
    SCOPED_TRACE(mode);
    auto renderer = Renderer::start(mode);
    ASSERT_TRUE(renderer) << renderer.error().chain();
    const pid_t pid = renderer->pid();
    const auto fds = testing::open_descriptors(pid);
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_EQ(fds[0].first, 0);
    EXPECT_EQ(fds[0].second.rfind("pipe:", 0), 0u) << fds[0].second;
    EXPECT_EQ(fds[1].first, 1);
    EXPECT_EQ(fds[1].second.rfind("pipe:", 0), 0u) << fds[1].second;
    EXPECT_EQ(fds[2].first, 2);  // standard error, as the program's own
    EXPECT_EQ(testing::process_status(pid, "NoNewPrivs"), "1");
    EXPECT_EQ(testing::process_status(pid, "Seccomp"), "2");  // a filter
    renderer->end();
    EXPECT_TRUE(testing::child_processes(kProcessName).empty());
  }
}

TEST(Renderer, DrawsManyIconsOneAfterTheOther) {
  const auto svg = text(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="4"><rect width="8" height="4" fill="red"/></svg>)");
  for (int i = 0; i < 20; ++i) {
    Answer a = draw_icon(Request::CatalogIcon, {}, svg, std::chrono::seconds(30), kMaxIconReply);
    ASSERT_EQ(a.outcome, Outcome::Done) << a.text;
    ASSERT_GT(a.bytes.size(), 8u);
    EXPECT_EQ(a.bytes[1], 'P');
  }
  // Kept for the next icons, a few at most, and then ended.
  EXPECT_LE(testing::child_processes(kProcessName).size(), kKeptRenderers);
  EXPECT_TRUE(testing::wait_until([] { return testing::child_processes(kProcessName).empty(); }));
  // What the renderer refuses or cannot read comes back as such.
  Answer refused = draw_icon(Request::CatalogIcon, {}, testing::entity_svg_in("UTF-16"),
                             std::chrono::seconds(30), kMaxIconReply);
  EXPECT_EQ(refused.outcome, Outcome::Refused);
  EXPECT_EQ(refused.text, "SVG que não está em UTF-8");
  Answer unreadable =
      draw_icon(Request::CatalogIcon, {}, text("<svg"), std::chrono::seconds(30), kMaxIconReply);
  EXPECT_EQ(unreadable.outcome, Outcome::NotDrawn);
}

TEST(Renderer, ADrawingPastItsLimitEndsWithItsProcess) {
  ASSERT_TRUE(testing::wait_until([] { return testing::child_processes(kProcessName).empty(); }));
  auto renderer = Renderer::start(kIconsMode);
  ASSERT_TRUE(renderer) << renderer.error().chain();
  const pid_t pid = renderer->pid();
  Answer a = renderer->call(Request::CatalogIcon, {}, testing::slow_filter_svg(),
                            std::chrono::milliseconds(300), kMaxIconReply);
  EXPECT_EQ(a.outcome, Outcome::TimedOut);
  EXPECT_EQ(a.text, "desenho passou do limite de tempo");
  EXPECT_FALSE(renderer->running());
  // Killed and reaped at once: nothing of it is left, not even an entry to reap.
  const auto left = testing::child_processes();
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [&](auto& c) { return c.pid == pid; }));
}

// A document that sets its text in a standard font it does not carry: the renderer reads the
// system's fonts for it, so the text is drawn.
TEST(Renderer, DrawsTextInAFontTheDocumentDoesNotCarry) {
  const std::string pdf = pdf_file({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      pdf_stream("", "BT /F1 48 Tf 20 40 Td (HHHH) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });

  auto renderer = Renderer::start(kPdfMode);
  ASSERT_TRUE(renderer) << renderer.error().chain();
  Answer opened =
      renderer->call(Request::PdfDocument, {}, text(pdf), std::chrono::seconds(30), kMaxTextReply);
  ASSERT_EQ(opened.outcome, Outcome::Done) << opened.text;
  PageHeader page{0, 200, 100, 200 * 4};
  Answer drawn =
      renderer->call(Request::PdfPage, {reinterpret_cast<const uint8_t*>(&page), sizeof page}, {},
                     std::chrono::seconds(30), size_t{page.stride} * page.height);
  ASSERT_EQ(drawn.outcome, Outcome::Done) << drawn.text;
  ASSERT_EQ(drawn.bytes.size(), size_t{page.stride} * page.height);
  size_t dark = 0;
  for (size_t i = 0; i + 3 < drawn.bytes.size(); i += 4)
    if (drawn.bytes[i] < 128 && drawn.bytes[i + 1] < 128 && drawn.bytes[i + 2] < 128) ++dark;
  EXPECT_GT(dark, 200u) << "the text was not drawn";
}

}  // namespace
}  // namespace tarnhollow::render
