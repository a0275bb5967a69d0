// The HTTP side of the local file server: methods, framing, keep-alive.
#include "LocalFileServer.h"

#include <stdio.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LocalFileServerFixture.h"

namespace Kuvo {
namespace Client {
namespace {

// Opens raw connections to a LocalFileServer that has published the fixture's site and checks its
// HTTP behaviour. HEAD answers carry headers but no body, and methods other than GET and HEAD get
// 405. Large files arrive whole, and pipelined requests are answered in order. Keep-alive follows
// the request's version and Connection header, malformed heads get 400 and a close, and an outside
// Python client reads pages, heads and misses over one connection. Publish gives a URL whose
// prefix (PrefixOf) reaches the other files of the same folder.
TEST_F(LocalFileServerTest, HeadAnswersCarryNoBody) {
  LocalFileServer server;
  const std::string prefix = PrefixOf(server.Publish((site_ / "index.html").string()));
  RawClient client(server.Port());

  // The HEAD answer states the length and type the GET would have, though no body follows.
  Response head = client.Get(prefix + "index.html", "HEAD");
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(kIndex.size()));
  EXPECT_EQ(head.Header("content-type"), "text/html; charset=utf-8");
  head = client.Get(prefix + "missing.html", "HEAD");
  EXPECT_EQ(head.status, 404);
  // A path leading out of the folder is refused with 403 even for HEAD.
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
  // None of the refused methods touched the file; in particular, DELETE left it in place.
  EXPECT_TRUE(fs::exists(site_ / "index.html"));
}

TEST_F(LocalFileServerTest, LargeFilesArriveWholeAndTheConnectionGoesOn) {
  std::string big(8 * 1024 * 1024 + 123, '\0');
  // The i / 7919 term shifts the byte pattern every 7919 bytes, so the content does not simply
  // repeat every 256 bytes and a misplaced block would not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
  WriteFile(site_ / "big.bin", big);
  LocalFileServer server;
  const std::string url = server.Publish((site_ / "big.bin").string());

  RawClient client(server.Port());
  const Response response = client.Get(PathOf(url));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("content-length"), std::to_string(big.size()));
  // Comparing inside EXPECT_TRUE keeps the two 8 MiB strings out of a failure message.
  EXPECT_TRUE(response.body == big);
  // A second request on the same connection shows that the whole body was sent and the connection
  // was kept.
  EXPECT_EQ(client.Get(PrefixOf(url) + "style.css").body, kStyle);
}

TEST_F(LocalFileServerTest, PipelinedRequestsAreAnsweredInOrder) {
  LocalFileServer server;
  const std::string prefix = PrefixOf(server.Publish((site_ / "index.html").string()));
  RawClient client(server.Port());
  // All four requests go out in one send before any answer is read.
  client.Send("GET " + prefix + "style.css HTTP/1.1\r\n\r\n"
              "HEAD " + prefix + "index.html HTTP/1.1\r\n\r\n"
              "GET " + prefix + "missing HTTP/1.1\r\n\r\n"
              "GET " + prefix + "sub/img.png HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.Read().body, kStyle);
  // The second answer is for the HEAD request, so it must be read with Read(true); otherwise the
  // bytes of the next answer would be taken as its body.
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
  // An HTTP/1.1 request stays open unless Connection lists close, and 1.0 closes unless it asks
  // for keep-alive. An absolute URL and blank lines before the request line are accepted. A body
  // on a GET, conflicting Content-Lengths, an unknown or missing version, a header line without a
  // colon, or an oversized header all close the connection.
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
    // The Connection header of the answer must already say what the server will do.
    EXPECT_EQ(response.Header("connection"), c.closes ? "close" : "keep-alive");
    if (c.status == 200) {
      EXPECT_EQ(response.body, kIndex);
    }
    // A close must arrive within 3000 ms, while an open connection is checked over 100 ms of
    // silence.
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
    // The wait is 10000 ms, twice kReplyTimeoutMs. A status of 0 means no complete answer arrived,
    // and then only a close is acceptable.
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
  // std::system returns non-zero when python3 is missing or fails, and the test is then skipped
  // rather than failed.
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  LocalFileServer server;
  const std::string path = PathOf(server.Publish((site_ / "index.html").string()));
  // For each request the script prints the method, status, Content-Type, Content-Length, body
  // length and whether the body equals the file.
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
  // The script is wrapped in single quotes for the shell, so it must not contain any; the port,
  // the path and the file follow as sys.argv[1] to [3].
  const std::string command = "python3 -c '" + script + "' " + std::to_string(server.Port()) + " '" + path + "' '" +
                              (site_ / "index.html").string() + "'";
  // pclose as the deleter waits for the child and closes the pipe when `pipe` leaves scope.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char data[4096];
  // Reads until fread returns 0, at the end of the child's output.
  for (std::size_t n; (n = std::fread(data, 1, sizeof data, pipe.get())) > 0;) output.append(data, n);

  const std::string length = std::to_string(kIndex.size());
  // The HEAD line shows False only because its body is empty. The 404 answer is text/plain with a
  // 14-byte body. All three lines come over one connection.
  EXPECT_EQ(output, "GET 200 text/html; charset=utf-8 " + length + " " + length + " True\n" +
                        "HEAD 200 text/html; charset=utf-8 " + length + " 0 False\n" +
                        "GET 404 text/plain; charset=utf-8 14 14 False\n");
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
