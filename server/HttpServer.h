// Kuvo::Server::HttpServer: accepts HTTP connections on one address and
// runs an HttpSession for each.
//
// Stop (on the I/O thread) closes the listening socket and every idle
// connection; connections with a request being handled finish it first.
// Every member runs on the I/O thread.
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
  // Connections beyond `maxConnections` are answered 503 once and closed;
  // beyond that and a margin for those answers, closed at once.
  HttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
             std::shared_ptr<const HttpSession::Settings> settings, std::size_t maxConnections);

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Start();
  void Stop();
  bool Stopped() const { return stopped_; }
  // Connections open now.
  std::size_t Connections();
  // The address actually bound (port 0 picks a free one).
  boost::asio::ip::tcp::endpoint LocalEndpoint() const { return acceptor_.local_endpoint(); }

 private:
  void Accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const HttpSession::Settings> settings_;
  std::size_t maxConnections_;
  std::list<std::weak_ptr<HttpSession>> sessions_;
  bool stopped_ = false;
};

}  // namespace Server
}  // namespace Kuvo

#endif
