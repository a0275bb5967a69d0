// Kuvo::Server::ServerOptions: the settings of render_server, read from its
// command line.
#ifndef KUVO_SERVER_SERVEROPTIONS_H
#define KUVO_SERVER_SERVEROPTIONS_H

#include <string>
#include <vector>

#include "HostConnection.h"
#include "NetworkFlags.h"
#include "RenderParams.h"

namespace Kuvo {
namespace Server {

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 8050;
  std::vector<Client::Engine> engines{Client::Engine::WebKit};
  std::string webkitHost;
  std::string mshtmlHost;
  int hosts = 1;             // per engine
  int hostMemoryMb = 4096;   // data limit of each host; 0: none
  int perHost = 8;          // renders in flight per host
  int maxQueue = 64;         // requests waiting for a render slot, per pool
  int maxConnections = 512;  // open client connections
  int graceSeconds = 30;     // for the requests in flight after SIGTERM
  std::vector<std::string> viewports{"800x600"};  // a pool each; the first is the default
  std::string token;         // required as a Bearer token when not empty
  RenderParams::Limits limits;
  // The engines' network policy: special addresses are blocked unless the
  // server listens on loopback, or --allow-private says so.
  Client::PolicyProxy::Settings network;
  // Upstream proxies a request may name (`proxy`): a pool of hosts each
  // per engine, at the first viewport.
  std::vector<Client::UpstreamProxy> requestProxies;
  bool quiet = false;
  bool help = false;

  // Throws std::runtime_error with a message for bad arguments.
  static ServerOptions Parse(int argc, char** argv);
  static std::string Usage();
};

}  // namespace Server
}  // namespace Kuvo

#endif
