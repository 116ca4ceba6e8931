/*
 * Tests URL parsing and loopback recognition. parseURL splits an absolute URL into its parts,
 * lowercasing the scheme but not the host. It refuses malformed input with "parse <url>:
 * <reason>". A host counts as loopback exactly when loopbackAddress gives it an address, and that
 * address is the single spelling the transport connects to.
 */
#include "api/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corv::api {
namespace {

using ::testing::EndsWith;

// The last '@' ends the userinfo, which authority keeps and host drops. Brackets stay in host but
// not in hostname, and a bare ':' leaves port empty. '#' ends the authority, so the second URL's
// host is evil.example, not 127.0.0.1.
TEST(ParseURL, Parts) {
  struct Case {
    std::string url;
    URLParts want;
  } cases[] = {
      {"HTTPS://user:pw@Vault.Example:8443/api/x?q=1#f",
       {"https", "user:pw@Vault.Example:8443", "Vault.Example:8443", "Vault.Example", "8443",
        "/api/x"}},
      {"http://[::1]:8080", {"http", "[::1]:8080", "[::1]:8080", "::1", "8080", ""}},
      {"http://[::ffff:127.0.0.1]/api",
       {"http", "[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]", "::ffff:127.0.0.1", "", "/api"}},
      {"https://h:/a b", {"https", "h:", "h:", "h", "", "/a b"}},
      {"https://a@b@h?x", {"https", "a@b@h", "h", "h", "", ""}},
      {"https://evil.example#@127.0.0.1/",
       {"https", "evil.example", "evil.example", "evil.example", "", ""}},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.want.scheme) << c.url;
    EXPECT_EQ(u->authority, c.want.authority) << c.url;
    EXPECT_EQ(u->host, c.want.host) << c.url;
    EXPECT_EQ(u->hostname, c.want.hostname) << c.url;
    EXPECT_EQ(u->port, c.want.port) << c.url;
    EXPECT_EQ(u->path, c.want.path) << c.url;
  }
}

// An empty authority, userinfo or port with no host, and empty brackets all count as a missing
// host. Control characters are refused anywhere. A port must be in range and not zero-padded, so
// 000443 is refused.
TEST(ParseURL, Refusals) {
  struct Case {
    std::string url, why;
  } cases[] = {
      {"", "not an absolute URL"},
      {"vault.example/api", "not an absolute URL"},
      {"localhost:8080", "not an absolute URL"},
      {"https:vault.example", "not an absolute URL"},
      {"://vault.example", "not an absolute URL"},
      {"1http://h", "invalid scheme"},
      {"ht tp://h", "invalid scheme"},
      {"https:///api", "missing host"},
      {"https://user@/api", "missing host"},
      {"https://:8443/api", "missing host"},
      {"https://[]:80", "missing host"},
      {"https://h x/api", "invalid character in host"},
      {"https://h\x01/api", "invalid character in host"},
      {"https://us er@h/api", "invalid character in host"},
      {"https://h<x>/api", "invalid character in host"},
      {"https://[::1x]/api", "invalid character in host"},
      {"https://h/a\x7f", "invalid control character in URL"},
      {"https://h/a?\n", "invalid control character in URL"},
      {"https://[::1/api", "missing ']' in host"},
      {"https://[::1]x/api", "invalid port"},
      {"https://h:abc/api", "invalid port"},
      {"https://h:99999/api", "invalid port"},
      {"https://h:000443/api", "invalid port"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.url);
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.error().message(), "parse " + c.url + ": " + c.why);
  }
}

// The one test behind both the plain-http endpoint check and the transport's
// proxy bypass.
TEST(IsLoopbackHost, Table) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.255.254:9", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"::1", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true},
      {"[::0:1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {"[::FFFF:127.1.2.3]", true},
      {"[::ffff:7f00:1]:443", true},
      {"128.0.0.1", false},
      {"10.0.0.7:80", false},
      {"::2", false},
      {"[::]", false},
      {"0.0.0.0", false},
      {"localhost.example", false},
      {"localhost.evil.example:80", false},
      {"localhost.", true},
      {"127.anything.example", false},
      {"127.0.0.1.example.com", false},
      {"example.com", false},
      {"", false},
      {"0127.0.0.1", false},
      {"0x7f.0.0.1", true},
      {"::ffff:10.0.0.1", false},
      {"127.1", true},
      {"::127.0.0.1", false},
      {"[::1%25lo]", true},
      {"[::1", false},
      {std::string("::1\0.example", 12), false},
      {std::string("[127.0.0.1\0]", 12), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

// Every spelling the resolver or libcurl would take to this machine is
// loopback, and reads as the one address the transport then connects to.
TEST(LoopbackAddress, OneReadingOfEverySpelling) {
  // Numeric IPv4 spellings become dotted quads, names ending in localhost become "localhost", and
  // IPv6 becomes bracketed compressed text without the zone. The last part fills the remaining
  // bytes: in "127.1.2" the 2 fills two bytes, giving 127.1.0.2.
  struct Case {
    std::string host;
    std::optional<std::string> address;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.1.2", "127.1.0.2"},
      {"0x7f000001", "127.0.0.1"},
      {"0X7F000001:443", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"2130706433.:9", "127.0.0.1"},
      {"localhost.", "localhost"},
      {"LOCALHOST.:80", "localhost"},
      {"x.localhost", "localhost"},
      {"a.b.LocalHost.", "localhost"},
      {"%6cocalhost", "localhost"},
      {"%6C%6F%63%61%6C%68%6F%73%74:8080", "localhost"},
      {"127%2e0%2e0%2e1", "127.0.0.1"},
      {"[::1]", "[::1]"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]"},
      {"[::1%25lo]:80", "[::1]"},
      {"[::FFFF:7f00:1]", "[::ffff:127.0.0.1]"},
      {"127.256", "127.0.1.0"},  // the last part fills three bytes
      // Not this machine, or not a name at all.
      {"2130706431", std::nullopt},   // 126.255.255.255
      {"0x80000001", std::nullopt},   // 128.0.0.1
      {"127.0.0.256", std::nullopt},  // ...but here only one
      {"4294967296", std::nullopt},   // more than 32 bits
      {"127.0.0.1.1", std::nullopt},  // five parts
      {"127..1", std::nullopt},
      {"0128.0.0.1", std::nullopt},     // 8 is not an octal digit
      {"127.0.0.1..", std::nullopt},    // only one trailing dot is the root
      {"127.0.0.1%20x", std::nullopt},  // inet_aton would stop at the space
      {"%6", std::nullopt},
      {"%zzlocalhost", std::nullopt},
      {"localhost%00.example", std::nullopt},
      {"x.localhost.example", std::nullopt},
      {"xlocalhost", std::nullopt},
      {".", std::nullopt},
  };
  // Checking both functions on every case keeps them in agreement.
  for (const auto& c : cases) {
    EXPECT_EQ(loopbackAddress(c.host), c.address) << c.host;
    EXPECT_EQ(isLoopbackHost(c.host), c.address.has_value()) << c.host;
  }
}

}  // namespace
}  // namespace corv::api
