// Kuvo::Client::PolicyProxy: a SOCKS5 proxy on loopback through which the
// render hosts make every connection of their pages, so that the network
// policy is checked on the address actually connected to.
//
// The engines hand it host names unresolved (SOCKS5 with remote name
// resolution). For each CONNECT the proxy resolves the name once (or takes
// the address the page named, or the address `resolve` maps the name to),
// keeps the addresses the policy allows, and connects to those only: the
// address checked is the address connected to, so a name whose answer
// changes between a check and a connect (DNS rebinding) reaches nothing it
// may not. A connection the policy refuses is answered "not allowed by
// ruleset" (SOCKS5 reply 2), counted, and remembered for kRecentBlockMs so
// that a front end can tell a blocked page from a failed one.
//
// With an upstream proxy, the checked address is what the upstream is asked
// to connect to; when the policy restricts nothing, the name is passed on
// unresolved, for networks where only the upstream can resolve names.
//
// Only CONNECT without authentication is served; the listening port is
// open to every local user, who can reach only what the policy allows.
// One background thread serves every connection, and a small pool looks
// names up (the system's resolver blocks); the handshake (up to the
// connection being made) is bounded by kHandshakeTimeout. The destructor
// closes every socket and joins the threads, waiting for lookups under way.
//
// Thread safety: every public member may be called from any thread.
#ifndef KUVO_CLIENT_POLICYPROXY_H
#define KUVO_CLIENT_POLICYPROXY_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "NetworkPolicy.h"
#include "UpstreamProxy.h"

namespace Kuvo {
namespace Client {

class PolicyProxy {
 public:
  struct Settings {
    NetworkPolicy policy;
    // Names answered without asking the system's resolver (canonical form,
    // NetworkPolicy::CanonicalName).
    std::map<std::string, boost::asio::ip::address> resolve;
    UpstreamProxy upstream;
    // Told "host:port" of each refused connection, on the proxy's thread.
    std::function<void(const std::string&)> onBlocked;

    // The addresses `host` stands for without asking a resolver: the
    // address it is, its `resolve` entry, or loopback for localhost and the
    // names below it; empty for a name only a resolver can answer.
    std::vector<boost::asio::ip::address> KnownAddresses(const std::string& host) const;
  };

  static constexpr std::chrono::milliseconds kHandshakeTimeout{30000};
  static constexpr int kRecentBlockMs = 120000;

  // Binds 127.0.0.1 on a port the system picks and starts serving. Throws
  // boost::system::system_error when the socket cannot be set up.
  explicit PolicyProxy(Settings settings);
  ~PolicyProxy();

  PolicyProxy(const PolicyProxy&) = delete;
  PolicyProxy& operator=(const PolicyProxy&) = delete;

  int Port() const;
  // "socks5://127.0.0.1:<port>"
  std::string Url() const;

  // Whether a connection to `host`:`port` is refused whatever a resolver
  // would answer: an address, a name the rules or `resolve` decide, or
  // localhost. A front end answers such a page at once.
  bool Refuses(const std::string& host, unsigned short port) const;

  // Whether the document at `url` is blocked: its host is refused whatever
  // a resolver would answer, or, with `orRecently`, a connection to its host
  // and port (80 or 443 by default) was refused in the last kRecentBlockMs,
  // which tells a page blocked on the way (say, by a redirect) from one
  // that failed.
  bool BlocksUrl(const std::string& url, bool orRecently) const;

  // Connections refused so far.
  std::uint64_t Blocked() const;
  // Whether a connection to `host`:`port` was refused in the last
  // kRecentBlockMs.
  bool BlockedRecently(const std::string& host, unsigned short port) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_POLICYPROXY_H
