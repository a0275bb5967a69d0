// Kuvo::Server::HttpServer: accepts HTTP connections on one address and
// runs an HttpSession for each.
//
// Stop (on the I/O thread) closes the listening socket and every idle
// connection; connections with a request being handled finish it first.
// The I/O context's run() returns once the last answer is written.
#ifndef KUVO_SERVER_HTTPSERVER_H
#define KUVO_SERVER_HTTPSERVER_H

#include <list>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "HttpSession.h"

namespace Kuvo {
namespace Server {

class HttpServer {
 public:
  // Binds and listens on `endpoint`; throws boost::system::system_error
  // when it cannot.
  HttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
             std::shared_ptr<const HttpSession::Settings> settings);

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Start();
  void Stop();
  // The address actually bound (port 0 picks a free one).
  boost::asio::ip::tcp::endpoint LocalEndpoint() const { return acceptor_.local_endpoint(); }

 private:
  void Accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const HttpSession::Settings> settings_;
  std::list<std::weak_ptr<HttpSession>> sessions_;
  bool stopped_ = false;
};

}  // namespace Server
}  // namespace Kuvo

#endif
