#include <gtest/gtest.h>

#include "core/deep_link.hpp"

namespace dl = tarnhollow::deep_link;

TEST(DeepLink, ParsesWorkspaceAndId) {
  auto p = dl::parse("tarnhollow://connect/acme-1/Win_11");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->workspace, "acme-1");
  EXPECT_EQ(p->id, "Win_11");
}

TEST(DeepLink, RefusesMalformedLinks) {
  const char* refused[] = {
      "TARNHOLLOW://connect/acme/pc1",  // scheme case matters
      "Tarnhollow://connect/acme/pc1",
      " tarnhollow://connect/acme/pc1",  // no trimming
      "tarnhollow://connect/acme/pc1 ",
      "tarnhollow://connect/",           // nothing after the prefix
      "tarnhollow://connect/acme",       // no "/"
      "tarnhollow://connect//pc1",       // empty alias
      "tarnhollow://connect/acme/",      // empty id
      "tarnhollow://connect/acme/pc1/",  // second "/"
      "tarnhollow://connect/acme/pc1/x",
      "tarnhollow://connect/acme/pc1?x=1",
      "tarnhollow://connect/acme/pc1#frag",
      "tarnhollow://connect/ac.me/pc1",
      "tarnhollow://connect/acmé/pc1",
      "tarnhollow://open/acme/pc1",
      "",
  };
  for (const char* link : refused) EXPECT_FALSE(dl::parse(link)) << link;
}

TEST(DeepLink, BuildRoundTripsAndRefusesInvalidParts) {
  auto link = dl::build("acme", "pc-1_a");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "tarnhollow://connect/acme/pc-1_a");
  EXPECT_EQ(dl::parse(*link), (dl::Parsed{"acme", "pc-1_a"}));

  const std::pair<const char*, const char*> refused[] = {
      {"ac.me", "pc1"}, {"acme", "pc.1"}, {"a/b", "pc1"}, {"acme", "a/b"}, {"acme", "pc 1"},
      {"acmé", "pc1"},  {"acme", "pcé"},  {"", "pc1"},    {"acme", ""},
  };
  for (auto [ws, id] : refused) EXPECT_FALSE(dl::build(ws, id)) << ws << " " << id;
}

TEST(DeepLink, AgentsPage) {
  EXPECT_EQ(dl::agents_page("https://app.example", "acme", false),
            "https://app.example/w/acme/app#agentes");
  EXPECT_EQ(dl::agents_page("https://app.example//", "acme", true),
            "https://app.example/en/w/acme/app#agentes");
  EXPECT_EQ(dl::agents_page("https://app.example///", "acme", false),
            "https://app.example/w/acme/app#agentes");
  EXPECT_EQ(dl::agents_page("", "acme", true), "/en/w/acme/app#agentes");
  EXPECT_EQ(dl::agents_page("", "acme", false), "/w/acme/app#agentes");
  EXPECT_EQ(dl::agents_page("///", "acme", false), "/w/acme/app#agentes");
  EXPECT_FALSE(dl::agents_page("https://app.example", "ac me", false));
  EXPECT_FALSE(dl::agents_page("https://app.example", "", true));
}
