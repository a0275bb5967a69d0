// Publishing, file URLs, and the listener: numbering, links, time-outs, shutdown.
#include "LocalFileServer.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LocalFileServerFixture.h"

namespace Kuvo {
namespace Client {
namespace {

TEST_F(LocalFileServerTest, EachFolderHasItsOwnNumber) {
  LocalFileServer server;
  const std::string index = server.Publish((site_ / "index.html").string());
  const std::string style = server.Publish((site_ / "style.css").string());
  const std::string sameFolderOtherSpelling = server.Publish((site_ / "sub" / ".." / "index.html").string());
  const std::string other = server.Publish((root_ / "other" / "page.html").string());
  const std::string throughLink = server.Publish((site_ / "linkdir" / "page.html").string());

  const std::string sitePrefix = PrefixOf(index);
  const std::string otherPrefix = PrefixOf(other);
  EXPECT_EQ(PrefixOf(style), sitePrefix);
  EXPECT_EQ(sameFolderOtherSpelling, index);
  EXPECT_NE(otherPrefix, sitePrefix);
  EXPECT_EQ(throughLink, other);  // the same real folder
  // Each server has its own secret first segment.
  EXPECT_TRUE(std::regex_match(sitePrefix, std::regex("/[0-9a-f]{32}/1/"))) << sitePrefix;
  LocalFileServer second;
  EXPECT_NE(PrefixOf(second.Publish((site_ / "index.html").string())), sitePrefix);

  RawClient client(server.Port());
  EXPECT_EQ(client.Get(otherPrefix + "page.html").body, kOther);
  EXPECT_EQ(client.Get(sitePrefix + "index.html").body, kIndex);
  EXPECT_EQ(client.Get(sitePrefix + "page.html").status, 404);
  EXPECT_EQ(client.Get(otherPrefix + "index.html").status, 404);
  EXPECT_EQ(client.Get(sitePrefix + "../other/page.html").status, 403);
  EXPECT_EQ(client.Get(otherPrefix + "../site/index.html").status, 403);
}

TEST_F(LocalFileServerTest, PublishedLinkIsServedButItsTargetFolderIsNot) {
  fs::create_symlink("../other/page.html", site_ / "alias.html");
  LocalFileServer server;
  const std::string url = server.Publish((site_ / "alias.html").string());
  const std::string prefix = PrefixOf(url);

  RawClient client(server.Port());
  const Response page = client.Get(PathOf(url));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kOther);
  EXPECT_EQ(client.Get(prefix + "style.css").body, kStyle);  // the link's own folder
  EXPECT_EQ(client.Get(prefix + "escape.txt").status, 403);  // other links out stay shut
  EXPECT_EQ(client.Get(prefix + "linkdir/page.html").status, 403);
}

TEST_F(LocalFileServerTest, PublishTakesOnlyExistingRegularFiles) {
  fs::create_symlink("missing.html", site_ / "dangling.html");
  LocalFileServer server;
  for (const fs::path& path : {site_ / "missing.html", site_, site_ / "sub", site_ / "dangling.html",
                               site_ / "index.html" / "x", fs::path()}) {
    SCOPED_TRACE(path.string());
    EXPECT_THROW(server.Publish(path.string()), std::invalid_argument);
  }
}

TEST_F(LocalFileServerTest, PublishResolvesRelativePathsAndEncodesNames) {
  const std::string oddName = "a b#c%d?\xC3\xA9.html";
  WriteFile(site_ / oddName, kIndex);
  LocalFileServer server;

  const std::string absolute = server.Publish((site_ / "index.html").string());
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  std::string relative;
  try {
    relative = server.Publish("site/index.html");
  } catch (...) {
    fs::current_path(previous);
    throw;
  }
  fs::current_path(previous);
  EXPECT_EQ(relative, absolute);

  const std::string odd = server.Publish((site_ / oddName).string());
  EXPECT_EQ(odd.substr(odd.rfind('/') + 1), "a%20b%23c%25d%3F%C3%A9.html");
  RawClient client(server.Port());
  const Response response = client.Get(PathOf(odd));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kIndex);
}

// Names are bytes: a Latin-1 name goes out escaped byte for byte and comes
// back as the same file, published or reached through its folder.
TEST_F(LocalFileServerTest, NamesThatAreNotUtf8KeepTheirBytes) {
  WriteFile(site_ / "\xE9t\xE9 1.css", kStyle);
  WriteFile(site_ / "\xE9t\xE9 2.css", kStyle);
  LocalFileServer server;
  const std::string url = server.Publish((site_ / "\xE9t\xE9 1.css").string());
  EXPECT_EQ(url.substr(url.rfind('/') + 1), "%E9t%E9%201.css");
  RawClient client(server.Port());
  for (const std::string& path : {PathOf(url), PrefixOf(url) + "%e9t%E9%202.css"}) {
    SCOPED_TRACE(path);
    const Response response = client.Get(path);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("content-type"), "text/css");
    EXPECT_EQ(response.body, kStyle);
  }
  EXPECT_EQ(LocalFileServer::PathFromFileUrl("file:///a/%E9t%e9.html"), "/a/\xE9t\xE9.html");
}

TEST(LocalFileServerPathFromFileUrlTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///a/b%20c.html", "/a/b c.html"},
      {"file:///a/b.html?x=1#top", "/a/b.html"},
      {"file:///a/%23hash.html", "/a/#hash.html"},
      {"FILE:///a/b.html", "/a/b.html"},
      {"file://localhost/x", "/x"},
      {"file://LOCALHOST/x/y.html", "/x/y.html"},
      {"file:/a/b.html", "/a/b.html"},
      {"file://otherhost/x", ""},
      {"file://localhost", ""},
      {"file:relative.html", ""},
      {"file:///a/%zz.html", ""},
      {"file:///a/%00.html", ""},
      {"http://example.com/index.html", ""},
      {"https://example.com/", ""},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"/abs/page.html", "/abs/page.html"},
      {"page.html", "page.html"},
      {"sub/page%20x.html", "sub/page%20x.html"},
      {"./x:y.html", "./x:y.html"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalFileServer::PathFromFileUrl(c.first), c.second) << c.first;
  }
}

// A document held in memory is served with its type under a path of its
// own while its handle lives, and never again after; a handle may outlive
// its server.
TEST_F(LocalFileServerTest, PublishedTextLivesAsLongAsItsHandle) {
  auto server = std::make_unique<LocalFileServer>();
  const std::string folderPrefix = PrefixOf(server->Publish((site_ / "index.html").string()));
  PublishedDocument first = server->PublishText("<p>first</p>", "text/html; charset=utf-8");
  PublishedDocument second = server->PublishText("second", "text/plain");
  const std::string firstUrl = first.Url();
  EXPECT_TRUE(std::regex_match(firstUrl, std::regex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}/document\\.html")))
      << firstUrl;
  // "/<token>/": one of its own, neither another document's nor the folders'.
  const auto token = [](const std::string& path) { return path.substr(0, 34); };
  EXPECT_NE(token(PathOf(firstUrl)), token(PathOf(second.Url())));
  EXPECT_NE(token(PathOf(firstUrl)), token(folderPrefix));

  RawClient client(server->Port());
  const Response page = client.Get(PathOf(firstUrl));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>first</p>");
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  const Response head = client.Get(PathOf(second.Url()), "HEAD");
  EXPECT_EQ(head.Header("content-type"), "text/plain");
  EXPECT_EQ(head.Header("content-length"), "6");
  EXPECT_EQ(client.Get(token(PathOf(firstUrl)) + "other.html").status, 404);

  PublishedDocument moved = std::move(first);
  EXPECT_EQ(moved.Url(), firstUrl);
  EXPECT_EQ(client.Get(PathOf(firstUrl)).status, 200);
  moved = PublishedDocument();
  EXPECT_EQ(client.Get(PathOf(firstUrl)).status, 404);
  EXPECT_EQ(client.Get(PathOf(second.Url())).body, "second");
  EXPECT_EQ(client.Get(folderPrefix + "index.html").body, kIndex);

  server.reset();  // `second` outlives it
}

TEST_F(LocalFileServerTest, ServesConnectionsConcurrently) {
  LocalFileServer server;
  const std::string prefix = PrefixOf(server.Publish((site_ / "index.html").string()));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    clients.back()->Send("GET " + prefix + "style.css HTTP/1.1\r\n");  // half a request each
  }
  // Completed in reverse order: no half-sent request holds up another.
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    (*it)->Send("Host: 127.0.0.1\r\n\r\n");
    const Response response = (*it)->Read();
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kStyle);
  }
}

TEST_F(LocalFileServerTest, StuckClientsAreDroppedAfterTheTimeOut) {
  LocalFileServer server(std::chrono::milliseconds(300));
  const std::string prefix = PrefixOf(server.Publish((site_ / "index.html").string()));

  RawClient idle(server.Port());
  RawClient partial(server.Port());
  partial.Send("GET " + prefix + "index.html HTTP/1.1\r\nHost: 127");
  RawClient served(server.Port());
  ASSERT_EQ(served.Get(prefix + "style.css").status, 200);

  // Dripping bytes does not extend the time a request may take.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    partial.Send(".");
  }
  EXPECT_TRUE(partial.ClosedWithin(3000));
  EXPECT_TRUE(idle.ClosedWithin(3000));
  EXPECT_TRUE(served.ClosedWithin(3000));  // idle after its answer

  RawClient later(server.Port());
  EXPECT_EQ(later.Get(prefix + "index.html").body, kIndex);
}

TEST_F(LocalFileServerTest, DestructorReturnsPromptlyWithOpenConnections) {
  auto server = std::make_unique<LocalFileServer>();
  const std::string prefix = PrefixOf(server->Publish((site_ / "index.html").string()));
  RawClient idle(server->Port());
  ASSERT_EQ(idle.Get(prefix + "index.html").status, 200);
  RawClient partial(server->Port());
  partial.Send("GET " + prefix);
  RawClient silent(server->Port());

  const auto start = Clock::now();
  server.reset();
  // Bounds far below the 30 s connection time-out it must not wait for, and
  // far above what a loaded machine needs.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(idle.ClosedWithin(10000));
  EXPECT_TRUE(partial.ClosedWithin(10000));
  EXPECT_TRUE(silent.ClosedWithin(10000));
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
