// allowed_domains: which URLs fall outside the allowed names, and the
// names refused as options.
#include "BlockRules.h"

#include <string>

#include <gtest/gtest.h>

namespace Kuvo {
namespace Browser {
namespace {

TEST(BlockRulesTest, AllowedDomainsJudgeTheHostOfNetworkUrls) {
  BlockRules rules;
  std::string why;
  // The third argument is the allowed-domain list. It has spaces, capitals and a trailing dot, yet
  // the cases below still match example.com and its subdomains.
  ASSERT_TRUE(BlockRules::Make("", "", " Example.COM. ,127.0.0.1", &rules, &why)) << why;
  EXPECT_TRUE(rules.NarrowsDomains());
  // The cases cover subdomains, ports, user info, a backslash, IP addresses, IPv6, other schemes,
  // and host-less schemes that are never outside.
  const struct {
    const char* url;
    bool outside;
  } cases[] = {
      {"http://example.com/", false},
      {"https://www.EXAMPLE.com:8443/a?b#c", false},
      {"http://example.com./", false},
      {"ws://a.b.example.com/socket", false},
      {"http://user:pw@example.com@evil.example/", true},  // the host follows the last '@'
      {"http://example.com.evil.example/", true},
      {"http://notexample.com/", true},
      {"http://evil.example\\@example.com/", true},  // a backslash ends the host, as browsers read it
      {"http://127.0.0.1:8080/", false},
      {"http://127.0.0.2/", true},
      {"http://[::1]/", true},
      {"ftp://example.org/file", true},
      {"data:text/html,<p>x</p>", false},  // no host, no connection
      {"about:blank", false},
      {"blob:http://example.com/uuid", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules.OutsideDomains(c.url), c.outside) << c.url;
    // Blocks for an image agrees with OutsideDomains on every case.
    EXPECT_EQ(rules.Blocks(c.url, BlockRules::Type::Image), c.outside) << c.url;
  }
  EXPECT_EQ(rules.BlockedReason("http://notexample.com/"),
            "allowed_domains: the page's document is outside the allowed domains (http://notexample.com/)");

  // An empty list narrows nothing, so no URL is outside.
  BlockRules none;
  ASSERT_TRUE(BlockRules::Make("", "", "", &none, &why));
  EXPECT_FALSE(none.NarrowsDomains());
  EXPECT_FALSE(none.OutsideDomains("http://anything.example/"));
  // Each entry must be a bare host name: spaces, a scheme, a path or a wildcard make Make fail
  // with a reason that starts with the key name.
  for (const char* bad : {"a b.example", "http://example.com", "example.com/path", "exa*mple.com"}) {
    EXPECT_FALSE(BlockRules::Make("", "", bad, &rules, &why)) << bad;
    EXPECT_EQ(why.rfind("allowed_domains: ", 0), 0u) << why;
  }
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
