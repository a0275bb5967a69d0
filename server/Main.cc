// render_server: the render hosts as an HTTP service.
//
// Starts the host pools, listens, and serves until SIGTERM or SIGINT: then
// it stops accepting, finishes the requests in flight, stops the hosts in
// order and exits 0. Exit code 2 for usage and start-up errors.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "HostPool.h"
#include "HttpServer.h"
#include "RenderHandler.h"
#include "ServerOptions.h"

namespace {

using namespace Kuvo;

constexpr int kReadyTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 30000;

// The hosts' configuration and runtime folder, removed on exit.
class TempFolder {
 public:
  TempFolder() {
    std::error_code error;
    const std::string temp = std::filesystem::temp_directory_path(error).string();
    std::string pattern = (error ? std::string("/tmp") : temp) + "/render_server-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

int Serve(const Server::ServerOptions& options) {
  // The stop signals are caught from here on: one that arrives while the
  // hosts start is handled once the server runs, so the hosts are stopped
  // in order then.
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  TempFolder temp;
  const std::string ini = temp.Path() + "/host.ini";
  {
    std::ofstream out(ini);
    for (const char* section : {"Kuvo.browser.webkit.Server", "Kuvo.browser.trident.Server"}) {
      out << "[" << section << "]\nlogLevel=WARN\n";
    }
  }
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    ::setenv("XDG_RUNTIME_DIR", temp.Path().c_str(), 1);
  }

  // The address is taken before the hosts start, so that a bad or busy
  // one is reported at once; connections wait until the loop runs.
  std::unique_ptr<Server::RenderHandler> handler;
  auto sessionSettings = std::make_shared<Server::HttpSession::Settings>();
  sessionSettings->handler = [&handler](const Server::HttpRequest& request) { return handler->Handle(request); };
  sessionSettings->quiet = options.quiet;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(options.address), options.port);
  Server::HttpServer server(io, endpoint, sessionSettings);

  std::map<Client::Engine, std::unique_ptr<Client::HostPool>> pools;
  std::map<Client::Engine, Client::HostPool*> poolPointers;
  for (Client::Engine engine : options.engines) {
    Client::HostPool::Settings settings;
    settings.engine = engine;
    if (engine == Client::Engine::WebKit) {
      settings.hostPath = options.webkitHost.empty() ? KUVO_DEFAULT_WEBKIT_HOST : options.webkitHost;
    } else {
      settings.hostPath = options.mshtmlHost.empty() ? KUVO_DEFAULT_MSHTML_HOST : options.mshtmlHost;
    }
    settings.hostArgs = {"-c", ini};
    settings.memoryLimitBytes =
        Client::HostProcess::kHostsCanBeLimited ? static_cast<std::size_t>(options.hostMemoryMb) << 20 : 0;
    settings.readyTimeoutMs = kReadyTimeoutMs;
    settings.onReplaceFailed = [](const std::string& why) {
      std::fprintf(stderr, "render_server: cannot replace a host: %s\n", why.c_str());
    };
    pools[engine].reset(new Client::HostPool(std::move(settings), static_cast<std::size_t>(options.hosts)));
    poolPointers[engine] = pools[engine].get();
  }

  const int maxRenders =
      options.maxRenders > 0 ? options.maxRenders : 8 * options.hosts * static_cast<int>(options.engines.size());
  handler.reset(new Server::RenderHandler(poolPointers, options.limits, maxRenders));
  signals.async_wait([&server](const boost::system::error_code& error, int) {
    if (!error) {
      std::fprintf(stderr, "render_server: stopping\n");
      server.Stop();
    }
  });
  server.Start();
  const auto bound = server.LocalEndpoint();
  std::fprintf(stderr, "render_server: listening on %s:%u\n", bound.address().to_string().c_str(),
               static_cast<unsigned>(bound.port()));
  io.run();  // until Stop and the last answer is written

  for (auto& pool : pools) {
    pool.second->Stop(kStopTimeoutMs);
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
