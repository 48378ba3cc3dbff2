#include <gtest/gtest.h>

#include "base/url.hpp"

namespace url = tarnhollow::url;

namespace {

struct Case {
  const char* input;
  const char* expected;  // the serialisation, or the failure text
  bool ok;
};

const char* kEmptyHost = "empty host";
const char* kIdna = "invalid international domain name";
const char* kPort = "invalid port number";
const char* kIpv4 = "invalid IPv4 address";
const char* kIpv6 = "invalid IPv6 address";
const char* kDomainChar = "invalid domain character";
const char* kRelative = "relative URL without a base";

}  // namespace

TEST(Url, ParsesAndSerialises) {
  const Case cases[] = {
      {"http://example.com", "http://example.com/", true},
      {"HTTP://LOCALHOST:8080", "http://localhost:8080/", true},
      {"https://example.com:443/", "https://example.com/", true},
      {"http://example.com:0080/", "http://example.com/", true},
      {"http://example.com:/", "http://example.com/", true},
      {"https://example.com:80/", "https://example.com:80/", true},
      {"http://example.com:80/a/./b/../c", "http://example.com/a/c", true},
      {"http://example.com/a/b/..", "http://example.com/a/", true},
      {"http://example.com/%2e%2E/a/%2e", "http://example.com/a/", true},
      {"http://example.com\\a\\b", "http://example.com/a/b", true},
      {"http:///example.com", "http://example.com/", true},
      {"http:example.com/x", "http://example.com/x", true},
      {"  https://example.com/  ", "https://example.com/", true},
      {"https://exa\tmp\nle.com/", "https://example.com/", true},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/", true},
      {"http://@host/", "http://host/", true},
      {"http://a@b@host/", "http://a%40b@host/", true},
      {"http://example.com/a b?c d'#e f`", "http://example.com/a%20b?c%20d%27#e%20f%60", true},
      {"http://example.com/{x}", "http://example.com/%7Bx%7D", true},
      {"http://example.com/\xc3\xa9", "http://example.com/%C3%A9", true},
      {"http://example.com/\xff", "http://example.com/%EF%BF%BD", true},
      {"http://[::1]:3000", "http://[::1]:3000/", true},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", true},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", true},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", true},
      {"http://[ABCD::]/", "http://[abcd::]/", true},
      {"http://0x7f.1/", "http://127.0.0.1/", true},
      {"http://127.1/", "http://127.0.0.1/", true},
      {"http://2130706433/", "http://127.0.0.1/", true},
      {"http://0177.0.0.1./", "http://127.0.0.1/", true},
      {"http://4294967295/", "http://255.255.255.255/", true},
      {"http://09.com/", "http://09.com/", true},
      {"http://ex%41mple.com/", "http://example.com/", true},
      {"http://\xc3\x89XAMPLE.com/", "http://xn--xample-9ua.com/", true},
      {"http://fa\xc3\x9f.de/", "http://xn--fa-hia.de/", true},
      {"http://XN--BCHER-KVA.de/", "http://xn--bcher-kva.de/", true},
      {"ftp://127.0.0.1/", "ftp://127.0.0.1/", true},
      {"ws://h:80/", "ws://h/", true},
      {"mailto:x@y", "mailto:x@y", true},
      {"localhost:8080", "localhost:8080", true},
      {"foo:/a/../b", "foo:/b", true},
      {"foo://h/x?y#z", "foo://h/x?y#z", true},
      {"sc://\xc3\xb1/", "sc://%C3%B1/", true},
      {"foo://", "foo://", true},
      {"file:///C|/x", "file:///C:/x", true},
      {"file://localhost/etc", "file:///etc", true},
      {"file:/a", "file:///a", true},
      // failures
      {"", kRelative, false},
      {"example.com", kRelative, false},
      {"//example.com/", kRelative, false},
      {"1http://x/", kRelative, false},
      {"http:", kEmptyHost, false},
      {"http://", kEmptyHost, false},
      {"https:///", kEmptyHost, false},
      {"http://:80/", kEmptyHost, false},
      {"http://user@/", kEmptyHost, false},
      {"http://example.com:65536/", kPort, false},
      {"http://example.com:99999999999999999999/", kPort, false},
      {"http://example.com:8a/", kPort, false},
      {"http://256.0.0.1/", kIpv4, false},
      {"http://1.2.3.4.5/", kIpv4, false},
      {"http://foo.09/", kIpv4, false},
      {"http://0x100000000/", kIpv4, false},
      {"http://1..2/", kIpv4, false},
      {"http://[::1/", kIpv6, false},
      {"http://[::1]x/", kIpv6, false},
      {"http://[1:2:3:4:5:6:7:8:9]/", kIpv6, false},
      {"http://[1::2::3]/", kIpv6, false},
      {"http://[::1.2.3]/", kIpv6, false},
      {"http://[g::]/", kIpv6, false},
      {"http://a b/", kDomainChar, false},
      {"http://a<b/", kDomainChar, false},
      {"http://exa%00mple/", kDomainChar, false},
      {"http://a%25b/", kDomainChar, false},
      {"foo://ex ample/", kDomainChar, false},
      {"http://xn--a.com/", kIdna, false},
      {"http://\xc2\xad/", kIdna, false},
  };
  for (const Case& c : cases) {
    auto r = url::Url::parse(c.input);
    if (c.ok) {
      ASSERT_TRUE(r) << c.input << ": " << r.error().message();
      EXPECT_EQ(r->href(), c.expected) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input << " gave " << r->href();
      EXPECT_EQ(r.error().message(), c.expected) << c.input;
    }
  }
}

TEST(Url, Components) {
  auto r = url::Url::parse("HTTPS://u:p@Example.COM:8443/a/b?q=1#f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scheme(), "https");
  EXPECT_EQ(r->username(), "u");
  EXPECT_EQ(r->password(), "p");
  EXPECT_EQ(r->host_kind(), url::HostKind::Domain);
  EXPECT_EQ(r->host(), "example.com");
  EXPECT_EQ(r->port(), 8443);
  EXPECT_EQ(r->path(), "/a/b");
  EXPECT_EQ(r->query(), "q=1");
  EXPECT_EQ(r->fragment(), "f");

  auto d = url::Url::parse("http://h/");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->port());
  EXPECT_EQ(d->port_or_known_default(), 80);
  EXPECT_FALSE(d->query());
}

TEST(Url, Loopback) {
  struct L {
    const char* input;
    bool loopback;
  };
  for (const L& l :
       {L{"http://localhost/", true}, L{"http://LOCALHOST:1/", true}, L{"http://127.0.0.1/", true},
        L{"http://127.255.0.9/", true}, L{"http://[::1]/", true}, L{"http://[::2]/", false},
        L{"http://localhost.example/", false}, L{"http://128.0.0.1/", false},
        L{"http://localhost./", false}, L{"mailto:x", false}}) {
    auto r = url::Url::parse(l.input);
    ASSERT_TRUE(r) << l.input;
    EXPECT_EQ(url::is_loopback(*r), l.loopback) << l.input;
  }
}
