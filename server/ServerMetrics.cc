/*
 * Keeps request outcomes, render durations and blocked connections behind one mutex, and writes
 * them, with the pool figures the caller passes in, as Prometheus text. The three counting methods
 * each take the lock and bump a counter. Text takes the same lock for its whole pass, so one
 * scrape never mixes figures from before and after a count. Histogram buckets are kept as separate
 * counts and summed only while printing.
 */
#include "ServerMetrics.h"

#include <sstream>

namespace Kuvo {
namespace Server {

namespace {

// Label values are quoted; backslash, quote and line feed escaped.
std::string Label(const std::string& value) {
  // Example: the value a"b comes out as "a\"b". A line feed becomes the two characters \n, because
  // a raw one would split the sample line.
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return "\"" + out + "\"";
}

void Header(std::ostringstream& text, const char* name, const char* type, const char* help) {
  text << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

}  // namespace

// An outcome set on the answer always wins. Otherwise the status decides: 200 and 302 give "ok",
// 500 gives "error", and 503 gives "busy".
std::string ServerMetrics::OutcomeOf(const HttpAnswer& answer) {
  if (!answer.outcome.empty()) return answer.outcome;
  switch (answer.status) {
    case 400:
    case 405:
    case 413:
    case 431:
      return "bad_request";
    case 401:
      return "unauthorized";
    case 404:
      return "not_found";
    case 503:
      return "busy";
    case 504:
      return "timeout";
    default:
      return answer.status < 400 ? "ok" : "error";
  }
}

void ServerMetrics::CountAnswer(const HttpAnswer& answer) {
  // The outcome is worked out before locking, which keeps the string work out of the critical
  // section.
  const std::string outcome = OutcomeOf(answer);
  std::lock_guard<std::mutex> lock(mutex_);
  ++outcomes_[outcome];
}

void ServerMetrics::ObserveRender(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++renders_;
  renderSeconds_ += seconds;
  // Only the first bucket whose bound is at least `seconds` is counted: 0.3 goes into the 0.5
  // bucket alone. A render over 300 s fits no bucket, but it still counts in renders_ and the sum.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++bucketCounts_[i];
      break;
    }
  }
}

void ServerMetrics::CountBlockedConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++blockedConnections_;
}

std::string ServerMetrics::Text(const std::vector<PoolState>& pools) const {
  std::ostringstream text;
  // With the default precision of 6, large duration sums would be rounded; 12 digits keeps them
  // close.
  text.precision(12);
  std::lock_guard<std::mutex> lock(mutex_);
  Header(text, "render_server_requests_total", "counter", "Requests answered, by outcome.");
  for (const auto& outcome : outcomes_) {
    text << "render_server_requests_total{outcome=" << Label(outcome.first) << "} " << outcome.second << "\n";
  }
  Header(text, "render_server_render_duration_seconds", "histogram",
         "Time from a render request's arrival to its answer.");
  std::uint64_t cumulative = 0;
  // Turns the separate counts into the cumulative `le` series the format expects: counts 2 and 3
  // in the first two buckets print as 2 and 5.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += bucketCounts_[i];
    text << "render_server_render_duration_seconds_bucket{le=\"" << kBuckets[i] << "\"} " << cumulative << "\n";
  }
  // renders_ counts every observation, including those above the last bound, so +Inf and _count
  // always agree.
  text << "render_server_render_duration_seconds_bucket{le=\"+Inf\"} " << renders_ << "\n"
       << "render_server_render_duration_seconds_sum " << renderSeconds_ << "\n"
       << "render_server_render_duration_seconds_count " << renders_ << "\n";
  Header(text, "render_server_blocked_connections_total", "counter",
         "Connections of pages refused by the network policy.");
  text << "render_server_blocked_connections_total " << blockedConnections_ << "\n";

  // Each metric names the PoolState field it reads through a member pointer, so each header is
  // written once, followed by one sample per pool.
  struct Gauge {
    const char* name;
    const char* type;
    const char* help;
    std::size_t PoolState::*value;
  };
  static const Gauge kGauges[] = {
      {"render_server_queue_depth", "gauge", "Render requests waiting for a slot.", &PoolState::waiting},
      {"render_server_renders_in_flight", "gauge", "Render requests holding a slot.", &PoolState::inFlight},
      {"render_server_hosts_alive", "gauge", "Host processes running.", &PoolState::alive},
      {"render_server_host_restarts_total", "counter", "Hosts started again after they ended.",
       &PoolState::restarts},
  };
  for (const Gauge& gauge : kGauges) {
    Header(text, gauge.name, gauge.type, gauge.help);
    for (const PoolState& pool : pools) {
      // The proxy label is added only for pools that have a proxy name; other pools carry just
      // engine and viewport.
      text << gauge.name << "{engine=" << Label(pool.engine) << ",viewport=" << Label(pool.viewport)
           << (pool.proxy.empty() ? std::string() : ",proxy=" + Label(pool.proxy)) << "} " << pool.*gauge.value
           << "\n";
    }
  }
  return text.str();
}

}  // namespace Server
}  // namespace Kuvo
