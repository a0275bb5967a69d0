// Kuvo::Client::NetworkFlags: the network flags render_client and
// render_server share (--allow-private, --deny-private, --allow, --deny,
// --resolve, --proxy), and the policy proxy settings they make.
#ifndef KUVO_CLIENT_NETWORKFLAGS_H
#define KUVO_CLIENT_NETWORKFLAGS_H

#include <string>
#include <vector>

#include "PolicyProxy.h"

namespace Kuvo {
namespace Client {

struct NetworkFlags {
  bool allowPrivate = false;  // given --allow-private
  bool denyPrivate = false;   // given --deny-private
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> resolve;  // "NAME=ADDRESS"
  std::string proxy;                 // the upstream proxy's URL

  // The proxy's settings, with special addresses blocked when
  // `privateByDefault` is false and neither --allow-private nor
  // --deny-private says otherwise. Throws std::invalid_argument naming the
  // flag at fault.
  PolicyProxy::Settings ProxySettings(bool privateByDefault) const;

  // Whether `settings` need the proxy at all: a policy that restricts, a
  // name to resolve, or an upstream. Without it the engines connect as they
  // always did.
  static bool NeedsProxy(const PolicyProxy::Settings& settings);
};

}  // namespace Client
}  // namespace Kuvo

#endif  // KUVO_CLIENT_NETWORKFLAGS_H
