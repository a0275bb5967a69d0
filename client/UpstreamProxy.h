// Kuvo::Client::UpstreamProxy: the proxy through which the policy proxy
// makes its connections when the operator names one (--proxy URL):
// "http://[user:password@]host:port" (connections are CONNECT tunnels) or
// "socks5://host:port" (without authentication).
#ifndef KUVO_CLIENT_UPSTREAMPROXY_H
#define KUVO_CLIENT_UPSTREAMPROXY_H

#include <string>

namespace Kuvo {
namespace Client {

struct UpstreamProxy {
  enum class Kind { None, Http, Socks5 };

  // Throws std::invalid_argument naming what is wrong with `url`.
  static UpstreamProxy Parse(const std::string& url);

  // "scheme://host:port", without credentials: how callers name it.
  std::string Name() const;

  // The CONNECT request for `target` ("host:port", "[v6]:port").
  std::string ConnectRequest(const std::string& target) const;

  Kind kind = Kind::None;
  std::string host;
  unsigned short port = 0;
  std::string authorization;  // "Basic ..." for http://user:password@, or empty
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_UPSTREAMPROXY_H
