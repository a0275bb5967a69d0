/*
 * Sets up a listening socket bound to the loopback address and accepts connections through a chain
 * of asynchronous steps. WaitForClients waits until the socket is readable. AcceptReady then calls
 * accept4 until the backlog is empty, and RetryLater pauses on a timer after a system failure
 * before waiting again. Each callback captures `this`, so the listener must outlive its pending
 * waits. Close ends the chain by closing the acceptor and cancelling the timer.
 */
#include "LoopbackListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/system/system_error.hpp>

namespace Kuvo {
namespace Client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

LoopbackListener::LoopbackListener(asio::io_context& context, Handler onConnection)
    : context_(context), onConnection_(std::move(onConnection)), acceptor_(context), retry_(context) {
  // The socket is made here instead of through acceptor_.open so that close-on-exec is set
  // atomically at creation, leaving no moment in which a process started from another thread could
  // inherit it.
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
}

void LoopbackListener::Close() {
  error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

void LoopbackListener::WaitForClients() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& error) {
    // A wait that completes after Close either reports operation_aborted or finds the acceptor
    // closed, and must not touch the listener any further.
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (error) return RetryLater();
    AcceptReady();
  });
}

void LoopbackListener::RetryLater() {
  retry_.expires_after(kRetry);
  retry_.async_wait([this](const error_code& error) {
    if (!error) WaitForClients();
  });
}

void LoopbackListener::AcceptReady() {
  for (;;) {
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // These errors concern one client that gave up or failed before being accepted, so the next
      // one is tried at once.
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
    // Turning off Nagle's algorithm is best effort; a failure is ignored and the connection is
    // still handed over.
    socket.set_option(tcp::no_delay(true), error);
    onConnection_(std::move(socket));
  }
}

}  // namespace Client
}  // namespace Kuvo
