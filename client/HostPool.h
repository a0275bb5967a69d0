// Kuvo::Client::HostPool: a fixed number of hosts of one engine, each
// started from the same program and arguments, with requests spread over
// them.
//
// Submit picks the ready host with the fewest requests in flight and sends
// the request there; a host found ended (idle time-out, its memory limit,
// a crash) is started again in its slot before it is chosen. A slot whose
// host cannot be started again is left out from then on, unless the pool
// keeps its hosts started (Settings::keepStartedMs). The processes of
// replaced hosts are shared with the waiters that still hold them, so a
// waiter can read how its host ended.
//
// Thread safety: every member may be called from several threads at once.
// Choosing happens under one mutex; a host is started again and a request
// sent outside it, so that AnyReady and the other hosts' requests do not
// wait for a host to become ready. A Submit that finds every usable slot
// starting waits for one of them.
#ifndef KUVO_CLIENT_HOSTPOOL_H
#define KUVO_CLIENT_HOSTPOOL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientError.h"
#include "HostConnection.h"
#include "HostProcess.h"
#include "PendingRequest.h"
#include "RequestOptions.h"

namespace Kuvo {
namespace Client {

// No host of the pool can take a request.
class NoHostError : public ClientError {
 public:
  explicit NoHostError(const std::string& what) : ClientError(what) {}
};

class HostPool {
 public:
  struct Settings {
    std::string hostPath;
    std::vector<std::string> hostArgs;
    Engine engine = Engine::WebKit;
    std::size_t memoryLimitBytes = 0;  // per host; 0: none
    int outputFd = -1;  // the hosts' standard output and error; -1: ours, standard error
    int readyTimeoutMs = 30000;
    // Told why a host could not be started again (may be empty).
    std::function<void(const std::string&)> onReplaceFailed;
    // Above 0, a thread of the pool looks at this interval for hosts that
    // ended (hosts end themselves when idle for long) and starts them again
    // without waiting for a request, and a slot whose host could not be
    // started is tried again after kRetryMs instead of being left out.
    int keepStartedMs = 0;
  };

  static constexpr int kRetryMs = 2000;

  // One request in flight: its answer, the slot it went to and the host
  // process serving it (kept alive for the waiter).
  struct Submitted {
    std::unique_ptr<PendingRequest> request;
    std::size_t host = 0;
    std::shared_ptr<HostProcess> process;
  };

  // Starts `count` hosts and waits for each to become ready. Throws
  // ClientError when one cannot be started (the ones started are stopped).
  HostPool(Settings settings, std::size_t count);
  // Stops every host (see Stop).
  ~HostPool();

  HostPool(const HostPool&) = delete;
  HostPool& operator=(const HostPool&) = delete;

  // Sends one request to the least-loaded ready host. Throws NoHostError
  // when no host can take it, and what HostConnection::Submit throws.
  Submitted Submit(const std::string& url, const RequestOptions& options);

  // The request sent to slot `host` is answered (or given up).
  void Release(std::size_t host);

  // Whether at least one host runs and shows its ready marker.
  bool AnyReady();

  // Hosts running now, and hosts started again since the pool began.
  std::size_t Alive();
  std::size_t Restarts();

  // Asks every running host to stop once it has served what it holds.
  void RequestStop();

  // Sends `signal` to every host process.
  void Kill(int signal);

  // Asks every host to stop, waits up to `timeoutMs` for each in turn
  // (`killNow`, asked while waiting, may say to kill it at once) and lets
  // the slots go. Later Submits throw NoHostError.
  void Stop(int timeoutMs, const std::function<bool()>& killNow = nullptr);

  std::size_t Size() const { return slots_.size(); }
  Engine GetEngine() const { return settings_.engine; }

 private:
  struct Slot {
    std::shared_ptr<HostProcess> process;
    std::shared_ptr<HostConnection> connection;  // refers to *process
    int inFlight = 0;
    bool usable = true;
    bool starting = false;  // being started again, outside the mutex
    std::chrono::steady_clock::time_point retryAt;  // after a failed start
  };

  // A started host and its connection; throws ClientError.
  void Start(std::shared_ptr<HostProcess>& process, std::shared_ptr<HostConnection>& connection) const;
  // Starts the host of slot `index` again when it has ended; called and
  // returns with `lock` held, unlocking it meanwhile.
  void ReplaceIfEnded(std::size_t index, std::unique_lock<std::mutex>& lock);
  // The keeper thread's loop.
  void KeepStarted();

  Settings settings_;
  std::mutex mutex_;
  std::condition_variable started_;  // a slot finished starting
  std::condition_variable stopping_;  // wakes the keeper
  std::vector<Slot> slots_;
  std::size_t restarts_ = 0;
  bool stopped_ = false;
  std::thread keeper_;
};

}  // namespace Client
}  // namespace Kuvo

#endif
