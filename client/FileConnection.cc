#include "FileConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "FileContentType.h"
#include "LocalFileServer.h"
#include "PercentEscapes.h"

namespace Kuvo {
namespace Client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Milliseconds = std::chrono::milliseconds;

// How much is asked of the socket at a time while a request head arrives.
constexpr std::size_t kReadBytes = 4096;
// How long a connection that is being closed may go on sending (its data is
// discarded), so that it reads our last answer before the close.
constexpr Milliseconds kLingerLimit{2000};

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

}  // namespace

// An answer on its way: the message and the serializer that reads it.
template <class Body>
struct FileConnection::Outgoing {
  explicit Outgoing(http::response<Body>&& response) : message(std::move(response)), serializer(message) {}
  http::response<Body> message;
  http::response_serializer<Body> serializer;
};

FileConnection::FileConnection(tcp::socket socket, const FolderTable& folders, const DocumentTable& documents,
                               Milliseconds timeout)
    : stream_(std::move(socket)), folders_(folders), documents_(documents), timeout_(timeout) {}

void FileConnection::Start() { ReadRequest(); }

void FileConnection::Close() { stream_.close(); }

void FileConnection::ReadRequest() {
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
void FileConnection::ParseInput() {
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
bool FileConnection::SkipBlankLines() {
  while (Text(input_).substr(0, 2) == "\r\n") input_.consume(2);
  return input_.size() > 0 && Text(input_) != "\r";
}

void FileConnection::ReadMore() {
  stream_.async_read_some(input_.prepare(kReadBytes),
                          [self = shared_from_this()](const error_code& error, std::size_t length) {
                            if (error) return self->Close();  // a time-out included
                            self->input_.commit(length);
                            self->ParseInput();
                          });
}

// A request that cannot be parsed cannot be framed either: the connection
// ends after the answer.
void FileConnection::Refuse(const error_code& error) {
  keepAlive_ = false;
  if (error == http::error::header_limit) return SendError(431, false);
  SendError(error == http::error::bad_version && NamesOtherVersion(Text(input_)) ? 505 : 400, false);
}

void FileConnection::Answer() {
  const auto& request = parser_->get();
  // A request body is never read; the connection closes after the answer
  // instead, so the body cannot be taken for the next request.
  const bool bodyFollows = !parser_->is_done() || request.count(http::field::transfer_encoding) > 0;
  keepAlive_ = !bodyFollows && parser_->keep_alive();

  const bool headOnly = request.method() == http::verb::head;
  if (request.method() != http::verb::get && !headOnly) return SendError(405, false);

  std::string target(request.target());
  // Absolute form: "http://127.0.0.1:<port>/<path>".
  if (boost::algorithm::istarts_with(target, "http://")) {
    const std::size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target[0] != '/') return SendError(400, headOnly);
  const std::optional<std::string> path = PercentEscapes::Decode(target);
  if (!path) return SendError(400, headOnly);

  if (const auto document = documents_.Find(*path)) return SendDocument(*document, headOnly);
  const FolderTable::Resolved resolved = folders_.Resolve(*path);
  if (resolved.status != 200) return SendError(resolved.status, headOnly);
  SendFile(resolved.file, headOnly);
}

void FileConnection::SendError(int status, bool headOnly) {
  const auto code = static_cast<http::status>(status);
  http::response<http::string_body> response(code, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  if (code == http::status::method_not_allowed) response.set(http::field::allow, "GET, HEAD");
  response.body() = std::to_string(status) + " " + std::string(http::obsolete_reason(code)) + "\n";
  Send(std::move(response), headOnly);
}

void FileConnection::SendFile(const std::filesystem::path& path, bool headOnly) {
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
  response.set(http::field::content_type, FileContentType::For(path, fd));
  error_code error;
  response.body().reset(std::move(file), error);
  if (error) return SendError(404, headOnly);
  Send(std::move(response), headOnly);
}

// The text is copied into the answer, so that the document may be removed
// while it is on its way.
void FileConnection::SendDocument(const DocumentTable::Document& document, bool headOnly) {
  http::response<http::string_body> response(http::status::ok, 11);
  response.set(http::field::content_type, document.contentType);
  response.body() = document.text;
  Send(std::move(response), headOnly);
}

template <class Body>
void FileConnection::Send(http::response<Body>&& response, bool headOnly) {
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
void FileConnection::WritePart(std::shared_ptr<Outgoing<Body>> outgoing, bool headOnly) {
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

void FileConnection::AfterAnswer() {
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

void FileConnection::Drain() {
  stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](const error_code& error, std::size_t) {
    if (error) return self->Close();
    self->Drain();
  });
}

}  // namespace Client
}  // namespace Kuvo
