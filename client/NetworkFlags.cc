/*
 * Turns the shared command-line flags into PolicyProxy::Settings. Every parse error is rethrown
 * with the name of the flag that caused it, so the user can see which argument was wrong.
 */
#include "NetworkFlags.h"

#include <stdexcept>

namespace Kuvo {
namespace Client {

namespace {

void AddResolve(PolicyProxy::Settings& settings, const std::string& entry) {
  const std::size_t equals = entry.find('=');
  boost::system::error_code error;
  const auto address = equals == std::string::npos ? boost::asio::ip::address()
                                                   : boost::asio::ip::make_address(entry.substr(equals + 1), error);
  const std::string name = NetworkPolicy::CanonicalName(entry.substr(0, equals));
  if (equals == std::string::npos || error || name.empty()) {
    throw std::invalid_argument("--resolve: \"" + entry + "\" is not NAME=ADDRESS");
  }
  settings.resolve[name] = address;
}

}  // namespace

PolicyProxy::Settings NetworkFlags::ProxySettings(bool privateByDefault) const {
  if (allowPrivate && denyPrivate) throw std::invalid_argument("--allow-private and --deny-private exclude each other");
  PolicyProxy::Settings settings;
  // --allow-private always wins. Otherwise the caller's default applies unless --deny-private is
  // given, so a caller with privateByDefault true and no flags allows special addresses.
  settings.policy.SetAllowPrivate(allowPrivate || (privateByDefault && !denyPrivate));
  for (const auto& rule : allow) {
    try {
      settings.policy.Allow(rule);
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument(std::string("--allow: ") + error.what());
    }
  }
  for (const auto& rule : deny) {
    try {
      settings.policy.Deny(rule);
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument(std::string("--deny: ") + error.what());
    }
  }
  for (const auto& entry : resolve) AddResolve(settings, entry);
  if (!proxy.empty()) {
    try {
      settings.upstream = UpstreamProxy::Parse(proxy);
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument(std::string("--proxy: ") + error.what());
    }
  }
  return settings;
}

// Allow rules alone do not count here, since the policy's Restricts treats them as unable to block
// anything while private addresses are allowed.
bool NetworkFlags::NeedsProxy(const PolicyProxy::Settings& settings) {
  return settings.policy.Restricts() || !settings.resolve.empty() ||
         settings.upstream.kind != UpstreamProxy::Kind::None;
}

}  // namespace Client
}  // namespace Kuvo
