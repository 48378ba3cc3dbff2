/*
 * Exercises results and errors, base64, secret strings and the log through their public functions.
 * The log tests start the process-wide log on a file of their own, write, and read the file back,
 * mostly after shutdown, which also writes pending counts. Where time matters they hand the log a
 * clock they move by hand, so that no test waits for a window to pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace th = tarnhollow;

namespace {

struct NotFound {
  int code;
};

th::Result<int> parse_positive(int v) {
  if (v < 0) return th::fail("negativo");
  if (v == 0) return th::fail(th::Error::of(NotFound{404}, "não encontrado"));
  return v;
}

th::Result<int> doubled(int v) {
  // On failure the macro returns the error from this function, so the multiplication only sees a
  // positive value.
  TH_TRY(int x, parse_positive(v));
  return x * 2;
}

}  // namespace

TEST(Result, ValuesAndFailuresPropagate) {
  EXPECT_EQ(*doubled(4), 8);
  auto neg = doubled(-1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "negativo");
  EXPECT_FALSE(neg.error().has_kind());
}

TEST(Result, KindSurvivesContextAndChainJoins) {
  auto r = doubled(0);
  ASSERT_FALSE(r);
  th::Error e = std::move(r).error().context("ao ler").context("falha ao abrir");
  ASSERT_NE(e.kind<NotFound>(), nullptr);
  EXPECT_EQ(e.kind<NotFound>()->code, 404);
  // Asking for a kind the error does not carry gives null, not a wrong cast.
  EXPECT_EQ(e.kind<int>(), nullptr);
  EXPECT_EQ(e.message(), "falha ao abrir");
  // The chain runs from the context added last down to the original message, while message() gives
  // only the outermost.
  EXPECT_EQ(e.chain(), "falha ao abrir: ao ler: não encontrado");
}

TEST(Base64, StandardAndUrlRoundTripAndStrictness) {
  struct Case {
    std::string plain, std_text, url_text;
  };
  // The last case needs both characters in which the alphabets differ: the bits of fb ff split
  // into 62, 63 and 60, giving "+/8" in one and "-_8" in the other.
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"\xfb\xff", "+/8=", "-_8"}}) {
    EXPECT_EQ(th::base64::encode(c.plain), c.std_text);
    EXPECT_EQ(th::base64::encode_url(c.plain), c.url_text);
    auto d = th::base64::decode(c.std_text);
    ASSERT_TRUE(d) << c.std_text;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
    auto u = th::base64::decode_url(c.url_text);
    ASSERT_TRUE(u) << c.url_text;
    EXPECT_EQ(std::string(u->begin(), u->end()), c.plain);
  }
  // Refused here are missing or short padding, line breaks, blanks and the other alphabet. "Zh=="
  // has the right shape, but its second character leaves unused bits set, so it would be a second
  // spelling of "Zg==".
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "-_8=", "Zm 9v", "=Zm9"})
    EXPECT_FALSE(th::base64::decode(bad)) << bad;
  for (const char* bad : {"Zg==", "Zh", "+/8", "Z", "Zm9v="})
    EXPECT_FALSE(th::base64::decode_url(bad)) << bad;
}

TEST(Secret, GrowingKeepsContent) {
  th::SecretString s("abc");
  for (int i = 0; i < 100; ++i) s.append("0123456789");
  // 3 characters plus 100 times 10, reached through several reallocations.
  EXPECT_EQ(s.size(), 1003u);
  EXPECT_EQ(s.view().substr(0, 5), "abc01");
  th::SecretString moved = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.size(), 1003u);
}

TEST(Log, EscapesControlCharactersAndAppendsLines) {
  EXPECT_EQ(th::log::format_line(th::log::Level::Warn, "tarnhollow_core::state", "linha\nforjada",
                                 {{"motivo", "a\x1b[31m"}}),
            " WARN tarnhollow_core::state: linha\\nforjada motivo=a\\x1b[31m");
  auto path =
      std::filesystem::temp_directory_path() / ("th-log-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  th::log::init(path);
  ASSERT_TRUE(th::log::enabled());
  th::log::info("t", "um");
  th::log::error("t", "dois\r", {{"k", "v"}});
  th::log::shutdown();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_NE(text.find(" INFO t: um\n"), std::string::npos);
  EXPECT_NE(text.find("ERROR t: dois\\r k=v\n"), std::string::npos);
  // One line per call: the carriage return inside the second message was escaped and started no
  // line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  std::filesystem::remove(path);

  th::log::init("/nonexistent-dir/x.log");
  EXPECT_FALSE(th::log::enabled());
  th::log::info("t", "ignored");  // no crash, no file
}

namespace {
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
}  // namespace

// A flood of one kind is cut to the burst per window, whatever its fields; the count of what
// was left out is written once the window is over (or at shutdown); other kinds are untouched.
TEST(Log, RepeatedLinesAreCutAndCounted) {
  auto path = std::filesystem::temp_directory_path() /
              ("th-log-rate-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The fields are 3 lines per window and kind, a window of 60 seconds, a file limit of 1 MiB and
  // the clock. The lambda captures `now` by reference, so adding to it below moves the log's time.
  th::log::init(path, {3, std::chrono::seconds(60), 1u << 20, [&] { return now; }});
  for (int i = 0; i < 1000; ++i) th::log::warn("t", "clipboard: ruim", {{"n", std::to_string(i)}});
  th::log::info("t", "clipboard: ruim");  // another level: another kind
  th::log::warn("u", "outra");
  std::string text = read_all(path);
  EXPECT_EQ(count(text, " WARN t: clipboard: ruim n="), 3u);
  EXPECT_EQ(count(text, " INFO t: clipboard: ruim\n"), 1u);
  EXPECT_EQ(count(text, " WARN u: outra\n"), 1u);
  // No count appears while the window is still open.
  EXPECT_EQ(count(text, "suprimidas"), 0u);

  // One second more than the window's length.
  now += std::chrono::seconds(61);
  th::log::info("v", "depois");  // any line after the window brings the count
  th::log::warn("t", "clipboard: ruim", {{"n", "x"}});
  text = read_all(path);
  // 1000 calls less the 3 written leave 997.
  EXPECT_EQ(count(text, " WARN t: clipboard: ruim (997 repetidas suprimidas)\n"), 1u);
  EXPECT_EQ(count(text, " WARN t: clipboard: ruim n=x\n"), 1u);

  // The line with n=x already took one place in the new window, so 2 of these 5 are written and 3
  // are counted, which shutdown then reports.
  for (int i = 0; i < 5; ++i) th::log::warn("t", "clipboard: ruim");
  th::log::shutdown();
  text = read_all(path);
  EXPECT_EQ(count(text, " WARN t: clipboard: ruim (3 repetidas suprimidas)\n"), 1u);
  std::filesystem::remove(path);
}

// Texts that vary without end share one budget beyond the kinds followed.
TEST(Log, VaryingTextsShareABudget) {
  auto path = std::filesystem::temp_directory_path() /
              ("th-log-vary-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The file limit of 64 MiB is far above what 20000 short lines need, so only the rate limit can
  // cut them.
  th::log::init(path, {2, std::chrono::seconds(60), 64u << 20, [&] { return now; }});
  for (int i = 0; i < 20000; ++i) th::log::warn("t", "erro " + std::to_string(i));
  th::log::shutdown();
  const std::string text = read_all(path);
  // Without a shared budget every one of the 20000 texts would be a kind of its own and all would
  // be written.
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 1024 * 2 + 10);
  EXPECT_EQ(count(text, "mensagens diversas ("), 1u);
  std::filesystem::remove(path);
}

// A full file is moved aside once and a new one started; a program that fills that one too
// stops with a last line. A later run that finds the file full moves it aside again.
TEST(Log, TheFileIsBounded) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("th-log-size-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "x.log", old = dir / "x.log.1";
  // 901 bytes with the line break, under the limit of 1000 set below, so the run starts by adding
  // to this file and moves it aside when it fills.
  std::ofstream(path) << std::string(900, 'o') << '\n';  // left by an earlier run
  // The burst of a million lines keeps the rate limit out of this test.
  th::log::init(path, {1000000, std::chrono::seconds(60), 1000, {}});
  for (int i = 0; i < 200; ++i) th::log::info("t", "linha", {{"n", std::to_string(i)}});
  th::log::shutdown();
  const std::string before = read_all(old), after = read_all(path);
  EXPECT_EQ(before.substr(0, 900), std::string(900, 'o'));
  EXPECT_LE(before.size(), 1000u);
  // The 200 bytes of slack leave room for the closing line, written once the limit is reached.
  EXPECT_LE(after.size(), 1000u + 200);
  EXPECT_EQ(count(after, "registro cheio"), 1u);
  EXPECT_NE(after.find("linha n=1"), std::string::npos);
  EXPECT_EQ(after.find("linha n=199"), std::string::npos);

  th::log::init(path, {1000000, std::chrono::seconds(60), 1000, {}});
  th::log::info("t", "nova");
  th::log::shutdown();
  EXPECT_NE(read_all(path).find(" INFO t: nova\n"), std::string::npos);
  // The file that ended with the closing line is now the old one, and it replaced the earlier old
  // file.
  EXPECT_NE(read_all(old).find("registro cheio"), std::string::npos);
  std::filesystem::remove_all(dir);
}
