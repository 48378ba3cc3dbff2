#include <gtest/gtest.h>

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
  EXPECT_EQ(e.kind<int>(), nullptr);
  EXPECT_EQ(e.message(), "falha ao abrir");
  EXPECT_EQ(e.chain(), "falha ao abrir: ao ler: não encontrado");
}

TEST(Base64, StandardAndUrlRoundTripAndStrictness) {
  struct Case {
    std::string plain, std_text, url_text;
  };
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
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "-_8=", "Zm 9v", "=Zm9"})
    EXPECT_FALSE(th::base64::decode(bad)) << bad;
  for (const char* bad : {"Zg==", "Zh", "+/8", "Z", "Zm9v="}) EXPECT_FALSE(th::base64::decode_url(bad)) << bad;
}

TEST(Secret, GrowingKeepsContent) {
  th::SecretString s("abc");
  for (int i = 0; i < 100; ++i) s.append("0123456789");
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
  auto path = std::filesystem::temp_directory_path() /
              ("th-log-" + std::to_string(::getpid()) + ".log");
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
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  std::filesystem::remove(path);

  th::log::init("/nonexistent-dir/x.log");
  EXPECT_FALSE(th::log::enabled());
  th::log::info("t", "ignored");  // no crash, no file
}
