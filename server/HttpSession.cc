#include "HttpSession.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace Kuvo {
namespace Server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// The request line as logged: control characters and quotes escaped.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The path and the names of the query's parameters: their values (cookies,
// credentials, headers, scripts) stay out of the log.
std::string LoggedTarget(const std::string& target) {
  const std::string::size_type question = target.find('?');
  if (question == std::string::npos) return target;
  std::string logged = target.substr(0, question + 1);
  std::string::size_type start = question + 1;
  while (start <= target.size()) {
    const std::string::size_type end = std::min(target.find('&', start), target.size());
    const std::string pair = target.substr(start, end - start);
    logged += (logged.back() == '?' ? "" : "&") + pair.substr(0, pair.find('='));
    start = end + 1;
  }
  return logged;
}

// The request line as received, e.g. "GET /render HTTP/1.1", with the
// query's values left out.
template <class Header>
std::string RequestLine(const Header& header) {
  return std::string(header.method_string()) + " " + LoggedTarget(std::string(header.target())) + " HTTP/" +
         std::to_string(header.version() / 10) + "." + std::to_string(header.version() % 10);
}

}  // namespace

HttpSession::HttpSession(net::ip::tcp::socket socket, std::shared_ptr<const Settings> settings)
    : stream_(std::move(socket)), settings_(std::move(settings)) {
  beast::error_code ignored;
  const auto endpoint = stream_.socket().remote_endpoint(ignored);
  peer_ = ignored ? "-" : endpoint.address().to_string();
}

void HttpSession::Start() { ReadNext(); }

void HttpSession::Refuse() {
  refusing_ = true;
  ReadNext();
}

void HttpSession::Stop() {
  stopping_ = true;
  if (!handling_ && !writing_) Close();
}

void HttpSession::Close() {
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
}

void HttpSession::ReadNext() {
  if (stopping_) {
    Close();
    return;
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(settings_->headerLimit));
  parser_->body_limit(settings_->bodyLimit);
  headerBytes_ = 0;
  stream_.expires_after(settings_->readTimeout);
  ReadSome();
}

// The parser's own header limit does not bound the whole header: many
// short fields arriving at once pass it. So the header's bytes are counted
// here as they are parsed.
void HttpSession::ReadSome() {
  const bool inHeader = !parser_->is_header_done();
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this(), inHeader](beast::error_code error, std::size_t parsed) {
                          // A read that completes the header stops at its end.
                          if (!error && inHeader) {
                            self->headerBytes_ += parsed;
                            if (self->headerBytes_ > self->settings_->headerLimit) error = http::error::header_limit;
                          }
                          if (!error && !self->parser_->is_done()) {
                            self->ReadSome();
                            return;
                          }
                          self->OnRead(error);
                        });
}

void HttpSession::OnRead(beast::error_code error) {
  if (error == http::error::header_limit) {
    requestLine_ = "-";
    Send(HttpAnswer::Error(431, "request header too large"), false);
    return;
  }
  if (error == http::error::body_limit) {
    const auto& header = parser_->get();
    requestLine_ = RequestLine(header);
    Send(HttpAnswer::Error(413, "request body too large"), false);
    return;
  }
  if (error) {
    // Closed by the client, read time-out, malformed request or Stop.
    if (error != http::error::end_of_stream && error != beast::error::timeout && error != net::error::operation_aborted &&
        error != net::error::eof && error != net::error::connection_reset && error != net::error::bad_descriptor) {
      requestLine_ = "-";
      Send(HttpAnswer::Error(400, "malformed request"), false);
      return;
    }
    Close();
    return;
  }
  stream_.expires_never();
  auto request = std::make_shared<HttpRequest>(parser_->release());
  requestLine_ = RequestLine(*request);
  const bool keepAlive = request->keep_alive();
  head_ = request->method() == http::verb::head;
  if (refusing_) {
    HttpAnswer busy = HttpAnswer::Error(503, "too many connections");
    busy.headers.emplace_back("Retry-After", "1");
    Send(std::move(busy), false);
    return;
  }
  handling_ = true;
  // The handler may wait for a page for minutes: it runs on its own thread,
  // and the work guard keeps the I/O loop running until the answer is back.
  auto work = net::make_work_guard(stream_.get_executor());
  std::thread([self = shared_from_this(), request, keepAlive, work = std::move(work)]() mutable {
    HttpAnswer answer;
    try {
      answer = self->settings_->handler(*request);
    } catch (const std::exception& error) {
      answer = HttpAnswer::Error(500, error.what());
    }
    // The session goes with the posted answer: this thread must not hold
    // it once the loop may end, or it could outlive the I/O context.
    auto executor = self->stream_.get_executor();
    net::post(executor, [self = std::move(self), answer = std::move(answer), keepAlive]() mutable {
      self->handling_ = false;
      self->Send(std::move(answer), keepAlive && !self->stopping_);
    });
    work.reset();
  }).detach();
}

void HttpSession::Send(HttpAnswer answer, bool keepAlive) {
  auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), 11);
  response->set(http::field::server, "render_server");
  response->set(http::field::content_type, answer.contentType);
  for (const auto& field : answer.headers) {
    response->set(field.first, field.second);
  }
  response->keep_alive(keepAlive);
  response->body() = std::move(answer.body);
  response->prepare_payload();
  Log(answer.status, response->body().size());
  if (settings_->answered) settings_->answered(answer);
  if (head_) {
    // The header says how long the body would be; the body is not sent.
    const std::size_t length = response->body().size();
    response->body().clear();
    response->content_length(length);
    head_ = false;
  }
  response_ = response;
  writing_ = true;
  stream_.expires_after(settings_->writeTimeout);
  http::async_write(stream_, *response,
                    [self = shared_from_this(), keepAlive](beast::error_code error, std::size_t) {
                      self->OnWritten(error, keepAlive);
                    });
}

void HttpSession::OnWritten(beast::error_code error, bool keepAlive) {
  response_.reset();
  writing_ = false;
  if (error || !keepAlive) {
    Close();
    return;
  }
  ReadNext();
}

// host ident authuser [date] "request line" status bytes; the request line
// names the query's parameters without their values.
void HttpSession::Log(unsigned status, std::size_t bytes) {
  if (settings_->quiet) return;
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm local;
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%d/%b/%Y:%H:%M:%S %z", &local);
  std::printf("%s - - [%s] \"%s\" %u %zu\n", peer_.c_str(), date, Printable(requestLine_).c_str(), status, bytes);
  std::fflush(stdout);
}

}  // namespace Server
}  // namespace Kuvo
