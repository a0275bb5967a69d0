// Kuvo::Client::NetworkPolicy: which addresses the engines may connect to.
//
// A connection is judged by the name the page asked for and by the address
// it is about to be made to (after name resolution), in this order:
//  1. a --deny rule matching the name or the address blocks it;
//  2. an exact endpoint let through (the loopback file server) allows it;
//  3. an --allow rule matching the name or the address allows it;
//  4. a special address (loopback, private, link-local, shared, multicast,
//     unspecified, reserved, documentation) is blocked unless private
//     addresses are allowed;
//  5. anything else (public unicast) is allowed.
// A host rule matches the name and every name below it ("example.com"
// matches "a.example.com"); a CIDR or address rule matches addresses.
// IPv4 addresses written as IPv6 (::ffff:a.b.c.d, 64:ff9b::a.b.c.d) are
// judged as the IPv4 address they carry.
#ifndef KUVO_CLIENT_NETWORKPOLICY_H
#define KUVO_CLIENT_NETWORKPOLICY_H

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace Kuvo {
namespace Client {

class NetworkPolicy {
 public:
  using Address = boost::asio::ip::address;

  // Everything allowed: the policy of a front end given no rule.
  NetworkPolicy() = default;

  // Special addresses blocked (step 4) or allowed.
  void SetAllowPrivate(bool allow) { allowPrivate_ = allow; }
  bool AllowsPrivate() const { return allowPrivate_; }

  // Adds an --allow / --deny rule: a host name, an address or a CIDR
  // ("10.0.0.0/8", "fd00::/8"). Throws std::invalid_argument naming what is
  // wrong with `rule`.
  void Allow(const std::string& rule);
  void Deny(const std::string& rule);

  // Lets exactly `address`:`port` through whatever the rules say.
  void AllowEndpoint(const Address& address, unsigned short port);

  // Whether some connection can be blocked: false for the policy that
  // allows everything, which needs no proxy.
  bool Restricts() const { return !allowPrivate_ || !denied_.empty(); }

  // Whether the name alone decides (a --deny or --allow host rule), so that
  // the name need not be resolved here: 1 allowed, -1 blocked, 0 open.
  int JudgeName(const std::string& name) const;

  // Whether a connection for `name` (may be empty) to `address`:`port` is
  // allowed.
  bool Allows(const std::string& name, const Address& address, unsigned short port) const;

  // Whether `address` is anything but public unicast.
  static bool IsSpecial(const Address& address);

  // `name` in the form rules compare: lower case, one trailing dot dropped.
  static std::string CanonicalName(const std::string& name);

 private:
  struct Rule {
    std::string name;  // a host rule, or empty
    Address network;   // an address rule's network address
    int prefix = -1;   // its prefix length
  };

  static Rule ParseRule(const std::string& rule);
  static bool Matches(const Rule& rule, const std::string& name, const Address& address);
  static bool MatchesName(const Rule& rule, const std::string& name);

  bool allowPrivate_ = true;
  std::vector<Rule> allowed_;
  std::vector<Rule> denied_;
  std::vector<std::pair<Address, unsigned short>> endpoints_;
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_NETWORKPOLICY_H
