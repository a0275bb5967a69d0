#include "HttpServer.h"

namespace Kuvo {
namespace Server {

namespace net = boost::asio;

HttpServer::HttpServer(net::io_context& io, const net::ip::tcp::endpoint& endpoint,
                       std::shared_ptr<const HttpSession::Settings> settings)
    : io_(io), acceptor_(io), settings_(std::move(settings)) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
}

void HttpServer::Start() { Accept(); }

void HttpServer::Accept() {
  acceptor_.async_accept(io_, [this](boost::system::error_code error, net::ip::tcp::socket socket) {
    if (stopped_) return;
    if (!error) {
      auto session = std::make_shared<HttpSession>(std::move(socket), settings_);
      sessions_.remove_if([](const std::weak_ptr<HttpSession>& s) { return s.expired(); });
      sessions_.push_back(session);
      session->Start();
    }
    Accept();
  });
}

void HttpServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& weak : sessions_) {
    if (auto session = weak.lock()) session->Stop();
  }
  sessions_.clear();
}

}  // namespace Server
}  // namespace Kuvo
