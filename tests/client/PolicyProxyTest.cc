// The policy proxy driven by curl as its SOCKS5 client: what it refuses
// (every spelling of loopback, names mapped there), what it lets through
// byte for byte, how it asks an upstream proxy, and the protocol's refusals.
#include "PolicyProxy.h"

#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "FixtureServer.h"
#include "PrivateTemp.h"
#include "RunProgram.h"

namespace Kuvo {
namespace Client {
namespace {

using boost::asio::ip::make_address;
using Testing::FixtureServer;
using Testing::RunProgram;

// curl's exit code for a SOCKS proxy that refused the connection.
constexpr int kCurlProxyError = 97;

Testing::ProgramRun Curl(const PolicyProxy& proxy, const std::string& url) {
  return RunProgram({"/usr/bin/curl", "-sS", "--max-time", "20", "--socks5-hostname",
                     "127.0.0.1:" + std::to_string(proxy.Port()), url});
}

std::string Direct(const FixtureServer& fixture, const std::string& path) {
  return RunProgram({"/usr/bin/curl", "-sS", "--max-time", "20", fixture.Url(path)}).out;
}

std::string Hits(const FixtureServer& fixture, const std::string& key) {
  const std::string page = Direct(fixture, "/counted?key=" + key);
  const std::size_t at = page.find("<p id=\"hits\">");
  return at == std::string::npos ? page : page.substr(at + 13, page.find('<', at + 13) - at - 13);
}

PolicyProxy::Settings Restricting() {
  PolicyProxy::Settings settings;
  settings.policy.SetAllowPrivate(false);
  settings.resolve["public.example"] = make_address("127.0.0.1");
  return settings;
}

TEST(PolicyProxyTest, EverySpellingOfLoopbackIsRefusedAndNothingArrives) {
  FixtureServer fixture;
  std::vector<std::string> refused;
  PolicyProxy::Settings settings = Restricting();
  settings.onBlocked = [&refused](const std::string& target) { refused.push_back(target); };
  PolicyProxy proxy(settings);
  const std::string port = std::to_string(fixture.Port());
  const char* hosts[] = {"127.0.0.1",          "127.1",     "0x7f000001", "2130706433",     "[::1]",
                         "[::ffff:127.0.0.1]", "localhost", "localhost.", "public.example", "PUBLIC.example."};
  for (const char* host : hosts) {
    const auto run = Curl(proxy, std::string("http://") + host + ":" + port + "/counted?key=ssrf");
    EXPECT_EQ(run.exitCode, kCurlProxyError) << host << ": " << run.out << run.err;
  }
  EXPECT_EQ(proxy.Blocked(), std::size(hosts));
  EXPECT_EQ(refused.size(), std::size(hosts));
  EXPECT_TRUE(proxy.BlockedRecently("public.example", static_cast<unsigned short>(fixture.Port())));
  EXPECT_FALSE(proxy.BlockedRecently("public.example", 1));
  // Any spelling of a refused address counts as that address.
  for (const char* spelling : {"127.0.0.1", "127.1", "0x7f000001", "[::ffff:7f00:1]", "::1"}) {
    EXPECT_TRUE(proxy.BlockedRecently(spelling, static_cast<unsigned short>(fixture.Port()))) << spelling;
  }
  EXPECT_EQ(Hits(fixture, "ssrf"), "1");  // this request, made directly, is the first
}

TEST(PolicyProxyTest, AllowedConnectionsCarryTheirBytesUnchanged) {
  FixtureServer fixture;
  PolicyProxy::Settings settings = Restricting();
  settings.policy.AllowEndpoint(make_address("127.0.0.1"), static_cast<unsigned short>(fixture.Port()));
  PolicyProxy proxy(settings);
  const std::string path = "/noise.bmp?w=700&h=500";
  const auto viaProxy = Curl(proxy, "http://public.example:" + std::to_string(fixture.Port()) + path);
  ASSERT_EQ(viaProxy.exitCode, 0) << viaProxy.err;
  EXPECT_GT(viaProxy.out.size(), 1000000u);
  EXPECT_TRUE(viaProxy.out == Direct(fixture, path));
  EXPECT_EQ(proxy.Blocked(), 0u);
}

TEST(PolicyProxyTest, AnUpstreamIsAskedForTheCheckedAddressOrTheNameWhenNothingIsChecked) {
  FixtureServer fixture;
  const Testing::PrivateTemp folder("upstream");
  const std::string log = folder.Path() + "/targets";
  FixtureServer upstream(KUVO_CONNECT_PROXY, {"--log", log});
  const std::string port = std::to_string(fixture.Port());

  PolicyProxy::Settings checked = Restricting();
  checked.policy.Allow("127.0.0.1");
  checked.upstream = UpstreamProxy::Parse("http://user:secret@127.0.0.1:" + std::to_string(upstream.Port()));
  const auto through = Curl(PolicyProxy(checked), "http://public.example:" + port + "/page");
  EXPECT_EQ(through.exitCode, 0) << through.err;
  EXPECT_NE(through.out.find("<html"), std::string::npos);

  PolicyProxy::Settings open;
  open.upstream = checked.upstream;
  const auto named = Curl(PolicyProxy(open), "http://only-upstream-knows.example:" + port + "/page");
  EXPECT_NE(named.exitCode, 0);  // the fixture refuses what is not loopback

  PolicyProxy::Settings blocked = Restricting();
  blocked.upstream = checked.upstream;
  EXPECT_EQ(Curl(PolicyProxy(blocked), "http://public.example:" + port + "/page").exitCode, kCurlProxyError);

  std::ifstream file(log);
  std::stringstream targets;
  targets << file.rdbuf();
  EXPECT_EQ(targets.str(), "127.0.0.1:" + port + "\nonly-upstream-knows.example:" + port + "\n");
}

TEST(PolicyProxyTest, OnlyConnectWithoutAuthenticationIsServed) {
  PolicyProxy proxy(Restricting());
  boost::asio::io_context context;
  using tcp = boost::asio::ip::tcp;
  const tcp::endpoint endpoint(make_address("127.0.0.1"), static_cast<unsigned short>(proxy.Port()));
  const struct {
    std::vector<unsigned char> send;
    std::vector<unsigned char> expect;
  } cases[] = {
      {{5, 1, 2}, {5, 0xff}},                                      // user name and password only
      {{5, 1, 0, 5, 2, 0, 1, 8, 8, 8, 8, 0, 80}, {5, 0, 5, 7}},    // BIND
      {{5, 1, 0, 5, 1, 0, 9, 8, 8, 8, 8, 0, 80}, {5, 0, 5, 8}},    // an unknown address type
      {{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}, {5, 0, 5, 2}},  // refused by the policy
      // A name the system's resolver answers (numbers in inet_aton's short
      // form), refused for the address it stands for.
      {{5, 1, 0, 5, 1, 0, 3, 5, '1', '2', '7', '.', '1', 0, 80}, {5, 0, 5, 2}},
  };
  for (const auto& c : cases) {
    tcp::socket socket(context);
    socket.connect(endpoint);
    boost::asio::write(socket, boost::asio::buffer(c.send));
    std::vector<unsigned char> answer(c.expect.size());
    boost::asio::read(socket, boost::asio::buffer(answer));
    EXPECT_EQ(answer, c.expect);
  }
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
