#include "LocalFileServer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

namespace Kuvo {
namespace Client {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Milliseconds = std::chrono::milliseconds;

// How much is asked of the socket at a time while a request head arrives.
constexpr std::size_t kReadBytes = 4096;
// How much of an HTML file is looked at for a declared encoding.
constexpr std::size_t kSniffBytes = 1024;
// How long a connection that is being closed may go on sending (its data is
// discarded), so that it reads our last answer before the close.
constexpr Milliseconds kLingerLimit{2000};
// How long accepting pauses after the system refused a new socket.
constexpr Milliseconds kAcceptRetry{50};

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

bool IsDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nothing when a '%' is not followed by two hex digits.
std::optional<std::string> PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Encodes every byte but the unreserved ones, so a file name is one path
// segment whatever it holds.
std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// The length of the URL scheme that `text` starts with ("file" in
// "file:///x"), 0 when it starts with none.
std::size_t SchemeLength(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Whether an HTML file's start has a byte order mark or a <meta> naming a
// charset. Such a page is sent without a charset in its Content-Type, since
// the header's charset would override the page's own declaration.
bool DeclaresOwnEncoding(const std::string& start) {
  if (start.compare(0, 3, "\xEF\xBB\xBF") == 0 || start.compare(0, 2, "\xFE\xFF") == 0 ||
      start.compare(0, 2, "\xFF\xFE") == 0) {
    return true;
  }
  const std::string lower = Lower(start);
  for (std::size_t tag = lower.find("<meta"); tag != std::string::npos; tag = lower.find("<meta", tag + 5)) {
    const std::size_t end = lower.find('>', tag);
    if (lower.substr(tag, end == std::string::npos ? std::string::npos : end - tag).find("charset") !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string ContentTypeFor(const fs::path& path, int fd) {
  static const std::map<std::string, std::string> kTypes = {
      {"xhtml", "application/xhtml+xml"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"css", "text/css"},
      {"js", "application/javascript"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"json", "application/json"},
      {"txt", "text/plain"},
  };
  std::string extension = Lower(path.extension().string());
  if (!extension.empty()) extension.erase(0, 1);
  if (extension == "html" || extension == "htm") {
    std::string start(kSniffBytes, '\0');
    const ssize_t got = ::pread(fd, &start[0], start.size(), 0);
    start.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return DeclaresOwnEncoding(start) ? "text/html" : "text/html; charset=utf-8";
  }
  const auto found = kTypes.find(extension);
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

// Whether `path` is `root` or lies below it; both are canonical.
bool IsInside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// What a request path names: the file to send, or the status to answer.
struct Resolved {
  int status;
  fs::path file;
};

// A secret of 32 hex digits from the system's random source.
std::string RandomToken() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    throw std::system_error(errno, std::generic_category(), "getrandom");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

// The published folders, numbered from 1 in the order they were first seen,
// under a secret first path segment: other local users can reach the
// loopback port, but cannot guess the URLs of our files.
class FolderTable {
 public:
  FolderTable() : token_(RandomToken()) {}

  // "/<token>/<n>/", the path prefix of folder n.
  std::string Prefix(std::size_t n) const { return "/" + token_ + "/" + std::to_string(n) + "/"; }

  // The folder's number, adding it when new; `name` becomes servable even
  // when it is a link out of the folder.
  std::size_t Add(const fs::path& root, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = numbers_.find(root);
    if (found == numbers_.end()) {
      folders_.push_back(Folder{root, {}});
      found = numbers_.emplace(root, folders_.size()).first;
    }
    folders_[found->second - 1].published.insert(name);
    return found->second;
  }

  // `requested` is the percent-decoded request path, starting with '/'.
  Resolved Resolve(const std::string& requested) const {
    // "/<token>/<n>/<rest>"
    const std::string tokenPart = "/" + token_;
    if (requested.compare(0, tokenPart.size() + 1, tokenPart + "/") != 0) {
      return {404, {}};
    }
    const std::string path = requested.substr(tokenPart.size());
    const std::size_t slash = path.find('/', 1);
    const std::string number = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);

    fs::path root;
    bool published = false;
    bool known = false;
    if (IsDigits(number) && number.size() <= 9) {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::size_t n = std::stoul(number);
      if (n >= 1 && n <= folders_.size()) {
        known = true;
        root = folders_[n - 1].root;
        published = folders_[n - 1].published.count(rest) > 0;
      }
    }

    // A name given to Publish is served whatever it is (a link out of the
    // folder, a name with a backslash): the caller chose that file. Every
    // other path must stay inside the folder.
    if (!published) {
      if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return {403, {}};
      for (std::size_t start = 0; start != std::string::npos;) {
        const std::size_t end = path.find('/', start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) {
          return {403, {}};
        }
        start = end == std::string::npos ? end : end + 1;
      }
      if (!known || rest.empty()) return {404, {}};
      if (rest[0] == '/') return {403, {}};
    }

    std::error_code error;
    fs::path real = fs::weakly_canonical(root / rest, error);
    if (error) return {error == std::errc::permission_denied ? 403 : 404, {}};
    if (!published && !IsInside(real, root)) return {403, {}};
    return {200, std::move(real)};
  }

 private:
  struct Folder {
    fs::path root;                    // canonical
    std::set<std::string> published;  // names given to Publish
  };

  const std::string token_;
  mutable std::mutex mutex_;
  std::vector<Folder> folders_;
  std::map<fs::path, std::size_t> numbers_;
};

// An answer on its way: the message and the serializer that reads it.
template <class Body>
struct Outgoing {
  explicit Outgoing(http::response<Body>&& response) : message(std::move(response)), serializer(message) {}
  http::response<Body> message;
  http::response_serializer<Body> serializer;
};

beast::string_view Text(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Whether `rest`, the unparsed part of an incomplete request head, holds a
// line ended by a bare line feed. The parser only recognises CRLF, so it would
// otherwise wait for an end of head such a client never sends. A line feed at
// the start is bare too: the parser only consumes whole CRLF-ended lines.
bool HasBareLineFeed(beast::string_view rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\n' && (i == 0 || rest[i - 1] != '\r')) return true;
  }
  return false;
}

// Whether the request line at the start of `rest` is well formed but names
// an HTTP version other than 1.0 and 1.1, which the parser refuses like a
// malformed line; such a request is answered 505 rather than 400.
bool NamesOtherVersion(beast::string_view rest) {
  const std::size_t end = rest.find("\r\n");
  if (end == beast::string_view::npos || end < 9) return false;
  const beast::string_view version = rest.substr(end - 9, 9);  // " HTTP/x.y"
  return version.substr(0, 6) == " HTTP/" && std::isdigit(static_cast<unsigned char>(version[6])) &&
         version[7] == '.' && std::isdigit(static_cast<unsigned char>(version[8])) && version.substr(6) != "1.0" &&
         version.substr(6) != "1.1";
}

// One accepted connection: reads requests and answers them in turn.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const FolderTable& folders, Milliseconds timeout)
      : stream_(std::move(socket)), folders_(folders), timeout_(timeout) {}

  void Start() { ReadRequest(); }

  // Ends the connection at once; pending operations finish as aborted.
  void Close() { stream_.close(); }

 private:
  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(LocalFileServer::kMaxHeaderBytes);
    // Bodies are never read (see Answer), so none is too large. (A limit of
    // boost::none would refuse every body: it compares as less than any length.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // One deadline for the whole head: dripping bytes does not extend it.
    stream_.expires_after(timeout_);
    ParseInput();
  }

  // Parses what has arrived; reads more while the request head is incomplete.
  void ParseInput() {
    error_code error = http::error::need_more;
    if (parser_->got_some() || SkipBlankLines()) input_.consume(parser_->put(input_.data(), error));
    if (error == http::error::need_more) {
      if (!HasBareLineFeed(Text(input_))) return ReadMore();
      error = http::error::bad_line_ending;
    }
    if (error) return Refuse(error);
    Answer();
  }

  // Drops the empty lines a client may send before a request line; false
  // while nothing else (or only the start of another one) has arrived.
  bool SkipBlankLines() {
    while (Text(input_).substr(0, 2) == "\r\n") input_.consume(2);
    return input_.size() > 0 && Text(input_) != "\r";
  }

  void ReadMore() {
    stream_.async_read_some(input_.prepare(kReadBytes),
                            [self = shared_from_this()](const error_code& error, std::size_t length) {
                              if (error) return self->Close();  // a time-out included
                              self->input_.commit(length);
                              self->ParseInput();
                            });
  }

  // A request that cannot be parsed cannot be framed either: the connection
  // ends after the answer.
  void Refuse(const error_code& error) {
    keepAlive_ = false;
    if (error == http::error::header_limit) return SendError(431, false);
    SendError(error == http::error::bad_version && NamesOtherVersion(Text(input_)) ? 505 : 400, false);
  }

  void Answer() {
    const auto& request = parser_->get();
    // A request body is never read; the connection closes after the answer
    // instead, so the body cannot be taken for the next request.
    const bool bodyFollows = !parser_->is_done() || request.count(http::field::transfer_encoding) > 0;
    keepAlive_ = !bodyFollows && parser_->keep_alive();

    const bool headOnly = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !headOnly) return SendError(405, false);

    std::string target(request.target());
    // Absolute form: "http://127.0.0.1:<port>/<path>".
    if (StartsWithNoCase(target, "http://")) {
      const std::size_t slash = target.find('/', 7);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target[0] != '/') return SendError(400, headOnly);
    const std::optional<std::string> path = PercentDecode(target);
    if (!path) return SendError(400, headOnly);

    const Resolved resolved = folders_.Resolve(*path);
    if (resolved.status != 200) return SendError(resolved.status, headOnly);
    SendFile(resolved.file, headOnly);
  }

  void SendError(int status, bool headOnly) {
    const auto code = static_cast<http::status>(status);
    http::response<http::string_body> response(code, 11);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (code == http::status::method_not_allowed) response.set(http::field::allow, "GET, HEAD");
    response.body() = std::to_string(status) + " " + std::string(http::obsolete_reason(code)) + "\n";
    Send(std::move(response), headOnly);
  }

  void SendFile(const fs::path& path, bool headOnly) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOFOLLOW: the
    // path is canonical; a link appearing there since is not followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
      return SendError(errno == EACCES || errno == EPERM || errno == ELOOP ? 403 : 404, headOnly);
    }
    beast::file file;
    file.native_handle(fd);  // owns and closes it from here on
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return SendError(404, headOnly);  // directories, devices
    http::response<http::file_body> response(http::status::ok, 11);
    response.set(http::field::content_type, ContentTypeFor(path, fd));
    error_code error;
    response.body().reset(std::move(file), error);
    if (error) return SendError(404, headOnly);
    Send(std::move(response), headOnly);
  }

  template <class Body>
  void Send(http::response<Body>&& response, bool headOnly) {
    response.set(http::field::cache_control, "no-cache");
    response.set(http::field::connection, keepAlive_ ? "keep-alive" : "close");
    response.prepare_payload();  // Content-Length, also for HEAD
    auto outgoing = std::make_shared<Outgoing<Body>>(std::move(response));
    outgoing->serializer.split(true);  // the head is done before any body is read
    WritePart(std::move(outgoing), headOnly);
  }

  // Writes the answer a part at a time, each under its own deadline, so a
  // slow reader of a large file is not cut off while one that stalls is.
  template <class Body>
  void WritePart(std::shared_ptr<Outgoing<Body>> outgoing, bool headOnly) {
    stream_.expires_after(timeout_);
    auto& serializer = outgoing->serializer;
    http::async_write_some(stream_, serializer,
                           [self = shared_from_this(), outgoing, headOnly](const error_code& error, std::size_t) {
                             // An error here may also be a file that shrank: the
                             // promised length cannot be kept, and only closing
                             // tells the client the answer is incomplete.
                             if (error) return self->Close();
                             auto& serializer = outgoing->serializer;
                             if (headOnly ? serializer.is_header_done() : serializer.is_done()) {
                               return self->AfterAnswer();
                             }
                             self->WritePart(outgoing, headOnly);
                           });
  }

  void AfterAnswer() {
    if (keepAlive_) return ReadRequest();
    // Stop sending, then discard what the client still sends for a moment:
    // closing with unread data would reset the connection and could destroy
    // the answer before the client has read it.
    error_code error;
    stream_.socket().shutdown(tcp::socket::shutdown_send, error);
    if (error) return Close();
    stream_.expires_after(std::min(timeout_, kLingerLimit));
    Drain();
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](const error_code& error, std::size_t) {
      if (error) return self->Close();
      self->Drain();
    });
  }

  beast::tcp_stream stream_;
  const FolderTable& folders_;
  const Milliseconds timeout_;
  beast::flat_buffer input_;  // received bytes not yet parsed
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::array<char, 4096> discard_;
  bool keepAlive_ = false;
};

}  // namespace

class LocalFileServer::Impl {
 public:
  explicit Impl(Milliseconds timeout)
      : timeout_(timeout), work_(asio::make_work_guard(context_)), acceptor_(context_), retry_(context_) {
    // The listening socket is made here rather than by the acceptor so that it
    // is close-on-exec from the start.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw boost::system::system_error(error_code(errno, boost::system::system_category()), "socket");
    error_code error;
    acceptor_.assign(tcp::v4(), fd, error);
    if (error) {
      ::close(fd);
      throw boost::system::system_error(error, "socket");
    }
    acceptor_.non_blocking(true);
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    WaitForClients();
    thread_ = std::thread([this] { Run(); });
  }

  ~Impl() {
    asio::post(context_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      for (const auto& entry : connections_) {
        if (const auto connection = entry.lock()) connection->Close();
      }
      connections_.clear();
      context_.stop();
    });
    thread_.join();
  }

  std::string Publish(const std::string& file) {
    std::error_code error;
    const fs::path path = file.empty() ? fs::path() : fs::absolute(file, error);
    if (file.empty() || error || !fs::is_regular_file(fs::status(path, error)) || error) {
      throw std::invalid_argument("not an existing regular file: " + file);
    }
    const std::string name = path.filename().string();
    const fs::path root = fs::canonical(path.parent_path(), error);
    if (error) throw std::invalid_argument("cannot resolve the folder of " + file + ": " + error.message());
    const std::size_t number = folders_.Add(root, name);
    return "http://127.0.0.1:" + std::to_string(port_) + folders_.Prefix(number) + PercentEncode(name);
  }

  int Port() const { return port_; }

 private:
  void Run() {
    for (;;) {
      try {
        context_.run();
        return;
      } catch (const std::exception&) {
        // A handler failed (out of memory, say); its connection is gone with
        // it and the others go on.
      }
    }
  }

  void WaitForClients() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& error) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (error) return RetryLater();
      AcceptReady();
    });
  }

  void RetryLater() {
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([this](const error_code& error) {
      if (!error) WaitForClients();
    });
  }

  // Accepts with accept4 so that no accepted socket is ever without
  // close-on-exec, even for a moment.
  void AcceptReady() {
    for (;;) {
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WaitForClients();
        return RetryLater();  // out of descriptors or memory
      }
      tcp::socket socket(context_);
      error_code error;
      socket.assign(tcp::v4(), fd, error);
      if (error) {
        ::close(fd);
        continue;
      }
      socket.set_option(tcp::no_delay(true), error);
      auto connection = std::make_shared<Connection>(std::move(socket), folders_, timeout_);
      connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                        [](const std::weak_ptr<Connection>& entry) { return entry.expired(); }),
                         connections_.end());
      connections_.push_back(connection);
      connection->Start();
    }
  }

  // Declared first: connections keep a reference to it until the context
  // below has destroyed them.
  FolderTable folders_;
  const Milliseconds timeout_;
  int port_ = 0;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::vector<std::weak_ptr<Connection>> connections_;  // touched on the thread only
  std::thread thread_;
};

LocalFileServer::LocalFileServer() : LocalFileServer(kDefaultTimeout) {}

LocalFileServer::LocalFileServer(std::chrono::milliseconds timeout) : impl_(new Impl(timeout)) {}

LocalFileServer::~LocalFileServer() = default;

std::string LocalFileServer::Publish(const std::string& file) { return impl_->Publish(file); }

int LocalFileServer::Port() const { return impl_->Port(); }

std::string LocalFileServer::PathFromFileUrl(const std::string& url) {
  const std::size_t schemeLength = SchemeLength(url);
  if (schemeLength == 0) return url;  // a path (or nothing)
  if (Lower(url.substr(0, schemeLength)) != "file") return std::string();

  std::string rest = url.substr(schemeLength + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.compare(0, 2, "//") == 0) {
    const std::size_t slash = rest.find('/', 2);
    const std::string host = rest.substr(2, slash == std::string::npos ? slash : slash - 2);
    if (slash == std::string::npos || (!host.empty() && Lower(host) != "localhost")) return std::string();
    rest = rest.substr(slash);
  }
  if (rest.empty() || rest[0] != '/') return std::string();
  const std::optional<std::string> path = PercentDecode(rest);
  if (!path || path->find('\0') != std::string::npos) return std::string();
  return *path;
}

}  // namespace Client
}  // namespace Kuvo
