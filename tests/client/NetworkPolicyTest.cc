// Which addresses count as special, how rules parse, and the order in which
// deny, endpoint, allow and the private default decide.
#include "NetworkPolicy.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "NetworkFlags.h"

namespace Kuvo {
namespace Client {
namespace {

using boost::asio::ip::make_address;

TEST(NetworkPolicyTest, SpecialAddressesAreEverythingButPublicUnicast) {
  const struct {
    const char* address;
    bool special;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"100.128.0.1", false},
      {"0.0.0.0", true},
      {"224.0.0.251", true},
      {"255.255.255.255", true},
      {"198.18.0.1", true},
      {"192.0.2.10", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"::", true},
      {"::1", true},
      {"fd00::1", true},
      {"fc12::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"2001:db8::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::808:808", false},
      {"2606:4700::1111", false},
      {"2002:7f00:1::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkPolicy::IsSpecial(make_address(c.address)), c.special) << c.address;
  }
}

TEST(NetworkPolicyTest, RulesParseOrSayWhatIsWrong) {
  NetworkPolicy policy;
  for (const char* good :
       {"10.0.0.0/8", "10.1.2.3", "fd00::/8", "::1", "Intranet.Example.", "a-b_c.example", "0.0.0.0/0"}) {
    EXPECT_NO_THROW(policy.Allow(good)) << good;
  }
  for (const char* bad :
       {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "fd00::/129", "host/8", "a b", "http://x", "[::1]"}) {
    EXPECT_THROW(policy.Deny(bad), std::invalid_argument) << bad;
  }
}

TEST(NetworkPolicyTest, DenyThenEndpointThenAllowThenThePrivateDefault) {
  NetworkPolicy policy;
  EXPECT_FALSE(policy.Restricts());
  EXPECT_TRUE(policy.Allows("x", make_address("10.0.0.1"), 80));

  policy.SetAllowPrivate(false);
  policy.Allow("10.9.0.0/16");
  policy.Allow("intranet.example");
  policy.Deny("10.9.9.0/24");
  policy.Deny("evil.example");
  policy.AllowEndpoint(make_address("127.0.0.1"), 4000);
  EXPECT_TRUE(policy.Restricts());

  const struct {
    const char* name;
    const char* address;
    unsigned short port;
    bool allowed;
  } cases[] = {
      {"", "127.0.0.1", 80, false},         // the private default
      {"", "127.0.0.1", 4000, true},        // the endpoint let through
      {"", "::ffff:127.0.0.1", 80, false},  // IPv4 in IPv6 clothing
      {"", "10.9.1.1", 80, true},           // an allowed network
      {"", "::ffff:10.9.1.1", 80, true},
      {"", "10.9.9.9", 80, false},                      // a denied network inside it
      {"wiki.intranet.example", "10.1.1.1", 80, true},  // an allowed name and its subdomains
      {"intranet.example.", "10.1.1.1", 80, true},
      {"notintranet.example", "10.1.1.1", 80, false},
      {"evil.example", "8.8.8.8", 80, false},  // a denied name, public or not
      {"EVIL.example", "8.8.8.8", 80, false},
      {"www.evil.example", "127.0.0.1", 4000, false},  // deny comes before the endpoint
      {"public.example", "8.8.8.8", 443, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.Allows(c.name, make_address(c.address), c.port), c.allowed) << c.name << " " << c.address;
  }
  EXPECT_EQ(policy.JudgeName("a.evil.example"), -1);
  EXPECT_EQ(policy.JudgeName("intranet.example"), 1);
  EXPECT_EQ(policy.JudgeName("public.example"), 0);
}

// The front ends' flags: when the proxy is needed at all, the private
// default by listening address, and errors that name the flag.
TEST(NetworkFlagsTest, FlagsDecideWhetherAProxyIsNeeded) {
  const auto needs = [](const NetworkFlags& flags, bool privateByDefault) {
    return NetworkFlags::NeedsProxy(flags.ProxySettings(privateByDefault));
  };
  NetworkFlags none;
  EXPECT_FALSE(needs(none, true));  // a tool, or a server on loopback: as before
  EXPECT_TRUE(needs(none, false));  // a server on any other address
  NetworkFlags lifted;
  lifted.allowPrivate = true;
  EXPECT_FALSE(needs(lifted, false));
  NetworkFlags forced;
  forced.denyPrivate = true;
  EXPECT_TRUE(needs(forced, true));
  NetworkFlags resolved;
  resolved.resolve = {"Site.Example.=10.0.0.1"};
  EXPECT_TRUE(needs(resolved, true));
  EXPECT_EQ(resolved.ProxySettings(true).resolve.at("site.example"), make_address("10.0.0.1"));
  NetworkFlags upstream;
  upstream.proxy = "socks5://127.0.0.1:1080";
  EXPECT_TRUE(needs(upstream, true));

  const auto fails = [](NetworkFlags flags, const std::string& flag) {
    try {
      flags.ProxySettings(true);
    } catch (const std::invalid_argument& error) {
      return std::string(error.what()).rfind(flag, 0) == 0;
    }
    return false;
  };
  NetworkFlags both;
  both.allowPrivate = both.denyPrivate = true;
  EXPECT_TRUE(fails(both, "--allow-private"));
  for (const char* bad : {"name", "=10.0.0.1", "name=host", "name=10.0.0.300"}) {
    NetworkFlags flags;
    flags.resolve = {bad};
    EXPECT_TRUE(fails(flags, "--resolve")) << bad;
  }
  for (const char* bad : {"ftp://h:1", "http://h", "socks5://u:p@h:1", "http://h:1/path", "h:1"}) {
    NetworkFlags flags;
    flags.proxy = bad;
    EXPECT_TRUE(fails(flags, "--proxy")) << bad;
  }
  NetworkFlags rule;
  rule.deny = {"10.0.0.0/40"};
  EXPECT_TRUE(fails(rule, "--deny"));
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
