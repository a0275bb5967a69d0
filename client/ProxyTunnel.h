// Kuvo::Client::ProxyTunnel: one SOCKS5 connection of the PolicyProxy,
// from the greeting to the end of the relayed stream.
//
// Steps: the greeting (only "no authentication" is offered), the CONNECT
// request (IPv4, IPv6 or a name of up to 255 bytes), the target's addresses
// (the named address, the settings' `resolve` entry, loopback for localhost
// and the names below it, or the system's resolver asked for the name
// without its trailing dot), the policy's verdict on each address, the connection (to the
// first allowed address that answers, or through the upstream proxy), the
// reply, then bytes relayed both ways until both sides have finished. A
// side that ends its sending has the other side's sending ended too
// (half-close), so protocols that close one way first still work.
//
// Runs on the proxy's one thread: no member is touched from elsewhere but
// through the io_context.
#ifndef KUVO_CLIENT_PROXYTUNNEL_H
#define KUVO_CLIENT_PROXYTUNNEL_H

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>

#include "PolicyProxy.h"

namespace Kuvo {
namespace Client {

class ProxyTunnel : public std::enable_shared_from_this<ProxyTunnel> {
 public:
  using tcp = boost::asio::ip::tcp;
  // Told the target of a connection the policy refused.
  using Refused = std::function<void(const std::string& host, unsigned short port)>;

  // SOCKS5 reply codes used.
  enum Reply : unsigned char {
    kSucceeded = 0,
    kGeneralFailure = 1,
    kNotAllowed = 2,
    kHostUnreachable = 4,
    kConnectionRefused = 5,
    kCommandNotSupported = 7,
    kAddressTypeNotSupported = 8,
  };

  // `lookups` runs the name lookups (see Lookup).
  ProxyTunnel(tcp::socket client, boost::asio::thread_pool& lookups, const PolicyProxy::Settings& settings,
              Refused refused, std::chrono::milliseconds timeout);

  void Start();
  // Closes both sockets; pending operations end with operation_aborted.
  void Close();

 private:
  using ErrorCode = boost::system::error_code;

  void ReadGreeting();
  void ReadRequest();
  void ReadTarget(unsigned char addressType);
  void FindAddresses();
  using Found = std::function<void(const ErrorCode&, std::vector<tcp::endpoint>)>;
  void Lookup(const std::string& name, unsigned short port, Found then);
  void Judge(std::vector<tcp::endpoint> candidates);
  void ConnectDirect(std::vector<tcp::endpoint> allowed);
  void ConnectUpstream(const std::string& target, const std::vector<tcp::endpoint>& allowed);
  void HttpConnect(const std::string& target);
  void SocksConnect(const std::vector<tcp::endpoint>& allowed);
  void ReadSocksReply();
  void Answer(Reply reply);
  void Relay();
  void Pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buffer);
  void Finished(tcp::socket& to);

  tcp::socket client_;
  tcp::socket server_;
  boost::asio::thread_pool& lookups_;
  boost::asio::steady_timer timer_;
  const PolicyProxy::Settings& settings_;
  const Refused refused_;
  const std::chrono::milliseconds timeout_;

  std::array<unsigned char, 262> head_{};
  boost::asio::streambuf upstreamHead_;
  std::string host_;  // the name or address text the page asked for
  unsigned short port_ = 0;
  bool relaying_ = false;
  int finishedSides_ = 0;
  std::array<char, 16384> up_{};
  std::array<char, 16384> down_{};
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_PROXYTUNNEL_H
