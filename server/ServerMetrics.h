// Kuvo::Server::ServerMetrics: the server's counters, shown at /metrics in
// the Prometheus text format.
//
//   render_server_requests_total{outcome}      answers by outcome
//   render_server_render_duration_seconds      render requests, from
//                                              arrival to answer
//   render_server_queue_depth{engine,viewport} requests waiting for a slot
//                                              (the pools of request proxies
//                                              with a proxy label too)
//   render_server_renders_in_flight{...}       requests holding a slot
//   render_server_hosts_alive{...}             running hosts
//   render_server_host_restarts_total{...}     hosts started again
//   render_server_blocked_connections_total    connections of pages the
//                                              network policy refused
//
// Thread safety: every member may be called from several threads at once.
#ifndef KUVO_SERVER_SERVERMETRICS_H
#define KUVO_SERVER_SERVERMETRICS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HttpAnswer.h"

namespace Kuvo {
namespace Server {

class ServerMetrics {
 public:
  // What one pool of hosts is doing now.
  struct PoolState {
    std::string engine;
    std::string viewport;
    std::string proxy;  // a request proxy's name, or empty
    std::size_t waiting = 0;
    std::size_t inFlight = 0;
    std::size_t alive = 0;
    std::size_t restarts = 0;
  };

  // The answer's own outcome, or one that follows from its status.
  static std::string OutcomeOf(const HttpAnswer& answer);

  void CountAnswer(const HttpAnswer& answer);
  void ObserveRender(double seconds);
  void CountBlockedConnection();
  std::string Text(const std::vector<PoolState>& pools) const;

 private:
  static constexpr std::array<double, 12> kBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> outcomes_;
  std::array<std::uint64_t, kBuckets.size()> bucketCounts_{};  // not cumulative
  std::uint64_t renders_ = 0;
  std::uint64_t blockedConnections_ = 0;
  double renderSeconds_ = 0;
};

}  // namespace Server
}  // namespace Kuvo

#endif
