#include "LocalFileServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Kuvo {
namespace Client {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReplyTimeoutMs = 5000;

struct Response {
  int status = 0;  // 0: no complete answer arrived
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// A bare HTTP/1.1 client on one loopback connection.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed; the next read tells
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads one answer; after a HEAD request no body follows.
  Response Read(bool headRequest = false, int timeoutMs = kReplyTimeoutMs) {
    Response response;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeoutMs)) return response;
    }
    const std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::size_t at = head.find("\r\n");
    const std::string statusLine = head.substr(0, at);
    if (statusLine.compare(0, 9, "HTTP/1.1 ") != 0) return response;
    for (at += 2; at < head.size();) {
      const std::size_t lineEnd = head.find("\r\n", at);
      const std::string line = head.substr(at, lineEnd - at);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      response.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      at = lineEnd + 2;
    }
    if (!headRequest) {
      const std::size_t length = std::stoul(response.Header("content-length"));
      while (buffer_.size() < length) {
        if (!Fill(timeoutMs)) return response;
      }
      response.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    }
    response.status = std::stoi(statusLine.substr(9, 3));
    return response;
  }

  Response Get(const std::string& path, const std::string& method = "GET") {
    Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return Read(method == "HEAD");
  }

  // Whether the server closes the connection within `ms`, sending nothing
  // more before it.
  bool ClosedWithin(int ms) {
    const std::size_t before = buffer_.size();
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (!Fill(static_cast<int>(left) + 1)) return closed_ && buffer_.size() == before;
    }
    return false;
  }

  // Whether the server has closed the connection (seen by a read).
  bool Closed() const { return closed_; }

 private:
  // Receives what arrives within `timeoutMs`; false on time-out or close.
  bool Fill(int timeoutMs) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0) return false;
    char data[65536];
    const ssize_t n = ::recv(fd_, data, sizeof data, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(data, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// "/<n>/" of a published URL.
// "/<token>/<n>/" of a published URL.
std::string PrefixOf(const std::string& url) {
  const std::size_t pathStart = url.find('/', std::string("http://").size());
  return url.substr(pathStart, url.find('/', url.find('/', pathStart + 1) + 1) - pathStart + 1);
}

std::string PathOf(const std::string& url) { return url.substr(url.find('/', std::string("http://").size())); }

const std::string kIndex = "<!DOCTYPE html><html><head><link rel=stylesheet href=style.css></head>"
                           "<body><img src=sub/img.png></body></html>\n";
const std::string kStyle = "body { color: red; }\n";
const char kImageBytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\r\n\r\n\xff";
const std::string kImage(kImageBytes, sizeof kImageBytes - 1);
const std::string kOutside = "outside the published folder\n";
const std::string kOther = "<html><body>other</body></html>\n";

// A private folder under /tmp:
//   outside.txt
//   other/page.html
//   site/index.html, style.css, sub/img.png
//   site/escape.txt -> ../outside.txt
//   site/linkdir -> ../other
class LocalFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kuvo-lfs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    site_ = root_ / "site";
    fs::create_directories(site_ / "sub");
    fs::create_directories(root_ / "other");
    WriteFile(site_ / "index.html", kIndex);
    WriteFile(site_ / "style.css", kStyle);
    WriteFile(site_ / "sub" / "img.png", kImage);
    WriteFile(root_ / "outside.txt", kOutside);
    WriteFile(root_ / "other" / "page.html", kOther);
    fs::create_symlink("../outside.txt", site_ / "escape.txt");
    fs::create_symlink("../other", site_ / "linkdir");
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  fs::path site_;
};

TEST_F(LocalFileServerTest, ServesThePublishedFolderOnlyOverOneConnection) {
  LocalFileServer server;
  const std::string url = server.Publish((site_ / "index.html").string());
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
    EXPECT_EQ(response.Header("connection"), "keep-alive");
    if (c.status == 200) {
      EXPECT_EQ(response.Header("content-type"), c.type);
      EXPECT_EQ(response.body, c.body);
    } else {
      EXPECT_NE(response.body.find(std::to_string(c.status)), std::string::npos);
      EXPECT_EQ(response.body.find("outside the published"), std::string::npos);
    }
  }
}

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
  for (const auto& c : cases) WriteFile(folder / c.first, "x");
  // A page that names its own encoding keeps it: no charset in the header.
  WriteFile(folder / "latin1.html", "<html><head><META http-equiv=\"Content-Type\" "
                                    "content=\"text/html; charset=iso-8859-1\"></head><body>\xE9</body></html>");
  WriteFile(folder / "meta.html", "<!doctype html><meta charset=\"windows-1252\"><p>\x80</p>");
  WriteFile(folder / "bom.html", "\xEF\xBB\xBF<p>x</p>");
  WriteFile(folder / "plain.html", "<html><head><meta name=viewport content=width=device-width></head></html>");

  LocalFileServer server;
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

TEST_F(LocalFileServerTest, HeadAnswersCarryNoBody) {
  LocalFileServer server;
  const std::string prefix = PrefixOf(server.Publish((site_ / "index.html").string()));
  RawClient client(server.Port());

  Response head = client.Get(prefix + "index.html", "HEAD");
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(kIndex.size()));
  EXPECT_EQ(head.Header("content-type"), "text/html; charset=utf-8");
  head = client.Get(prefix + "missing.html", "HEAD");
  EXPECT_EQ(head.status, 404);
  head = client.Get(prefix + "../outside.txt", "HEAD");
  EXPECT_EQ(head.status, 403);

  // Had any body been sent, it would be read here in place of the answer.
  const Response next = client.Get(prefix + "style.css");
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(next.body, kStyle);
}

TEST_F(LocalFileServerTest, OtherMethodsAreNotAllowed) {
  LocalFileServer server;
  const std::string path = PathOf(server.Publish((site_ / "index.html").string()));
  for (const std::string& request : {
           "POST " + path + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
           "PUT " + path + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
           "DELETE " + path + " HTTP/1.1\r\n\r\n",
           "OPTIONS " + path + " HTTP/1.1\r\n\r\n",
           "get " + path + " HTTP/1.1\r\n\r\n",
       }) {
    SCOPED_TRACE(request);
    RawClient client(server.Port());
    client.Send(request);
    const Response response = client.Read();
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.Header("allow"), "GET, HEAD");
  }
  EXPECT_TRUE(fs::exists(site_ / "index.html"));
}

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

TEST_F(LocalFileServerTest, LargeFilesArriveWholeAndTheConnectionGoesOn) {
  std::string big(8 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
  WriteFile(site_ / "big.bin", big);
  LocalFileServer server;
  const std::string url = server.Publish((site_ / "big.bin").string());

  RawClient client(server.Port());
  const Response response = client.Get(PathOf(url));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(response.body == big);
  EXPECT_EQ(client.Get(PrefixOf(url) + "style.css").body, kStyle);
}

TEST_F(LocalFileServerTest, PipelinedRequestsAreAnsweredInOrder) {
  LocalFileServer server;
  const std::string prefix = PrefixOf(server.Publish((site_ / "index.html").string()));
  RawClient client(server.Port());
  client.Send("GET " + prefix + "style.css HTTP/1.1\r\n\r\n"
              "HEAD " + prefix + "index.html HTTP/1.1\r\n\r\n"
              "GET " + prefix + "missing HTTP/1.1\r\n\r\n"
              "GET " + prefix + "sub/img.png HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.Read().body, kStyle);
  EXPECT_EQ(client.Read(true).status, 200);
  EXPECT_EQ(client.Read().status, 404);
  EXPECT_EQ(client.Read().body, kImage);
}

TEST_F(LocalFileServerTest, ConnectionStaysOpenOnlyWhenTheRequestAllows) {
  LocalFileServer server;
  const std::string path = PathOf(server.Publish((site_ / "index.html").string()));
  struct Case {
    std::string request;
    int status;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, false},
      {"GET " + path + " HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n\r\n", 200, true},
      {"GET " + path + " HTTP/1.0\r\n\r\n", 200, true},
      {"GET " + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false},
      {"GET http://127.0.0.1:" + std::to_string(server.Port()) + path + " HTTP/1.1\r\n\r\n", 200, false},
      {"\r\n\r\nGET " + path + " HTTP/1.1\r\n\r\n", 200, false},
      {"GET " + path + " HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 200, true},
      {"GET " + path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, false},
      {"GET " + path + " HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab", 400, true},
      {"GET " + path + " HTTP/2.0\r\n\r\n", 505, true},
      {"GET " + path + "\r\n\r\n", 400, true},
      {"GET " + path + " HTTP/1.1\r\nno colon here\r\n\r\n", 400, true},
      {"GET " + path + " HTTP/1.1\r\nX-Big: " + std::string(LocalFileServer::kMaxHeaderBytes + 4096, 'a') +
           "\r\n\r\n",
       431, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    RawClient client(server.Port());
    client.Send(c.request);
    const Response response = client.Read();
    ASSERT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("connection"), c.closes ? "close" : "keep-alive");
    if (c.status == 200) {
      EXPECT_EQ(response.body, kIndex);
    }
    EXPECT_EQ(client.ClosedWithin(c.closes ? 3000 : 100), c.closes);
  }
}

TEST_F(LocalFileServerTest, MalformedHeadsAreRefusedNotServedOrWaitedOn) {
  // The default time-out: a server that waits for a CRLF these clients never
  // send would neither answer nor close within the read below.
  LocalFileServer server;
  const std::string path = PathOf(server.Publish((site_ / "index.html").string()));
  const std::vector<std::string> requests = {
      "GET " + path + " HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n",
      "GET " + path + " HTTP/1.1\r\nHost\t: 127.0.0.1\r\n\r\n",
      "GET " + path + " HTTP/1.1\nHost: 127.0.0.1\n\n",
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\nAccept: */*\n\n",
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    RawClient client(server.Port());
    client.Send(request);
    const Response response = client.Read(false, 10000);
    if (response.status == 0) {
      EXPECT_TRUE(client.Closed()) << "neither answered nor closed";
    } else {
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.Header("connection"), "close");
    }
  }
}

// Python's http.client, a client written elsewhere, over one connection.
TEST_F(LocalFileServerTest, AnOutsideClientGetsPagesHeadsAndMisses) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  LocalFileServer server;
  const std::string path = PathOf(server.Publish((site_ / "index.html").string()));
  const std::string script = R"(
import http.client, sys
port, path, file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for method, target in (("GET", path), ("HEAD", path), ("GET", path + ".missing")):
    connection.request(method, target)
    response = connection.getresponse()
    body = response.read()
    print(method, response.status, response.getheader("Content-Type"), response.getheader("Content-Length"),
          len(body), body == open(file, "rb").read())
)";
  const std::string command = "python3 -c '" + script + "' " + std::to_string(server.Port()) + " '" + path + "' '" +
                              (site_ / "index.html").string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char data[4096];
  for (std::size_t n; (n = std::fread(data, 1, sizeof data, pipe.get())) > 0;) output.append(data, n);

  const std::string length = std::to_string(kIndex.size());
  EXPECT_EQ(output, "GET 200 text/html; charset=utf-8 " + length + " " + length + " True\n" +
                        "HEAD 200 text/html; charset=utf-8 " + length + " 0 False\n" +
                        "GET 404 text/plain; charset=utf-8 14 14 False\n");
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
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(idle.ClosedWithin(1000));
  EXPECT_TRUE(partial.ClosedWithin(1000));
  EXPECT_TRUE(silent.ClosedWithin(1000));
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
