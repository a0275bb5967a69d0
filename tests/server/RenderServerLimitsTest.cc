// What render_server turns away: renders beyond its slots and line,
// connections beyond its limit, and requests without its token.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FixtureServer.h"
#include "RenderServerFixture.h"
#include "RunProgram.h"

namespace Kuvo {
namespace {

// One render at a time, one waiting: the waiter is served after the
// render in flight, a request beyond the line is turned away at once, and
// one whose time runs out in line is 504.
TEST(RenderServerBusyTest, OneSlotAndALineOfOne) {
  Testing::FixtureServer site;
  ServerProcess server({"--per-host", "1", "--max-queue", "1", "-q"});
  const auto slowPage = [&](int ms) { return server.Url("/render.html?url=" + Escape(site.Url("/slow?ms=" + std::to_string(ms)))); };
  Answer first, waiter;
  std::thread firstClient([&] { first = Fetch(slowPage(2500)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::thread waitingClient([&] { waiter = Fetch(slowPage(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Answer busy = Fetch(server.Url("/render.html?url=" + Escape(site.Url("/page"))));
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.Header("retry-after"), "1");
  EXPECT_EQ(Fetch(server.Url("/health")).status, 200);  // not a render
  waitingClient.join();
  firstClient.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(waiter.status, 200) << waiter.body;

  std::thread again([&] { first = Fetch(slowPage(3000)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Answer late = Fetch(server.Url("/render.html?timeout=1&url=" + Escape(site.Url("/page"))));
  EXPECT_EQ(late.status, 504) << late.body;
  again.join();
  EXPECT_EQ(first.status, 200) << first.body;
}

// Connections over --max-connections get one 503 and are closed; a place
// that frees up is taken again.
TEST(RenderServerBusyTest, ConnectionsOverTheLimitAre503) {
  ServerProcess server({"--max-connections", "2", "-q"});
  const std::string script =
      "import socket, sys\n"
      "def connect():\n"
      "    return socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
      "def health(s):\n"
      "    s.sendall(b'GET /health HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
      "    answer = s.recv(65536)\n"
      "    return answer.split(b' ')[1].decode() if answer else 'none'\n"
      "held = [connect(), connect()]\n"
      "print(health(held[0]), health(held[1]), health(connect()))\n"
      "held.pop().close()\n"
      "import time; time.sleep(0.3)\n"
      "print(health(connect()))\n";
  const Testing::ProgramRun run = Testing::RunProgram({KUVO_PYTHON3, "-c", script, server.Port()});
  EXPECT_EQ(run.out, "200 200 503\n200\n") << run.err;
}

// With a token, every path but /health wants it.
TEST(RenderServerTokenTest, EveryPathButHealthNeedsTheToken) {
  Testing::FixtureServer site;
  const std::string tokenFile = ::testing::TempDir() + "render_server_token";
  std::ofstream(tokenFile) << "  s3cret-Token_1 \n";
  ServerProcess server({"--token", tokenFile, "-q"});
  std::remove(tokenFile.c_str());
  const std::string page = server.Url("/render.html?url=" + Escape(site.Url("/page")));
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> curl;
    int status;
  };
  const Case cases[] = {
      {"health without", server.Url("/health"), {}, 200},
      {"render without", page, {}, 401},
      {"render with another token", page, {"-H", "Authorization: Bearer s3cret-Token_2"}, 401},
      {"render with a longer token", page, {"-H", "Authorization: Bearer s3cret-Token_12"}, 401},
      {"render with basic", page, {"-H", "Authorization: Basic czNjcmV0LVRva2VuXzE="}, 401},
      {"render with the token", page, {"-H", "Authorization: Bearer s3cret-Token_1"}, 200},
      {"scheme in any case", page, {"-H", "Authorization: bearer s3cret-Token_1"}, 200},
      {"metrics without", server.Url("/metrics"), {}, 401},
      {"unknown path without", server.Url("/secret"), {}, 401},
      {"metrics with", server.Url("/metrics"), {"-H", "Authorization: Bearer s3cret-Token_1"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Fetch(c.url, c.curl);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 401) {
      EXPECT_EQ(answer.Header("www-authenticate"), "bearer");  // headers are lower-cased here
    }
  }
}

}  // namespace
}  // namespace Kuvo
