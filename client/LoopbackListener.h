// Kuvo::Client::LoopbackListener: a listening socket on 127.0.0.1, on a
// port the system picks, that hands each accepted connection to a handler.
//
// The listening socket and every accepted one are close-on-exec from the
// start (made with SOCK_CLOEXEC, accepted with accept4), so host processes
// started meanwhile never inherit them. When the system refuses a new
// socket (out of descriptors or memory), accepting pauses for kRetry and
// goes on.
//
// Runs on the io_context it is given: construct it anywhere, but call
// Close and destroy it on that context's thread once the context runs.
#ifndef KUVO_CLIENT_LOOPBACKLISTENER_H
#define KUVO_CLIENT_LOOPBACKLISTENER_H

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Kuvo {
namespace Client {

class LoopbackListener {
 public:
  using Handler = std::function<void(boost::asio::ip::tcp::socket)>;

  static constexpr std::chrono::milliseconds kRetry{50};

  // Binds and starts accepting. Throws boost::system::system_error when the
  // socket cannot be set up.
  LoopbackListener(boost::asio::io_context& context, Handler onConnection);

  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  // Stops accepting; the port is closed.
  void Close();

 private:
  void WaitForClients();
  void RetryLater();
  void AcceptReady();

  boost::asio::io_context& context_;
  const Handler onConnection_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  int port_ = 0;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_LOOPBACKLISTENER_H
