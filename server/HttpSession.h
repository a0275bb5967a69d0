// Kuvo::Server::HttpSession: one client connection of the HTTP server.
//
// Reads requests one after another (HTTP/1.1 keep-alive), each within the
// read time-out and the header and body size limits; a request that breaks
// a limit is answered with 431 or 413 and the connection closed. Each
// complete request is handed to the handler on a thread of its own (the
// handler may block for as long as a page takes), and its answer is
// written back on the connection's I/O thread. One access-log line in
// common log format goes to standard output per answer unless quiet; it
// gives the query's parameter names, never their values.
//
// Refuse serves a connection the server has no room for with one 503.
//
// Stop closes a connection that waits for its next request at once; one
// whose request is being handled or answered is closed after that answer
// is written.
#ifndef KUVO_SERVER_HTTPSESSION_H
#define KUVO_SERVER_HTTPSESSION_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "HttpAnswer.h"

namespace Kuvo {
namespace Server {

typedef boost::beast::http::request<boost::beast::http::string_body> HttpRequest;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  struct Settings {
    std::function<HttpAnswer(const HttpRequest&)> handler;
    std::function<void(const HttpAnswer&)> answered;  // every answer, for the counters
    std::size_t headerLimit = 16 * 1024;
    std::size_t bodyLimit = 1024 * 1024;
    std::chrono::seconds readTimeout{15};
    std::chrono::seconds writeTimeout{60};
    bool quiet = false;
  };

  HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Settings> settings);

  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void Start();
  // Reads one request and answers it 503: the server has no room for
  // another connection. (Closing at once could lose the answer to a reset.)
  void Refuse();
  // Thread: the I/O thread.
  void Stop();

 private:
  void ReadNext();
  void ReadSome();
  void OnRead(boost::beast::error_code error);
  void Send(HttpAnswer answer, bool keepAlive);
  void OnWritten(boost::beast::error_code error, bool keepAlive);
  void Log(unsigned status, std::size_t bytes);
  void Close();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const Settings> settings_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<void> response_;  // the answer being written
  std::string peer_;
  std::string requestLine_;
  std::size_t headerBytes_ = 0;  // of the request being read
  bool head_ = false;  // the request being answered is HEAD
  bool handling_ = false;
  bool writing_ = false;  // an answer is on its way out
  bool stopping_ = false;
  bool refusing_ = false;
};

}  // namespace Server
}  // namespace Kuvo

#endif
