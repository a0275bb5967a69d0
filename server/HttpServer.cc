/*
 * One async_accept is always pending until Stop. Sessions are held by weak pointers, so each stays
 * alive only through its own handlers, and the list is pruned as it is counted.
 */
#include "HttpServer.h"

namespace Kuvo {
namespace Server {

namespace net = boost::asio;

namespace {
// Connections over the limit that may wait for their 503 at one time.
constexpr std::size_t kRefusedMargin = 64;
}  // namespace

HttpServer::HttpServer(net::io_context& io, const net::ip::tcp::endpoint& endpoint,
                       std::shared_ptr<const HttpSession::Settings> settings, std::size_t maxConnections)
    : io_(io), acceptor_(io), settings_(std::move(settings)), maxConnections_(maxConnections) {
  acceptor_.open(endpoint.protocol());
  // This lets a restarted server bind the port while old connections linger in TIME_WAIT.
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
}

void HttpServer::Start() { Accept(); }

void HttpServer::Accept() {
  acceptor_.async_accept(io_, [this](boost::system::error_code error, net::ip::tcp::socket socket) {
    // After Stop closes the acceptor, the aborted accept ends here, and the loop is not re-armed.
    if (stopped_) return;
    if (!error) {
      // With maxConnections 100, the 101st to 164th connections get a 503, and the 165th is closed
      // unanswered.
      if (Connections() >= maxConnections_ + kRefusedMargin) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        auto session = std::make_shared<HttpSession>(std::move(socket), settings_);
        sessions_.push_back(session);
        if (sessions_.size() > maxConnections_) {
          session->Refuse();
        } else {
          session->Start();
        }
      }
    }
    // The accept is re-armed after accept errors too, so one failure does not end listening.
    Accept();
  });
}

void HttpServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Sessions that have already ended are skipped; the others close now, or after their current
  // request.
  for (const auto& weak : sessions_) {
    if (auto session = weak.lock()) session->Stop();
  }
}

std::size_t HttpServer::Connections() {
  // Expired entries are removed only here, so the count covers live sessions alone.
  sessions_.remove_if([](const std::weak_ptr<HttpSession>& s) { return s.expired(); });
  return sessions_.size();
}

}  // namespace Server
}  // namespace Kuvo
