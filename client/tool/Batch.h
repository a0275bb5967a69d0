// One run of render_client: starts the hosts, spreads the pages over them
// with at most `jobs` requests in flight, replaces a host that ends while
// work remains (trying a page lost with its host again, up to `retries`
// times), writes every answer through the OutputWriter, says on standard
// error why each failed page failed, and stops every host it started
// before it returns. The hosts write their log lines into the output
// folder's hosts.log (HostLog); the summary points there when one warned.
//
// Ctrl-C or SIGTERM stops the run in order: no page is started any more,
// the hosts are asked to stop, the pages in flight come back, the summary
// is printed and Run answers 130 or 143. A second one kills the hosts.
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
#include "HostPool.h"
#include "PolicyProxy.h"
#include "HostProcess.h"
#include "PageResult.h"
#include "ToolOptions.h"
#include "WorkGate.h"

namespace Kuvo {
namespace Client {

class HostLog;
class LocalFileServer;
class OutputWriter;
class PendingRequest;
class RunFolder;

class Batch {
 public:
  explicit Batch(const ToolOptions& options);
  ~Batch();

  // Renders every page; returns the exit code (0 all answered as pages, 1
  // otherwise). Throws std::runtime_error for start-up failures (output
  // folder, first hosts), which the caller reports with exit code 2.
  int Run();

 private:
  struct Done {
    std::size_t page = 0;
    std::size_t host = 0;
    std::string kind;
    std::optional<PageResult> result;
    long long milliseconds = 0;
    std::string reason;      // why a page that is not one failed
    int attempt = 0;         // 0 for the first try
    bool hostDied = false;   // lost with its host: may be tried again
    bool retry = false;      // to be tried again; nothing written yet
    std::string imageFile;   // as written, for the summary
  };

  // A page that failed (kind "failed"), to be filled in.
  static Done Failure(std::size_t page, std::size_t host);
  void PrepareUrls();
  void WriteHostIni();
  void StartProxy();
  bool Submit(std::size_t page, int attempt);  // true when the page is in flight
  void Wait(Done& done, PendingRequest& request, HostProcess& process, int timeoutMs,
            std::optional<WorkGate::Pass>& unpacking);
  void WriteOutput(Done& done);
  void Finish(const Done& done);
  bool TakeDone(Done& done);
  void OnStopSignals();
  void StopHosts();
  void PrintSummary();
  void ShowProgress(bool last);
  void Say(const std::string& line);

  ToolOptions options_;
  std::string hostIni_;
  std::unique_ptr<RunFolder> runFolder_;  // outlives the hosts, which use it
  std::unique_ptr<LocalFileServer> files_;
  std::unique_ptr<PolicyProxy> proxy_;  // after files_: it lets the hosts reach them
  std::unique_ptr<OutputWriter> writer_;
  std::unique_ptr<HostLog> hostLog_;  // outlives pool_, whose hosts write it
  std::vector<std::string> fetchUrls_;
  std::unique_ptr<HostPool> pool_;

  std::mutex doneMutex_;
  std::condition_variable doneReady_;
  std::deque<Done> done_;

  std::chrono::steady_clock::time_point start_;
  std::size_t finished_ = 0;
  std::size_t pages_ = 0;
  std::size_t failures_ = 0;
  // As many answers are unpacked and encoded at once as there are cores;
  // the others wait packed, in their result segments.
  WorkGate unpackGate_;
  std::vector<std::string> imageFiles_;  // the first ten written
  int signalsSeen_ = 0;                  // Ctrl-C and SIGTERM handled so far
  bool progressShown_ = false;           // a progress line is on the terminal
};

}  // namespace Client
}  // namespace Kuvo

#endif
