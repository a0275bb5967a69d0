// render_server's hosts: one that dies is replaced, each viewport and each
// engine served has hosts of its own.
#include <string>

#include <QImage>
#include <QJsonObject>
#include <QSize>

#include <gtest/gtest.h>

#include "FixtureServer.h"
#include "RenderServerFixture.h"

namespace Kuvo {
namespace {

// A page that ends its host at the memory limit is answered 502, and the
// host is replaced for the next request.
TEST(RenderServerHostTest, HostThatDiesIs502AndReplaced) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address build's hosts run without a memory limit";
#endif
  Testing::FixtureServer site;
  ServerProcess server({"--host-memory", "1024", "-q"});
  const Answer died = Fetch(server.Url("/render.json?url=" + Escape(site.Url("/memory-bomb"))));
  EXPECT_EQ(died.status, 502) << died.body;
  EXPECT_NE(died.Json()["error"].toString().indexOf("died"), -1) << died.body;
  const Answer next = Fetch(server.Url("/render.html?url=" + Escape(site.Url("/page"))));
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(server.Terminate(), 0) << server.Err();
}

// Each viewport served has hosts of its own; a request picks one, and any
// other size is served by the first pool's hosts at that viewport.
TEST(RenderServerViewportTest, RequestsPickAServedViewport) {
  Testing::FixtureServer site;
  ServerProcess server({"--viewport", "800x600,400x300", "-q"});
  const std::string page = Escape(site.Url("/page"));
  EXPECT_EQ(Decode(Fetch(server.Url("/render.png?url=" + page))).size(), QSize(800, 600));
  EXPECT_EQ(Decode(Fetch(server.Url("/render.png?viewport=400X300&url=" + page))).size(), QSize(400, 300));
  EXPECT_EQ(Decode(Fetch(server.Url("/render.png?viewport=640x480&url=" + page))).size(), QSize(640, 480));
}

// The mshtml engine through the server, beside webkit.
TEST(RenderServerEngineTest, BothEnginesServeFromOneServer) {
  Testing::FixtureServer site;
  ServerProcess server({"--engine", "webkit,mshtml", "-q"});
  for (const char* engine : {"mshtml", "webkit"}) {
    SCOPED_TRACE(engine);
    const std::string query = std::string("engine=") + engine + "&url=" + Escape(site.Url("/page"));
    const Answer png = Fetch(server.Url("/render.png?" + query));
    ASSERT_EQ(png.status, 200) << png.body;
    EXPECT_EQ(Decode(png).size(), QSize(800, 600));
    const Answer html = Fetch(server.Url("/render.html?" + query));
    EXPECT_NE(html.body.find("Hello from the fixture page."), std::string::npos) << html.body;
    const Answer error = Fetch(server.Url("/render.json?" + std::string("engine=") + engine + "&url=" +
                                          Escape(site.Url("/status/404"))));
    EXPECT_EQ(error.status, 502);
    EXPECT_EQ(error.Json()["status"].toInt(), 404) << error.body;
  }
  EXPECT_EQ(server.Terminate(), 0) << server.Err();
}

}  // namespace
}  // namespace Kuvo
