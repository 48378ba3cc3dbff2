/*
 * Pins down form encoding and decoding by exact strings, including how broken escapes and broken
 * UTF-8 come out.
 */
#include <gtest/gtest.h>

#include "base/form_urlencoded.hpp"

namespace form = tarnhollow::form;

TEST(Form, SerializerEncodesLikeBrowsers) {
  const form::Pair pairs[] = {
      {"client_id", "tarnhollow-desktop"},
      {"v", "a b+c/d:e*f-g.h_i~j"},
      {"ção", "é"},
      {"scope", "openid organization:* offline_access"},
  };
  // A space becomes a plus and a real plus becomes %2B, so the two stay distinct; the star is kept
  // but the tilde is escaped.
  EXPECT_EQ(form::serialize(pairs),
            "client_id=tarnhollow-desktop&v=a+b%2Bc%2Fd%3Ae*f-g.h_i%7Ej&%C3%A7%C3%A3o=%C3%A9"
            "&scope=openid+organization%3A*+offline_access");
  EXPECT_EQ(form::serialize_secret(pairs).view(), form::serialize(pairs));
  EXPECT_EQ(form::serialize({}), "");
}

TEST(Form, ParserDecodesAndReplacesBadUtf8) {
  // The empty piece between "&&" gives no pair, broken escapes stay as text, the lone byte FF
  // becomes U+FFFD, and the repeated name keeps both entries in order.
  auto p = form::parse("a=1&&b=x+y%2Bz&c&=v&d=%zz%4&e=%C3%A9%FF&a=2");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"},     {"b", "x y+z"},         {"c", ""}, {"", "v"},
      {"d", "%zz%4"}, {"e", "é\xef\xbf\xbd"}, {"a", "2"}};
  EXPECT_EQ(p, want);
  EXPECT_TRUE(form::parse("").empty());
}

TEST(Form, Utf8LossyKeepsValidTextAndReplacesMaximalSubparts) {
  EXPECT_EQ(form::utf8_lossy("aé€😀"), "aé€😀");
  // A truncated three-byte sequence is one replacement; a lone continuation byte is another.
  EXPECT_EQ(form::utf8_lossy("\xe2\x82x\x80"), "\xef\xbf\xbdx\xef\xbf\xbd");
  // Surrogates and overlong forms are ill-formed.
  EXPECT_EQ(form::utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // Neither byte can begin a sequence, so each gets its own replacement.
  EXPECT_EQ(form::utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
}
