// Round trips of requests through the kernel, across processes: the client
// library here, render_host_test (no browser, 50 ms poll tick) as the host.
// The baseline is the poll interval itself:
//   latency:    200 requests one after another, each sent after a random
//               pause of up to one poll interval (so that requests arrive at
//               random moments of the host's tick, as independent clients'
//               do; a client that sends as soon as its last answer arrives
//               is locked to the tick and always waits a whole one); median
//               and 95th percentile against half a poll interval plus 5 ms;
//   throughput: 200 requests in flight at once, against one request per
//               poll tick.
// Run: build/bench/roundtrip_bench [requests]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HostConnection.h"
#include "HostProcess.h"
#include "PageResult.h"
#include "PendingRequest.h"
#include "RequestOptions.h"

namespace {

using Kuvo::Client::Engine;
using Kuvo::Client::HostConnection;
using Kuvo::Client::HostProcess;
using Kuvo::Client::PageResult;
using Kuvo::Client::PendingRequest;
using Kuvo::Client::RequestOptions;
typedef std::chrono::steady_clock Clock;

constexpr double kPollMs = 50.0;

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5)];
}

RequestOptions Options() {
  RequestOptions options;
  options.delay = 0;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  HostProcess host(KUVO_TEST_HOST_PATH, {});
  HostConnection connection(host, Engine::WebKit, 10000);
  int failures = 0;

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause(0, static_cast<int>(kPollMs) - 1);
  std::vector<double> trips;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    const Clock::time_point start = Clock::now();
    const PageResult result = connection.Submit("http://127.0.0.1:9/" + std::to_string(i), Options())->Wait(10000);
    trips.push_back(Milliseconds(Clock::now() - start));
    failures += result.kind == PageResult::Kind::Page ? 0 : 1;
  }

  const Clock::time_point start = Clock::now();
  std::vector<std::unique_ptr<PendingRequest>> pending;
  for (int i = 0; i < count; ++i) {
    pending.push_back(connection.Submit("http://127.0.0.1:9/burst/" + std::to_string(i), Options()));
  }
  for (auto& request : pending) {
    failures += request->Wait(60000).kind == PageResult::Kind::Page ? 0 : 1;
  }
  const double seconds = Milliseconds(Clock::now() - start) / 1000.0;
  const double perSecond = count / seconds;

  connection.RequestStop();
  host.WaitForExit(10000);

  const double median = Percentile(trips, 0.5);
  const double p95 = Percentile(trips, 0.95);
  std::printf("requests: %d sequential + %d in flight, failures: %d\n", count, count, failures);
  std::printf("round trip: median %.1f ms, 95th percentile %.1f ms\n", median, p95);
  std::printf("throughput: %.1f requests/s\n", perSecond);
  std::printf("\nRatios against the %.0f ms poll interval of this run:\n", kPollMs);
  std::printf("  median round trip / (poll/2 + 5 ms) (goal <= 1): %.2f\n", median / (kPollMs / 2 + 5));
  std::printf("  95th percentile / poll interval: %.2f\n", p95 / kPollMs);
  std::printf("  throughput / one request per poll tick (goal >= 0.95): %.2f\n", perSecond / (1000.0 / kPollMs));
  return failures == 0 ? 0 : 1;
}
