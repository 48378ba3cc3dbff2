#include <gtest/gtest.h>

#include "base/semver.hpp"
#include "base/text.hpp"

namespace th = tarnhollow;

TEST(Semver, ParsesOnlyStrictVersions) {
  for (const char* good :
       {"0.7.2", "1.0.0-alpha.1", "1.0.0+build.01", "1.2.3-rc.1+x-y", "10.20.30"})
    EXPECT_TRUE(th::semver::parse(good)) << good;
  for (const char* bad : {"0.7", "v0.7.2", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "1..0",
                          " 1.0.0", "1.0.0-a..b", "1.0.0-é", "99999999999999999999.0.0"})
    EXPECT_FALSE(th::semver::parse(bad)) << bad;
}

TEST(Semver, PrecedenceAndBuildOrder) {
  auto cmp = [](const char* a, const char* b) {
    auto va = th::semver::parse(a), vb = th::semver::parse(b);
    int c = th::semver::compare_precedence(*va, *vb);
    return c != 0 ? c : th::semver::compare_build(*va, *vb);
  };
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.0+1",      "1.0.0+01",      "1.0.0+2",          "1.0.0+a",
                           "1.0.0+a.1",    "1.0.1"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(cmp(ordered[i], ordered[i + 1]), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(cmp(ordered[i + 1], ordered[i]), 0);
  }
  EXPECT_EQ(cmp("1.0.0+7", "1.0.0+7"), 0);
}

TEST(Text, TrimsUnicodeSpaceAndChecksUtf8) {
  EXPECT_EQ(th::text::trim_space(" \t\r\n0.7.2\xc2\xa0\xe3\x80\x80"), "0.7.2");
  EXPECT_EQ(th::text::trim_space("\xe2\x80\x8b"
                                 "a"),
            "\xe2\x80\x8b"
            "a");  // zero-width: not space
  EXPECT_EQ(th::text::trim_space("   "), "");
  EXPECT_TRUE(th::text::is_utf8("ação €𝄞"));
  for (const char* bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"})
    EXPECT_FALSE(th::text::is_utf8(bad));
}
