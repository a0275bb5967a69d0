// The fixture of the LocalFileServer tests: a bare HTTP client on one
// loopback connection (RawClient), and a private folder under /tmp with a
// small site in it, removed after each test.
#ifndef KUVO_TESTS_TOOL_LOCALFILESERVERFIXTURE_H
#define KUVO_TESTS_TOOL_LOCALFILESERVERFIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace Kuvo {
namespace Client {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Supplies the LocalFileServer tests with a RawClient that speaks HTTP/1.1 on one loopback socket,
// and with a fixture that builds a small site, a file outside it and symlinks leading out of it in
// a fresh /tmp folder. RawClient keeps unread bytes in buffer_ across calls, so pipelined answers
// are split off one by one. Read parses one head and then a Content-Length body. Fill is the only
// place that receives, and it sets closed_ on a close, which ClosedWithin and Closed report.
// PrefixOf and PathOf cut a published URL down to the targets the tests send.
inline constexpr int kReplyTimeoutMs = 5000;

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
    // SOCK_CLOEXEC keeps the socket out of any child the tests start, such as the python3 one.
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
    // Reads until a full head is buffered; a time-out or close before then returns status 0.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeoutMs)) return response;
    }
    // `head` keeps the last header line's CRLF so that every line ends in one, and the blank line
    // is dropped from the buffer.
    const std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::size_t at = head.find("\r\n");
    const std::string statusLine = head.substr(0, at);
    // Any status line not starting with "HTTP/1.1 " leaves status at 0.
    if (statusLine.compare(0, 9, "HTTP/1.1 ") != 0) return response;
    for (at += 2; at < head.size();) {
      const std::size_t lineEnd = head.find("\r\n", at);
      const std::string line = head.substr(at, lineEnd - at);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value is what follows the colon with leading spaces skipped; a repeated name keeps its
      // last value.
      response.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      at = lineEnd + 2;
    }
    if (!headRequest) {
      // A non-HEAD answer must carry Content-Length, since std::stoul throws on an empty string.
      const std::size_t length = std::stoul(response.Header("content-length"));
      while (buffer_.size() < length) {
        if (!Fill(timeoutMs)) return response;
      }
      response.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    }
    // The status is set last, so every early return above leaves 0, meaning no complete answer.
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
      // The + 1 keeps poll from getting 0 ms when less than a millisecond is left, which would
      // return at once.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Fill also returns false on a time-out, so only a close with no new bytes counts as closed.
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
    // A 0 from poll is a time-out and a negative value an error; neither marks the connection as
    // closed.
    if (::poll(&entry, 1, timeoutMs) <= 0) return false;
    char data[65536];
    const ssize_t n = ::recv(fd_, data, sizeof data, 0);
    // recv returns 0 when the peer closes, and either that or an error ends the connection for the
    // client.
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

inline void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// "/<token>/<n>/" of a published URL.
inline std::string PrefixOf(const std::string& url) {
  const std::size_t pathStart = url.find('/', std::string("http://").size());
  return url.substr(pathStart, url.find('/', url.find('/', pathStart + 1) + 1) - pathStart + 1);
}

inline std::string PathOf(const std::string& url) { return url.substr(url.find('/', std::string("http://").size())); }

inline const std::string kIndex = "<!DOCTYPE html><html><head><link rel=stylesheet href=style.css></head>"
                           "<body><img src=sub/img.png></body></html>\n";
inline const std::string kStyle = "body { color: red; }\n";
inline const char kImageBytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\r\n\r\n\xff";
// The bytes contain NULs, so the length comes from sizeof minus the terminator instead of from a
// C-string scan.
inline const std::string kImage(kImageBytes, sizeof kImageBytes - 1);
inline const std::string kOutside = "outside the published folder\n";
inline const std::string kOther = "<html><body>other</body></html>\n";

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
    // mkdtemp replaces the Xs in `name` in place, which is why `name` is a writable array.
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
    // Both links are relative to site, and each leads out of it, to outside.txt and to the folder
    // other.
    fs::create_symlink("../outside.txt", site_ / "escape.txt");
    fs::create_symlink("../other", site_ / "linkdir");
  }

  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  fs::path site_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_TESTS_TOOL_LOCALFILESERVERFIXTURE_H
