// render_server: the render hosts as an HTTP service.
//
// Starts the host pools, listens, and serves until SIGTERM or SIGINT: then
// it stops accepting, finishes the requests in flight, stops the hosts in
// order and exits 0; after `--grace` seconds, or a second signal, the
// hosts are killed and what they held is answered 502. Exit code 2 for
// usage and start-up errors.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "GraceTimer.h"
#include "HostIni.h"
#include "HostPool.h"
#include "HttpServer.h"
#include "LocalFileServer.h"
#include "NetworkFlags.h"
#include "PolicyProxy.h"
#include "RenderHandler.h"
#include "RenderQueue.h"
#include "RunFolder.h"
#include "ServerMetrics.h"
#include "ServerOptions.h"

namespace {

using namespace Kuvo;

constexpr int kReadyTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 30000;
constexpr int kDrainPollMs = 50;
constexpr int kKeepStartedMs = 1000;

// The hosts' configuration for one viewport and proxy; `number` keeps the
// files apart.
std::string WriteHostIni(const std::string& folder, const std::string& viewport, const std::string& proxy,
                         std::size_t number) {
  const std::string ini = folder + "/host-" + std::to_string(number) + "-" + viewport + ".ini";
  Client::HostIni settings;
  settings.viewport = viewport;
  settings.proxy = proxy;
  settings.Write(ini);
  return ini;
}

// One pool of hosts and its line, for one engine at one viewport.
struct PoolOwner {
  std::unique_ptr<Client::HostPool> hosts;
  std::unique_ptr<Server::RenderQueue> queue;
};

std::unique_ptr<Client::HostPool> StartHosts(const Server::ServerOptions& options, Client::Engine engine,
                                             const std::string& ini) {
  Client::HostPool::Settings settings;
  settings.engine = engine;
  if (engine == Client::Engine::WebKit) {
    settings.hostPath = options.webkitHost.empty()
                            ? Client::HostProcess::DefaultProgram("render_host_webkit", KUVO_DEFAULT_WEBKIT_HOST)
                            : options.webkitHost;
  } else {
    settings.hostPath = options.mshtmlHost.empty()
                            ? Client::HostProcess::DefaultProgram("render_host_mshtml", KUVO_DEFAULT_MSHTML_HOST)
                            : options.mshtmlHost;
  }
  settings.hostArgs = {"-c", ini};
  settings.memoryLimitBytes =
      Client::HostProcess::kHostsCanBeLimited ? static_cast<std::size_t>(options.hostMemoryMb) << 20 : 0;
  settings.readyTimeoutMs = kReadyTimeoutMs;
  // Hosts end themselves after minutes without a request; a server keeps
  // them started, so that /health stays true while it can serve.
  settings.keepStartedMs = kKeepStartedMs;
  settings.onReplaceFailed = [](const std::string& why) {
    std::fprintf(stderr, "render_server: cannot replace a host: %s\n", why.c_str());
  };
  return std::unique_ptr<Client::HostPool>(
      new Client::HostPool(std::move(settings), static_cast<std::size_t>(options.hosts)));
}

// The policy proxy every connection of a pool's pages goes through, when
// `settings` need one; the loopback document server stays reachable.
std::unique_ptr<Client::PolicyProxy> StartProxy(Client::PolicyProxy::Settings settings, bool quiet, int documentsPort,
                                                Server::ServerMetrics& metrics) {
  if (!Client::NetworkFlags::NeedsProxy(settings)) return nullptr;
  settings.policy.AllowEndpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(documentsPort));
  settings.onBlocked = [&metrics, quiet](const std::string& target) {
    metrics.CountBlockedConnection();
    if (!quiet) std::fprintf(stderr, "render_server: blocked by network policy: %s\n", target.c_str());
  };
  return std::unique_ptr<Client::PolicyProxy>(new Client::PolicyProxy(std::move(settings)));
}

int Serve(const Server::ServerOptions& options) {
  // The stop signals are caught from here on: one that arrives while the
  // hosts start is handled once the server runs, so the hosts are stopped
  // in order then.
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  // The hosts' configuration and runtime folder, removed on exit. Named
  // after the server's pid, so that the folders of servers that were
  // killed can be told apart and removed by the next one.
  const Client::RunFolder temp("render_server-", Client::RunFolder::Owner::Pid);
  temp.ServeAsRuntimeDirectory();

  // The address is taken before the hosts start, so that a bad or busy
  // one is reported at once; connections wait until the loop runs.
  Server::ServerMetrics metrics;
  // Serves the documents that requests send as content; it outlives the
  // handler that publishes them.
  Client::LocalFileServer documents;
  // The pools' proxies: the default one, then one per request proxy.
  std::vector<std::unique_ptr<Client::PolicyProxy>> proxies;
  proxies.push_back(StartProxy(options.network, options.quiet, documents.Port(), metrics));
  for (const Client::UpstreamProxy& upstream : options.requestProxies) {
    Client::PolicyProxy::Settings settings = options.network;
    settings.upstream = upstream;
    proxies.push_back(StartProxy(std::move(settings), options.quiet, documents.Port(), metrics));
  }
  std::unique_ptr<Server::RenderHandler> handler;
  auto sessionSettings = std::make_shared<Server::HttpSession::Settings>();
  sessionSettings->handler = [&handler](const Server::HttpRequest& request) { return handler->Handle(request); };
  sessionSettings->answered = [&metrics](const Server::HttpAnswer& answer) { metrics.CountAnswer(answer); };
  sessionSettings->quiet = options.quiet;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(options.address), options.port);
  Server::HttpServer server(io, endpoint, sessionSettings, static_cast<std::size_t>(options.maxConnections));

  std::vector<PoolOwner> pools;
  std::vector<Server::RenderHandler::Pool> handlerPools;
  const auto addPools = [&](const std::string& viewport, const Client::PolicyProxy* proxy, const std::string& name) {
    const std::string ini = WriteHostIni(temp.Path(), viewport, proxy ? proxy->Url() : std::string(), pools.size());
    for (Client::Engine engine : options.engines) {
      PoolOwner pool{StartHosts(options, engine, ini),
                     std::unique_ptr<Server::RenderQueue>(new Server::RenderQueue(
                         static_cast<std::size_t>(options.hosts * options.perHost),
                         static_cast<std::size_t>(options.maxQueue)))};
      handlerPools.push_back({engine, viewport, pool.hosts.get(), pool.queue.get(), proxy, name});
      pools.push_back(std::move(pool));
    }
  };
  for (const std::string& viewport : options.viewports) addPools(viewport, proxies.front().get(), std::string());
  for (std::size_t i = 0; i < options.requestProxies.size(); ++i) {
    addPools(options.viewports.front(), proxies[i + 1].get(), options.requestProxies[i].Name());
  }
  handler.reset(new Server::RenderHandler(handlerPools, options.limits, metrics, options.token,
                                            documents));

  // After the grace time the hosts are killed: what they held is answered
  // as a host that died, what waits in line as no host, and the loop ends.
  Server::GraceTimer grace;
  const auto killHosts = [&pools] {
    for (PoolOwner& pool : pools) pool.hosts->Stop(0, [] { return true; });
  };
  // While stopping, a second signal is waited for until the last
  // connection has gone; then nothing is left for the loop and run() ends.
  boost::asio::steady_timer drain(io);
  std::function<void()> awaitDrain = [&] {
    drain.expires_after(std::chrono::milliseconds(kDrainPollMs));
    drain.async_wait([&](const boost::system::error_code& error) {
      if (error) return;
      if (server.Connections() == 0) {
        signals.cancel();
      } else {
        awaitDrain();
      }
    });
  };
  std::function<void(const boost::system::error_code&, int)> onSignal;
  onSignal = [&](const boost::system::error_code& error, int) {
    if (error) return;
    if (!server.Stopped()) {
      std::fprintf(stderr, "render_server: stopping\n");
      server.Stop();
      grace.Start(options.graceSeconds, killHosts);
      signals.async_wait(onSignal);
      awaitDrain();
    } else {
      std::fprintf(stderr, "render_server: stopping now\n");
      grace.Cut();
    }
  };
  signals.async_wait(onSignal);
  server.Start();
  const auto bound = server.LocalEndpoint();
  std::fprintf(stderr, "render_server: listening on %s:%u\n", bound.address().to_string().c_str(),
               static_cast<unsigned>(bound.port()));
  io.run();  // until stopped and the last connection has gone

  for (PoolOwner& pool : pools) {
    pool.hosts->Stop(kStopTimeoutMs);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Server::ServerOptions options;
  try {
    options = Server::ServerOptions::Parse(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "render_server: %s\n", error.what());
    return 2;
  }
  if (options.help) {
    std::fputs(Server::ServerOptions::Usage().c_str(), stdout);
    return 0;
  }
  try {
    return Serve(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "render_server: %s\n", error.what());
    return 2;
  }
}
