// The Content-Type a file is served with.
#include "FileContentType.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LocalFileServer.h"
#include "LocalFileServerFixture.h"

namespace Kuvo {
namespace Client {
namespace {

// Serves one-byte files through a running server and checks the Content-Type each gets from its
// name, then calls FileContentType::For directly for extensions the served table lacks. Extensions
// are matched without regard to case, and unknown ones give application/octet-stream. HTML files
// get a utf-8 charset only when the page does not declare its own encoding by a meta tag or a
// byte-order mark.
TEST_F(LocalFileServerTest, ContentTypeFollowsTheExtension) {
  const fs::path folder = root_ / "types";
  fs::create_directories(folder);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"A.HTML", "text/html; charset=utf-8"},
      {"a.xhtml", "application/xhtml+xml"},
      {"a.xml", "application/xml"},
      {"a.svg", "image/svg+xml"},
      {"a.css", "text/css"},
      {"a.js", "application/javascript"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.bmp", "image/bmp"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.json", "application/json"},
      {"a.txt", "text/plain"},
      {"a.bin", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
  };
  // Every file holds the same single byte, so only its name can decide its type.
  for (const auto& c : cases) WriteFile(folder / c.first, "x");
  // A page that names its own encoding keeps it: no charset in the header.
  WriteFile(folder / "latin1.html", "<html><head><META http-equiv=\"Content-Type\" "
                                    "content=\"text/html; charset=iso-8859-1\"></head><body>\xE9</body></html>");
  WriteFile(folder / "meta.html", "<!doctype html><meta charset=\"windows-1252\"><p>\x80</p>");
  // A UTF-8 byte-order mark counts as the page naming its encoding, as the bom.html check below
  // expects.
  WriteFile(folder / "bom.html", "\xEF\xBB\xBF<p>x</p>");
  // A meta tag that is not about the encoding leaves the utf-8 default in place.
  WriteFile(folder / "plain.html", "<html><head><meta name=viewport content=width=device-width></head></html>");

  LocalFileServer server;
  // Only a.html is published, yet every file in the folder is reached through the same prefix.
  const std::string prefix = PrefixOf(server.Publish((folder / "a.html").string()));
  RawClient client(server.Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const Response response = client.Get(prefix + c.first);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("content-type"), c.second);
  }
  EXPECT_EQ(client.Get(prefix + "latin1.html").Header("content-type"), "text/html");
  EXPECT_EQ(client.Get(prefix + "meta.html").Header("content-type"), "text/html");
  EXPECT_EQ(client.Get(prefix + "bom.html").Header("content-type"), "text/html");
  EXPECT_EQ(client.Get(prefix + "plain.html").Header("content-type"), "text/html; charset=utf-8");
}

// Types the database gives beyond the ones above, by name alone: module
// scripts need a script type to run at all, web fonts their font types.
TEST(FileContentTypeTest, OtherExtensionsComeFromTheMimeDatabase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"module.mjs", "application/javascript"},
      {"font.woff", "font/woff"},
      {"font.woff2", "font/woff2"},
      {"manual.pdf", "application/pdf"},
      {"favicon.ICO", "image/x-icon"},
      {"data.kuvo-unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // The folder does not exist and the second argument is -1, so the name alone decides the type.
    EXPECT_EQ(FileContentType::For(fs::path("/no/such/folder") / c.first, -1), c.second) << c.first;
  }
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
