// One run of render_client: starts the hosts, spreads the pages over them
// with at most `jobs` requests in flight, replaces a host that ends while
// work remains, writes every answer through the OutputWriter, and stops
// every host it started before it returns.
//
// Runs on one thread; each request in flight is waited for on a thread of
// its own, which hands the answer back through a queue.
#ifndef KUVO_CLIENT_TOOL_BATCH_H
#define KUVO_CLIENT_TOOL_BATCH_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HostConnection.h"
#include "HostProcess.h"
#include "PageResult.h"
#include "ToolOptions.h"

namespace Kuvo {
namespace Client {

class LocalFileServer;
class OutputWriter;

class Batch {
 public:
  explicit Batch(const ToolOptions& options);
  ~Batch();

  // Renders every page; returns the exit code (0 all answered as pages, 1
  // otherwise). Throws std::runtime_error for start-up failures (output
  // folder, first hosts), which the caller reports with exit code 2.
  int Run();

 private:
  struct Host {
    std::unique_ptr<HostProcess> process;
    std::unique_ptr<HostConnection> connection;
    int inFlight = 0;
    bool usable = true;
  };

  struct Done {
    std::size_t page;
    std::size_t host;
    std::string kind;
    std::optional<PageResult> result;
    long long milliseconds;
  };

  void PrepareUrls();
  void StartHost(Host& host);
  bool ReplaceIfEnded(Host& host);
  Host* ChooseHost();
  bool Submit(std::size_t page);  // true when the page is in flight
  void WriteOutput(Done& done);
  void Finish(const Done& done);
  void StopHosts();
  void ShowProgress(bool last);

  ToolOptions options_;
  std::string hostIni_;
  std::string iniFolder_;
  std::unique_ptr<LocalFileServer> files_;
  std::unique_ptr<OutputWriter> writer_;
  std::vector<std::string> fetchUrls_;
  std::vector<Host> hosts_;
  std::vector<std::unique_ptr<HostProcess>> endedHosts_;  // kept until every waiter is done

  std::mutex doneMutex_;
  std::condition_variable doneReady_;
  std::deque<Done> done_;

  std::chrono::steady_clock::time_point start_;
  std::size_t finished_ = 0;
  std::size_t pages_ = 0;
  std::size_t failures_ = 0;
};

}  // namespace Client
}  // namespace Kuvo

#endif
