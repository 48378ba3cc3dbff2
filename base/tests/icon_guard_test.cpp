// The icon limits every decoder of outside icons asks first.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/icon_guard.hpp"
#include "tests/support/hostile_icons.hpp"

namespace tarnhollow::icon_guard {
namespace {

// Copies the bytes of a literal as they stand, so "\xEF\xBB\xBF" arrives as three raw bytes. The
// string ends at the first nul, which is why the row with a nul lists its bytes instead.
std::vector<uint8_t> text(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(IconGuard, RefusesWhatWouldCostADecoderMemoryOrTime) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Empty means the icon is let through; otherwise the whole message has to match, numbers
    // included.
    std::optional<std::string> reason;
  };
  // Padding a tiny valid declaration with zeros makes size the one thing under test: 524288 bytes
  // pass, and the byte pushed below makes 524289, which is refused.
  std::vector<uint8_t> at_limit = testing::png_declaring(1, 1);
  at_limit.resize(kMaxBytes);
  std::vector<uint8_t> over_limit = at_limit;
  over_limit.push_back(0);
  // The pixel rows sit on both sides of the limit: 2048 x 2048 is exactly 4194304 and passes, one
  // more row gives 4196352 and fails. The largest sides guard the multiplication: in 32 bits
  // 4294967295 x 4294967295 would wrap to 1 and pass. A PNG cut before its dimensions and an empty
  // input get no refusal, so a caller can't take an empty answer as proof of a readable image.
  const Case cases[] = {
      {"plain svg", text("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>"), {}},
      {"svg with a comment and cdata", text("<svg><!-- x --><![CDATA[y]]></svg>"), {}},
      {"doctype", text("<?xml version='1.0'?><!DOCTYPE svg><svg/>"),
       "SVG com declaração de tipo ou de entidade"},
      {"doctype in any case", text("<!DocType svg><svg/>"),
       "SVG com declaração de tipo ou de entidade"},
      {"entity alone", text("<svg><!ENTITY a 'b'></svg>"),
       "SVG com declaração de tipo ou de entidade"},
      {"entity expansion", testing::entity_svg(), "SVG com declaração de tipo ou de entidade"},
      {"compressed", {0x1F, 0x8B, 8, 0}, "ícone comprimido"},
      {"png at the pixel limit", testing::png_declaring(2048, 2048), {}},
      {"png one row over", testing::png_declaring(2048, 2049),
       "imagem de 2048x2049 pixels, acima do limite de 4194304"},
      {"png of 20000 x 20000", testing::png_declaring(20000, 20000),
       "imagem de 20000x20000 pixels, acima do limite de 4194304"},
      {"png of the largest sides", testing::png_declaring(0xFFFFFFFF, 0xFFFFFFFF),
       "imagem de 4294967295x4294967295 pixels, acima do limite de 4194304"},
      {"png too short for a header", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}, {}},
      {"at the byte limit", at_limit, {}},
      {"over the byte limit", over_limit, "ícone de 524289 bytes, acima do limite de 524288"},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.bytes), c.reason) << c.what;
}

TEST(IconGuard, ReadsAsSvgOnlyWhatIsUtf8) {
  using testing::entity_svg_in;
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
  const std::string not_utf8 = "SVG que não está em UTF-8";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<std::string> reason;
  };
  // Being valid UTF-8 isn't enough: a declaration naming another encoding is refused even over
  // plain ASCII bytes, and the message quotes that name in lower case. A nul is refused too,
  // though it is well-formed UTF-8; ASCII markup in UTF-16 without a mark is full of them. Among
  // the malformed rows, C0 AF spells a slash in two bytes, ED A0 80 is U+D800 and F4 90 80 80 is
  // U+110000.
  const Case cases[] = {
      {"plain", text(svg), {}},
      {"utf-8 byte-order mark", text("\xEF\xBB\xBF" + svg), {}},
      {"declared utf-8", text("<?xml version='1.0' encoding='UTF-8'?>" + svg), {}},
      {"declared utf8 after a mark",
       text("\xEF\xBB\xBF<?xml version=\"1.0\" encoding = \"utf8\"?>" + svg),
       {}},
      {"declaration without encoding", text("<?xml version='1.0' standalone='yes'?>" + svg), {}},
      {"text in other scripts", text("<svg><title>Ação 日本 😀</title></svg>"), {}},
      {"declared latin-1", text("<?xml version='1.0' encoding='ISO-8859-1'?>" + svg),
       "SVG declarado em \"iso-8859-1\", não em UTF-8"},
      {"declared utf-16 in ascii", text("<?xml version='1.0' encoding='UTF-16'?>" + svg),
       "SVG declarado em \"utf-16\", não em UTF-8"},
      {"unreadable declaration", text("<?xml version='1.0' encoding=UTF-8?>" + svg),
       "SVG declarado em codificação ilegível, não em UTF-8"},
      {"utf-16 entity bomb with its mark", entity_svg_in("UTF-16"), not_utf8},
      {"utf-16 entity bomb declared", entity_svg_in("UTF-16LE", "UTF-16"), not_utf8},
      {"utf-16 big-endian without a mark", entity_svg_in("UTF-16BE"), not_utf8},
      {"utf-32 entity bomb", entity_svg_in("UTF-32"), not_utf8},
      {"utf-32 little-endian without a mark", entity_svg_in("UTF-32LE"), not_utf8},
      {"ebcdic entity bomb", entity_svg_in("IBM037", "IBM037"), not_utf8},
      {"a latin-1 byte", text("<svg><title>A\xE7\xE3o</title></svg>"), not_utf8},
      {"an overlong slash", text("<svg>\xC0\xAF</svg>"), not_utf8},
      {"a surrogate", text("<svg>\xED\xA0\x80</svg>"), not_utf8},
      {"past U+10FFFF", text("<svg>\xF4\x90\x80\x80</svg>"), not_utf8},
      {"cut sequence at the end", text("<svg>\xE6\x97"), not_utf8},
      {"a nul", std::vector<uint8_t>{'<', 's', 'v', 'g', 0, '>'}, not_utf8},
      // The checks for every icon come first.
      {"utf-8 entity bomb", testing::entity_svg(), "SVG com declaração de tipo ou de entidade"},
      {"compressed", {0x1F, 0x8B, 8, 0}, "ícone comprimido"},
  };
  for (const Case& c : cases) {
    // Stops on an empty fixture, which would otherwise test nothing of the encoding its row names.
    ASSERT_FALSE(c.bytes.empty()) << c.what;
    EXPECT_EQ(svg_refusal(c.bytes), c.reason) << c.what;
  }
  // What the general check lets through in another encoding is what this one stops.
  EXPECT_EQ(refusal(entity_svg_in("UTF-16")), std::nullopt);
  // EBCDIC writes "<" as 0x4C, not 0x3C, so a search for ASCII markup finds no declaration in
  // these bytes.
  EXPECT_EQ(refusal(entity_svg_in("IBM037", "IBM037")), std::nullopt);
}

TEST(IconGuard, RunWithinGivesUpOnWorkPastTheLimitAndLetsItFinishAlone) {
  EXPECT_TRUE(run_within(std::chrono::minutes(1), [] {}));
  std::promise<void> release;
  // The work outlives the call that gave up on it, so it shares ownership of what it touches
  // instead of pointing into this stack frame.
  auto gate = std::make_shared<std::shared_future<void>>(release.get_future().share());
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  // The gate is still shut, so the work can't finish within 20 ms however fast the machine is, and
  // false is the one right answer.
  EXPECT_FALSE(run_within(std::chrono::milliseconds(20), [gate, finished] {
    gate->wait();
    finished->set_value();
  }));
  release.set_value();
  // Proves that the abandoned work ran to its end after the call had returned; the minute is only
  // a ceiling for a slow machine.
  EXPECT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready);
}

TEST(IconGuard, RunWithinReusesAHelperButNeverTheOneStillBusyPastTheLimit) {
  std::promise<void> release;
  auto gate = std::make_shared<std::shared_future<void>>(release.get_future().share());
  auto stuck_id = std::make_shared<std::promise<std::thread::id>>();
  auto stuck_ran = stuck_id->get_future();
  EXPECT_FALSE(run_within(std::chrono::milliseconds(20), [gate, stuck_id] {
    stuck_id->set_value(std::this_thread::get_id());
    // Uses wait() and not get(): if the test returns early, the destroyed promise wakes this
    // thread without throwing in it.
    gate->wait();
  }));
  // The 20 ms may run out before the helper has even started, so its id is awaited here rather
  // than assumed to be set.
  ASSERT_EQ(stuck_ran.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  const std::thread::id stuck = stuck_ran.get();

  // Work after it runs at once on another helper, which the next work finds again; what the
  // work captured is released by the time the call returns.
  std::thread::id first, second;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  // The move leaves the work as the sole owner of the int, so the weak pointer expires only once
  // the work itself has been destroyed, not merely run.
  EXPECT_TRUE(run_within(std::chrono::minutes(1), [&first, captured = std::move(captured)] {
    first = std::this_thread::get_id();
  }));
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(run_within(std::chrono::minutes(1), [&] { second = std::this_thread::get_id(); }));
  EXPECT_NE(first, stuck);
  // Work has to run off the caller's thread, or the caller couldn't give up on it.
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(first, second);
  // Released last on purpose: while the stuck thread lives its id can't be given to another, which
  // keeps the comparison with first meaningful.
  release.set_value();
}

}  // namespace
}  // namespace tarnhollow::icon_guard
