// Which request paths reach which files, through a running server.
#include "LocalFileServer.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LocalFileServerFixture.h"

namespace Kuvo {
namespace Client {
namespace {

// Publishes the fixture's index.html and checks, through one keep-alive connection, which request
// targets reach which files. Targets under the published prefix are served after the query is
// dropped, percent escapes are decoded, and "." and empty segments are ignored. Encoded dots,
// backslashes, NULs, symlinks out of the folder and absolute paths get 403. Missing files, folders
// and wrong prefixes get 404, and bad escapes get 400. Every error body carries its status number
// and none carries outside.txt's text.
TEST_F(LocalFileServerTest, ServesThePublishedFolderOnlyOverOneConnection) {
  LocalFileServer server;
  const std::string url = server.Publish((site_ / "index.html").string());
  // The URL is on loopback at the server's own port and ends with the published file's name.
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(server.Port()) + "/", 0), 0u) << url;
  EXPECT_EQ(url.substr(url.size() - 11), "/index.html");
  const std::string prefix = PrefixOf(url);
  const std::string outsideAbsolute = (root_ / "outside.txt").string();

  struct Case {
    std::string target;
    int status;
    std::string type;  // checked with the body when status is 200
    std::string body;
  };
  const std::vector<Case> cases = {
      {PathOf(url), 200, "text/html; charset=utf-8", kIndex},
      {prefix + "style.css", 200, "text/css", kStyle},
      {prefix + "sub/img.png", 200, "image/png", kImage},
      {prefix + "./sub//img.png", 200, "image/png", kImage},
      {prefix + "index.html?v=2", 200, "text/html; charset=utf-8", kIndex},
      {prefix + "%73tyle.css", 200, "text/css", kStyle},
      // Ways out of the folder.
      {prefix + "../outside.txt", 403, "", ""},
      {prefix + "%2e%2e/outside.txt", 403, "", ""},
      {prefix + "sub/%2E%2E/%2e%2e/outside.txt", 403, "", ""},
      {prefix + "sub/../style.css", 403, "", ""},
      {prefix + "escape.txt", 403, "", ""},
      {prefix + "linkdir/page.html", 403, "", ""},
      {prefix + outsideAbsolute, 403, "", ""},
      {prefix + "%2F" + outsideAbsolute.substr(1), 403, "", ""},
      {prefix + "..%5Coutside.txt", 403, "", ""},
      {prefix + "index.html%00.png", 403, "", ""},
      {prefix.substr(0, prefix.find('/', 1)) + "/../outside.txt", 403, "", ""},
      // Nothing there.
      {prefix + "missing.html", 404, "", ""},
      {prefix + "sub/missing.png", 404, "", ""},
      {prefix + "sub", 404, "", ""},
      {prefix + "sub/", 404, "", ""},
      {prefix, 404, "", ""},
      {prefix.substr(0, prefix.find('/', 1)) + "/999/index.html", 404, "", ""},
      {prefix.substr(0, prefix.find('/', 1)) + "/x/index.html", 404, "", ""},
      // Without the server's secret first segment.
      {prefix.substr(prefix.find('/', 1)) + "index.html", 404, "", ""},
      {"/0" + prefix.substr(1) + "index.html", 404, "", ""},
      {"/", 404, "", ""},
      // Malformed escapes.
      {prefix + "index%zz.html", 400, "", ""},
      {prefix + "index.html%4", 400, "", ""},
  };
  // All on one connection: every answer keeps it open.
  RawClient client(server.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response response = client.Get(c.target);
    ASSERT_EQ(response.status, c.status);
    // Even the 400, 403 and 404 answers keep the connection open, which lets the whole table share
    // one client.
    EXPECT_EQ(response.Header("connection"), "keep-alive");
    if (c.status == 200) {
      EXPECT_EQ(response.Header("content-type"), c.type);
      EXPECT_EQ(response.body, c.body);
    } else {
      EXPECT_NE(response.body.find(std::to_string(c.status)), std::string::npos);
      // "outside the published" is the start of outside.txt's content, so this fails if any
      // refused path leaked that file.
      EXPECT_EQ(response.body.find("outside the published"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
