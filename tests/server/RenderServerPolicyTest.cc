// render_server's network policy on both engines, with two fixture sites on
// loopback: 127.0.0.2 let through by --allow, 127.0.0.1 behind the policy
// and counting every request that reaches it. Loopback stands in for the
// private and link-local networks, which the policy treats alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <QJsonObject>

#include <gtest/gtest.h>

#include "FixtureServer.h"
#include "PrivateTemp.h"
#include "ReadAll.h"
#include "RenderServerFixture.h"

namespace Kuvo {
namespace {

class RenderServerPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    allowed_ = new Testing::FixtureServer(std::string(), {"--bind", "127.0.0.2"});
    denied_ = new Testing::FixtureServer();
    server_ = new ServerProcess({"--engine", "webkit,mshtml", "--deny-private", "--allow", "127.0.0.2", "--resolve",
                                 "public.example=127.0.0.1", "--resolve", "site.example=127.0.0.2"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete denied_;
    delete allowed_;
  }

  static std::string Denied(const std::string& host, const std::string& key) {
    return "http://" + host + ":" + std::to_string(denied_->Port()) + "/counted?key=" + key;
  }
  static std::string Allowed(const std::string& path) {
    return "http://site.example:" + std::to_string(allowed_->Port()) + path;
  }
  // How many requests for `key` reached the denied site before this one.
  static int Arrived(const std::string& key) {
    const Answer page = Fetch(denied_->Url("/counted?key=" + key));
    const std::size_t at = page.body.find("<p id=\"hits\">");
    return at == std::string::npos ? -1 : std::stoi(page.body.substr(at + 13)) - 1;
  }
  static Answer Render(const std::string& engine, const std::string& url, const std::string& extra = "") {
    return Fetch(server_->Url("/render.json?engine=" + engine + "&url=" + Escape(url) + extra));
  }

  static Testing::FixtureServer* allowed_;
  static Testing::FixtureServer* denied_;
  static ServerProcess* server_;
};

Testing::FixtureServer* RenderServerPolicyTest::allowed_ = nullptr;
Testing::FixtureServer* RenderServerPolicyTest::denied_ = nullptr;
ServerProcess* RenderServerPolicyTest::server_ = nullptr;

TEST_F(RenderServerPolicyTest, ABlockedPageIs403AndNothingReachesIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"number", Denied("127.0.0.1", "number")},
      {"short", Denied("127.1", "short")},
      {"hex", Denied("0x7f000001", "hex")},
      {"v6", Denied("[::1]", "v6")},
      {"localhost", Denied("localhost.", "localhost")},
      {"name", Denied("public.example", "name")},
      {"redirect", Allowed("/redirect-to?url=" + Escape(Denied("127.0.0.1", "redirect")))},
  };
  for (const std::string engine : {"webkit", "mshtml"}) {
    for (const auto& c : cases) {
      const Answer answer = Render(engine, c.second + (c.first == "redirect" ? "" : "-" + engine));
      EXPECT_EQ(answer.status, 403) << engine << " " << c.first << ": " << answer.body;
      EXPECT_EQ(answer.Json()["error"].toString().toStdString(), "blocked by network policy") << c.first;
    }
  }
  for (const auto& c : cases) {
    for (const std::string engine : {"webkit", "mshtml"}) {
      if (c.first != "redirect") {
        EXPECT_EQ(Arrived(c.first + "-" + engine), 0) << engine << " " << c.first;
      }
    }
  }
  EXPECT_EQ(Arrived("redirect"), 0);
  // The allowed site itself is served.
  EXPECT_EQ(Render("webkit", Allowed("/page")).status, 200);
}

// Whatever the page uses to reach the denied site, the page renders and no
// request arrives there, not even WebRTC's UDP to a STUN server on a denied
// address; each refusal is counted.
TEST_F(RenderServerPolicyTest, APageReachesNothingBehindThePolicy) {
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string stun = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const std::string before = Fetch(server_->Url("/metrics")).body;
  for (const std::string engine : {"webkit", "mshtml"}) {
    const std::string key = "reach-" + engine;
    const Answer answer = Render(engine, Allowed("/reach?stun=" + stun + "&to=" + Escape(Denied("127.0.0.1", key))),
                                 "&wait_for_selector=%23done&delay=1500");
    ASSERT_EQ(answer.status, 200) << engine << ": " << answer.body;
    for (const char* kind : {"img", "css", "frame", "fetch", "xhr", "ws"}) {
      EXPECT_EQ(Arrived(key + "-" + kind), 0) << engine << " " << kind;
    }
  }
  char datagram[2048];
  EXPECT_LT(::recv(udp, datagram, sizeof datagram, MSG_DONTWAIT), 0) << "a STUN request arrived";
  ::close(udp);
  const std::string metrics = Fetch(server_->Url("/metrics")).body;
  const auto count = [](const std::string& text) {
    const std::string name = "\nrender_server_blocked_connections_total ";
    const std::size_t at = text.find(name);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + name.size()));
  };
  EXPECT_GE(count(metrics) - count(before), 10);
}

// A request's allowed_domains narrow the policy by name: a document of
// another host, named or reached by a redirect, is 403 too.
TEST_F(RenderServerPolicyTest, AllowedDomainsNarrowTheRequest) {
  const std::string other = "http://127.0.0.2:" + std::to_string(allowed_->Port()) + "/page";
  for (const std::string engine : {"webkit", "mshtml"}) {
    for (const std::string& url : {other, Allowed("/redirect-to?url=" + Escape(other))}) {
      const Answer answer = Render(engine, url, "&allowed_domains=site.example");
      EXPECT_EQ(answer.status, 403) << engine << " " << url << ": " << answer.body;
      EXPECT_EQ(answer.Json()["error"].toString().toStdString(), "blocked by network policy");
    }
    EXPECT_EQ(Render(engine, Allowed("/page"), "&allowed_domains=site.example").status, 200) << engine;
  }
  EXPECT_EQ(Render("webkit", Allowed("/page"), "&allowed_domains=a%20b").status, 400);
  // A sent document loads from the server's own loopback address all the same.
  const Answer sent =
      Fetch(server_->Url("/render.json"),
            {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
             R"({"engine":"mshtml","html":1,"allowed_domains":"site.example","content":"<p>sent</p>"})"});
  EXPECT_EQ(sent.status, 200) << sent.body;
}

// The documents callers send are served from loopback, which the policy
// still lets the hosts reach; what such a document points at is checked.
TEST_F(RenderServerPolicyTest, SentDocumentsStillLoad) {
  for (const std::string engine : {"webkit", "mshtml"}) {
    const std::string key = "content-" + engine;
    const Answer answer = Fetch(server_->Url("/render.json"),
                                {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                 "{\"engine\":\"" + engine + "\",\"html\":1,\"content\":\"<p id=t>sent</p><img src='" +
                                     Denied("127.0.0.1", key) + "'>\"}"});
    ASSERT_EQ(answer.status, 200) << engine << ": " << answer.body;
    EXPECT_NE(answer.Json()["html"].toString().toStdString().find("sent"), std::string::npos);
    EXPECT_EQ(Arrived(key), 0) << engine;
  }
}

// --proxy: both engines reach the site through the upstream proxy, which
// is asked for the address (the fixture upstream logs each CONNECT).
TEST(RenderServerUpstreamTest, PagesGoThroughTheUpstreamProxy) {
  const Testing::FixtureServer site;
  const Testing::PrivateTemp folder("upstream");
  const std::string log = folder.Path() + "/targets";
  const Testing::FixtureServer upstream(KUVO_CONNECT_PROXY, {"--log", log});
  ServerProcess server({"--engine", "webkit,mshtml", "--proxy", "http://127.0.0.1:" + std::to_string(upstream.Port())});
  for (const std::string engine : {"webkit", "mshtml"}) {
    const Answer answer = Fetch(server.Url("/render.json?engine=" + engine + "&url=" + Escape(site.Url("/page"))));
    EXPECT_EQ(answer.status, 200) << engine << ": " << answer.body;
  }
  const std::string targets = Testing::ReadAll(log);
  EXPECT_NE(targets.find("127.0.0.1:" + std::to_string(site.Port()) + "\n"), std::string::npos) << targets;
}

// --request-proxy: a request that names the proxy goes through it (its
// credentials stay with the server), one that names none goes direct, and a
// proxy not offered, or one with credentials, is a bad parameter.
TEST(RenderServerUpstreamTest, ARequestNamesOneOfTheOfferedProxies) {
  const Testing::FixtureServer site;
  const Testing::PrivateTemp folder("request-proxy");
  const std::string log = folder.Path() + "/targets";
  const Testing::FixtureServer upstream(KUVO_CONNECT_PROXY, {"--log", log});
  const std::string name = "http://127.0.0.1:" + std::to_string(upstream.Port());
  ServerProcess server({"--engine", "webkit,mshtml", "--request-proxy",
                        "http://user:secret@127.0.0.1:" + std::to_string(upstream.Port())});
  const std::string page = "&url=" + Escape(site.Url("/page"));
  // (The browser's own background connections of the proxy's pool may show
  // in the log; the site's address only for requests that named the proxy.)
  const std::string siteTarget = "127.0.0.1:" + std::to_string(site.Port()) + "\n";
  for (const std::string engine : {"webkit", "mshtml"}) {
    EXPECT_EQ(Fetch(server.Url("/render.json?engine=" + engine + page)).status, 200) << engine;
    EXPECT_EQ(Testing::ReadAll(log).find(siteTarget), std::string::npos)
        << engine << ": a request without proxy went through it";
  }
  for (const std::string engine : {"webkit", "mshtml"}) {
    const Answer answer = Fetch(server.Url("/render.json?engine=" + engine + "&proxy=" + Escape(name) + page));
    EXPECT_EQ(answer.status, 200) << engine << ": " << answer.body;
  }
  EXPECT_NE(Testing::ReadAll(log).find(siteTarget), std::string::npos);
  for (const std::string& bad :
       {std::string("http://127.0.0.1:9"), "http://user:secret@127.0.0.1:" + std::to_string(upstream.Port()),
        std::string("ftp://127.0.0.1:21")}) {
    const Answer answer = Fetch(server.Url("/render.json?proxy=" + Escape(bad) + page));
    EXPECT_EQ(answer.status, 400) << bad << ": " << answer.body;
    EXPECT_EQ(answer.Json()["parameter"].toString().toStdString(), "proxy") << bad;
  }
  const std::string metrics = Fetch(server.Url("/metrics")).body;
  EXPECT_NE(metrics.find("proxy=\"" + name + "\""), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace Kuvo
