/*
 * Decides whether a connection may be made by matching its name and address against parsed rules.
 * Addresses are compared by bit prefix, byte by byte. IPv4 addresses carried inside IPv6 are
 * unwrapped first, and a fixed table lists the special ranges. Allows applies its checks in order:
 * deny rules, exempt endpoints, allow rules, then the special-address check. JudgeName lets a
 * caller decide from host rules alone, before any name is resolved.
 */
#include "NetworkPolicy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace Kuvo {
namespace Client {

namespace {

using Address = boost::asio::ip::address;

// Whether the first `prefix` bits of `a` and `b` agree.
template <std::size_t N>
bool SamePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, int prefix) {
  // Compares whole bytes while eight or more bits remain, then masks the high bits of the last
  // partial byte. For prefix 12, byte 0 is compared fully and byte 1 under 0xf0. A prefix of 0
  // compares nothing, so /0 matches every address of its family.
  for (std::size_t i = 0; prefix > 0; ++i, prefix -= 8) {
    const unsigned mask = prefix >= 8 ? 0xffu : (0xffu << (8 - prefix)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool InNetwork(const Address& address, const Address& network, int prefix) {
  // Addresses of different families never match here, which is why callers unwrap IPv4-carrying
  // IPv6 addresses first.
  if (address.is_v4() && network.is_v4()) {
    return SamePrefix(address.to_v4().to_bytes(), network.to_v4().to_bytes(), prefix);
  }
  if (address.is_v6() && network.is_v6()) {
    return SamePrefix(address.to_v6().to_bytes(), network.to_v6().to_bytes(), prefix);
  }
  return false;
}

// An IPv6 address that carries an IPv4 one (mapped, or NAT64's well-known
// prefix) as that IPv4 address; any other address unchanged.
Address Unwrapped(const Address& address) {
  if (!address.is_v6()) return address;
  const auto bytes = address.to_v6().to_bytes();
  static const Address nat64 = boost::asio::ip::make_address("64:ff9b::");
  // Both forms keep the IPv4 address in the last four bytes, so 64:ff9b::a00:1 becomes 10.0.0.1.
  if (address.to_v6().is_v4_mapped() || InNetwork(address, nat64, 96)) {
    return boost::asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  return address;
}

struct Range {
  Address network;
  int prefix;
};

std::vector<Range> SpecialRanges() {
  const std::pair<const char*, int> table[] = {
      {"0.0.0.0", 8},     {"10.0.0.0", 8},      {"100.64.0.0", 10},  {"127.0.0.0", 8},    {"169.254.0.0", 16},
      {"172.16.0.0", 12}, {"192.0.0.0", 24},    {"192.0.2.0", 24},   {"192.88.99.0", 24}, {"192.168.0.0", 16},
      {"198.18.0.0", 15}, {"198.51.100.0", 24}, {"203.0.113.0", 24}, {"224.0.0.0", 4},    {"240.0.0.0", 4},
      {"::", 96},         {"64:ff9b:1::", 48},  {"100::", 64},       {"2001::", 23},      {"2001:db8::", 32},
      {"2002::", 16},     {"fc00::", 7},        {"fe80::", 10},      {"fec0::", 10},      {"ff00::", 8},
  };
  std::vector<Range> ranges;
  for (const auto& entry : table) ranges.push_back({boost::asio::ip::make_address(entry.first), entry.second});
  return ranges;
}

}  // namespace

bool NetworkPolicy::IsSpecial(const Address& address) {
  // The range table is built once, on the first call; static local initialisation is thread-safe.
  static const std::vector<Range> ranges = SpecialRanges();
  const Address plain = Unwrapped(address);
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& range) { return InNetwork(plain, range.network, range.prefix); });
}

std::string NetworkPolicy::CanonicalName(const std::string& name) {
  std::string canonical = name;
  // Only one trailing dot is dropped, so "a.." becomes "a.".
  if (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
  std::transform(canonical.begin(), canonical.end(), canonical.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return canonical;
}

NetworkPolicy::Rule NetworkPolicy::ParseRule(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("an empty rule");
  Rule rule;
  const std::size_t slash = text.find('/');
  boost::system::error_code error;
  // With no slash, substr takes the whole text. Any text that parses as an address becomes an
  // address rule, with the full 32 or 128 bits when no length is given.
  const Address address = boost::asio::ip::make_address(text.substr(0, slash), error);
  if (!error) {
    const int bits = address.is_v4() ? 32 : 128;
    rule.network = address;
    rule.prefix = bits;
    if (slash != std::string::npos) {
      const std::string length = text.substr(slash + 1);
      if (length.empty() || length.size() > 3 ||
          !std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c); }) ||
          std::stoi(length) > bits) {
        throw std::invalid_argument("\"" + text + "\": the prefix length must be 0 to " + std::to_string(bits));
      }
      rule.prefix = std::stoi(length);
    }
    return rule;
  }
  // A slash after something that is not an address cannot be a host name, so it is refused.
  if (slash != std::string::npos)
    throw std::invalid_argument("\"" + text + "\" is neither an address, a CIDR nor a host name");
  rule.name = CanonicalName(text);
  const bool valid = !rule.name.empty() && rule.name.size() <= 253 &&
                     std::all_of(rule.name.begin(), rule.name.end(),
                                 [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
  if (!valid) throw std::invalid_argument("\"" + text + "\" is neither an address, a CIDR nor a host name");
  return rule;
}

void NetworkPolicy::Allow(const std::string& rule) { allowed_.push_back(ParseRule(rule)); }

void NetworkPolicy::Deny(const std::string& rule) { denied_.push_back(ParseRule(rule)); }

void NetworkPolicy::AllowEndpoint(const Address& address, unsigned short port) {
  endpoints_.emplace_back(address, port);
}

bool NetworkPolicy::MatchesName(const Rule& rule, const std::string& name) {
  // A longer name must end in the rule preceded by a dot. Rule "example.com" therefore matches
  // "a.example.com" but not "badexample.com", and an address rule, which has an empty name, never
  // matches here.
  if (rule.name.empty() || name.size() < rule.name.size()) return false;
  if (name.size() == rule.name.size()) return name == rule.name;
  return name.compare(name.size() - rule.name.size(), rule.name.size(), rule.name) == 0 &&
         name[name.size() - rule.name.size() - 1] == '.';
}

bool NetworkPolicy::Matches(const Rule& rule, const std::string& name, const Address& address) {
  if (!rule.name.empty()) return MatchesName(rule, name);
  // Both the unwrapped and the raw address are tried. An IPv4 rule then matches mapped addresses,
  // and a rule written in IPv6 form still matches the raw IPv6 address.
  return InNetwork(Unwrapped(address), rule.network, rule.prefix) || InNetwork(address, rule.network, rule.prefix);
}

int NetworkPolicy::JudgeName(const std::string& name) const {
  const std::string canonical = CanonicalName(name);
  const auto matches = [&](const Rule& rule) { return MatchesName(rule, canonical); };
  // Deny is checked first, so a name matched by both lists is blocked. Only host rules take part,
  // since address rules need a resolved address.
  if (std::any_of(denied_.begin(), denied_.end(), matches)) return -1;
  if (std::any_of(allowed_.begin(), allowed_.end(), matches)) return 1;
  return 0;
}

bool NetworkPolicy::Allows(const std::string& name, const Address& address, unsigned short port) const {
  const std::string canonical = CanonicalName(name);
  const auto matches = [&](const Rule& rule) { return Matches(rule, canonical, address); };
  if (std::any_of(denied_.begin(), denied_.end(), matches)) return false;
  for (const auto& endpoint : endpoints_) {
    if (endpoint.first == address && endpoint.second == port) return true;
  }
  if (std::any_of(allowed_.begin(), allowed_.end(), matches)) return true;
  return allowPrivate_ || !IsSpecial(address);
}

}  // namespace Client
}  // namespace Kuvo
