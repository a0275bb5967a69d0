#include "Batch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "ClientError.h"
#include "HostIni.h"
#include "HostLog.h"
#include "LocalFileServer.h"
#include "NetworkFlags.h"
#include "PolicyProxy.h"
#include "OutputWriter.h"
#include "PendingRequest.h"
#include "RunFolder.h"
#include "StopSignals.h"
#include "UrlArgument.h"

namespace Kuvo {
namespace Client {

namespace {

constexpr int kReadyTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 30000;
// How often the run looks for Ctrl-C while it waits.
constexpr int kSignalPollMs = 100;
constexpr std::size_t kNamedImages = 10;

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Why an answer that is not a page failed, in a few words.
std::string ReasonOf(const PageResult& result) {
  switch (result.kind) {
    case PageResult::Kind::Page:
      return std::string();
    case PageResult::Kind::Error:
      if (!result.reason.empty()) return result.reason;
      if (result.status >= 100 && result.status < 600) return "HTTP status " + std::to_string(result.status);
      if (result.status < 0) return "the site could not be loaded (code " + std::to_string(result.status) + ")";
      return "the page could not be loaded";
    case PageResult::Kind::Timeout:
      return result.reason;
    case PageResult::Kind::Dead:
      return "the host gave the page up (dead answer)";
    case PageResult::Kind::Failed:
      return "the host could not write its answer";
  }
  return std::string();
}

std::string EndOf(const HostProcess::ExitStatus& status) {
  return status.Signaled() ? "host exited with signal " + std::to_string(status.signal)
                           : "host exited with code " + std::to_string(status.code);
}

}  // namespace

Batch::Batch(const ToolOptions& options)
    : options_(options), unpackGate_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))) {}

Batch::~Batch() {
  StopHosts();
}

// Local files become URLs of the loopback file server; the rest are loaded
// as UrlArgument reads them.
void Batch::PrepareUrls() {
  for (const std::string& url : options_.urls) {
    const UrlArgument argument = UrlArgument::Parse(url);
    if (argument.kind() != UrlArgument::Kind::LocalFile) {
      fetchUrls_.push_back(argument.target());
      continue;
    }
    if (!files_) {
      files_.reset(new LocalFileServer());
    }
    fetchUrls_.push_back(files_->Publish(argument.target()));
  }
}

// The hosts log warnings and errors only (with -v INFO, with -vv DEBUG),
// into the output folder's hosts.log, so that the terminal shows only the
// tool's own lines.
void Batch::WriteHostIni() {
  HostIni ini;
  ini.logLevel = options_.verbose >= 2 ? "DEBUG" : options_.verbose == 1 ? "INFO" : "WARN";
  ini.logFile = hostLog_->AbsolutePath();
  ini.viewport = std::to_string(options_.viewportWidth) + "x" + std::to_string(options_.viewportHeight);
  if (proxy_) ini.proxy = proxy_->Url();
  ini.Write(hostIni_);
}

// The proxy the hosts connect through when the network flags need one; the
// loopback file server stays reachable through it.
void Batch::StartProxy() {
  PolicyProxy::Settings settings = options_.network;
  if (!NetworkFlags::NeedsProxy(settings)) return;
  if (files_) {
    settings.policy.AllowEndpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(files_->Port()));
  }
  proxy_.reset(new PolicyProxy(std::move(settings)));
}

Batch::Done Batch::Failure(std::size_t page, std::size_t host) {
  Done done;
  done.page = page;
  done.host = host;
  done.kind = "failed";
  return done;
}

// Sends one page; answers false when it is finished already (no host left,
// or the host refused it) and true when it is in flight.
bool Batch::Submit(std::size_t page, int attempt) {
  const auto started = std::chrono::steady_clock::now();
  HostPool::Submitted submitted;
  try {
    submitted = pool_->Submit(fetchUrls_[page], options_.request);
  } catch (const NoHostError& error) {
    Done failed = Failure(page, 0);
    failed.reason = error.what();
    WriteOutput(failed);
    Finish(failed);
    return false;
  } catch (const std::exception& error) {
    // The pool does not say which host refused; the first one stands in.
    Done failed = Failure(page, 0);
    failed.milliseconds = MillisecondsSince(started);
    failed.reason = error.what();
    WriteOutput(failed);
    Finish(failed);
    return false;
  }
  const std::size_t hostIndex = submitted.host;
  // The waiter keeps its host's process, also when the host is replaced.
  std::thread([this, page, hostIndex, started, attempt, process = std::move(submitted.process),
               request = std::move(submitted.request)]() mutable {
    Done done = Failure(page, hostIndex);
    done.attempt = attempt;
    std::optional<WorkGate::Pass> unpacking;  // held from unpacking to the written files
    Wait(done, *request, *process, options_.timeoutSeconds * 1000, unpacking);
    request.reset();  // its segment goes before the batch hears of it
    done.milliseconds = MillisecondsSince(started);
    done.retry = done.hostDied && attempt < options_.retries && StopSignals::Count() == 0;
    if (!done.retry) {
      WriteOutput(done);  // here, so that pages are encoded in parallel
    }
    unpacking.reset();
    std::lock_guard<std::mutex> lock(doneMutex_);
    done_.push_back(std::move(done));
    doneReady_.notify_one();
  }).detach();
  return true;
}

// Waiter thread: the answer, or what happened instead.
void Batch::Wait(Done& done, PendingRequest& request, HostProcess& process, int timeoutMs,
                 std::optional<WorkGate::Pass>& unpacking) {
  try {
    PageResult result = request.Wait(timeoutMs, [this, &unpacking] { unpacking.emplace(unpackGate_); });
    done.kind = KindName(result.kind);
    done.reason = ReasonOf(result);
    if (result.kind == PageResult::Kind::Error && result.reason.empty() && proxy_ &&
        (proxy_->BlocksUrl(result.url, true) || proxy_->BlocksUrl(fetchUrls_[done.page], true))) {
      done.reason = "blocked by network policy";
    }
    done.hostDied = result.kind == PageResult::Kind::Dead;
    done.result = std::move(result);
  } catch (const ResultTimeOutError&) {
    done.kind = "timeout";
    done.reason = "timed out after " + std::to_string(options_.timeoutSeconds) + " s";
  } catch (const HostExitedError& error) {
    const std::optional<HostProcess::ExitStatus> end = process.WaitForExit(1000);
    done.reason = end ? EndOf(*end) : error.what();
    done.hostDied = true;
  } catch (const std::exception& error) {
    done.reason = error.what();  // the answer could not be read
  }
}

// Thread-safe: the writer serialises what must be serialised.
void Batch::WriteOutput(Done& done) {
  PageRecord record;
  try {
    writer_->Write(options_.urls[done.page], done.result ? &*done.result : nullptr, done.kind, done.milliseconds,
                   done.reason, &record);
    done.imageFile = record.image.name.value_or(std::string());
  } catch (const std::exception& error) {
    // A full disk loses this page's files, not the run.
    done.kind = "failed";
    done.reason = std::string("write failed: ") + error.what();
  }
  done.result.reset();
}

void Batch::Finish(const Done& done) {
  ++finished_;
  if (done.kind == "page") {
    ++pages_;
    if (!done.imageFile.empty() && imageFiles_.size() < kNamedImages) {
      imageFiles_.push_back(done.imageFile);
    }
  } else {
    ++failures_;
    Say("render_client: " + options_.urls[done.page] + ": " + done.kind + ": " + done.reason);
  }
  ShowProgress(false);
}

// Waits for the next answer, looking for Ctrl-C meanwhile; false when
// none came within the poll interval.
bool Batch::TakeDone(Done& done) {
  std::unique_lock<std::mutex> lock(doneMutex_);
  if (!doneReady_.wait_for(lock, std::chrono::milliseconds(kSignalPollMs), [this] { return !done_.empty(); })) {
    return false;
  }
  done = std::move(done_.front());
  done_.pop_front();
  return true;
}

// The first signal asks every host to stop; the next one kills them.
void Batch::OnStopSignals() {
  const int count = StopSignals::Count();
  if (count == signalsSeen_) {
    return;
  }
  if (signalsSeen_ == 0) {
    Say("render_client: stopping: no more pages are started; Ctrl-C again ends the hosts at once");
    if (hostLog_) hostLog_->MarkStopping();
    if (pool_) pool_->RequestStop();
  }
  if (count >= 2 && pool_) {
    pool_->Kill(SIGKILL);
  }
  signalsSeen_ = count;
}

int Batch::Run() {
  StopSignals signals;
  start_ = std::chrono::steady_clock::now();
  writer_.reset(new OutputWriter(OutputWriter::Settings{
      options_.outFolder, options_.keepBitmap, options_.request.coordinate.value_or(false), options_.imageFormat,
      options_.quality, options_.outputFile, options_.resultsFile}));
  hostLog_.reset(new HostLog(options_.outFolder));
  PrepareUrls();

  // The run's own files (the hosts' configuration, Qt's runtime folder) go
  // into a private folder under $TMPDIR, removed with the batch.
  runFolder_.reset(new RunFolder("render_client-", RunFolder::Owner::None));
  runFolder_->ServeAsRuntimeDirectory();
  hostIni_ = runFolder_->Path() + "/host.ini";
  StartProxy();
  WriteHostIni();

  HostPool::Settings hosts;
  hosts.hostPath = options_.hostPath;
  hosts.hostArgs = {"-c", hostIni_};
  hosts.engine = options_.engine;
  hosts.memoryLimitBytes =
      HostProcess::kHostsCanBeLimited ? static_cast<std::size_t>(options_.hostMemoryMb) << 20 : 0;
  hosts.readyTimeoutMs = kReadyTimeoutMs;
  hosts.outputFd = hostLog_->Descriptor();
  hosts.onReplaceFailed = [this](const std::string& why) { Say("render_client: cannot replace a host: " + why); };
  pool_.reset(new HostPool(std::move(hosts), std::min<std::size_t>(options_.hosts, options_.urls.size())));

  std::size_t next = 0;
  std::size_t inFlight = 0;
  std::deque<std::pair<std::size_t, int>> retries;  // page, attempt
  while (inFlight > 0 || (StopSignals::Count() == 0 && (next < options_.urls.size() || !retries.empty()))) {
    OnStopSignals();
    while (StopSignals::Count() == 0 && inFlight < static_cast<std::size_t>(options_.jobs) &&
           (!retries.empty() || next < options_.urls.size())) {
      const bool again = !retries.empty();
      const std::size_t page = again ? retries.front().first : next++;
      const int attempt = again ? retries.front().second : 0;
      if (again) retries.pop_front();
      if (Submit(page, attempt)) {
        ++inFlight;
      }
    }
    Done done;
    if (inFlight == 0 || !TakeDone(done)) {
      continue;
    }
    --inFlight;
    pool_->Release(done.host);
    if (done.retry) {
      Say("render_client: " + options_.urls[done.page] + ": " + done.reason + "; trying again");
      retries.emplace_back(done.page, done.attempt + 1);
      continue;
    }
    Finish(done);
  }
  ShowProgress(true);
  StopHosts();
  PrintSummary();
  if (StopSignals::Count() > 0) {
    return 128 + StopSignals::First();
  }
  return failures_ == 0 ? 0 : 1;
}

void Batch::PrintSummary() {
  if (options_.quiet) {
    return;
  }
  const std::size_t notStarted = options_.urls.size() - finished_;
  std::fprintf(stderr, "%zu pages: %zu answered, %zu failed%s in %.1f s; output in %s\n", options_.urls.size(),
               pages_, failures_, notStarted ? (", " + std::to_string(notStarted) + " not done,").c_str() : ",",
               MillisecondsSince(start_) / 1000.0, options_.outFolder.c_str());
  for (const std::string& file : imageFiles_) {
    const std::filesystem::path path(file);
    std::fprintf(stderr, "  %s\n", (path.is_absolute() ? path : std::filesystem::path(options_.outFolder) / path).c_str());
  }
  if (pages_ > imageFiles_.size() && !imageFiles_.empty()) {
    std::fprintf(stderr, "  ... and %zu more\n", pages_ - imageFiles_.size());
  }
  if (hostLog_ && hostLog_->Warned()) {
    std::fprintf(stderr, "host log: %s\n", hostLog_->Path().c_str());
  }
}

// An empty request ends a host's serving; then it ends itself. Hosts that
// do not end in time, or that a second Ctrl-C is for, are killed.
void Batch::StopHosts() {
  if (pool_) {
    if (hostLog_) hostLog_->MarkStopping();
    pool_->Stop(kStopTimeoutMs, [] { return StopSignals::Count() >= 2; });
    pool_.reset();
  }
}

// A message on its own line: the progress line is cleared first and drawn
// again after it.
void Batch::Say(const std::string& line) {
  if (progressShown_) {
    std::fputs("\r\033[K", stderr);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  progressShown_ = false;
  ShowProgress(false);
}

void Batch::ShowProgress(bool last) {
  if (options_.quiet || !::isatty(STDERR_FILENO) || finished_ == 0) {
    return;
  }
  const double seconds = std::max(0.001, MillisecondsSince(start_) / 1000.0);
  std::fprintf(stderr, "\r\033[K%zu/%zu done, %zu failed, %.1f pages/s%s", finished_, options_.urls.size(), failures_,
               finished_ / seconds, last ? "\n" : "");
  std::fflush(stderr);
  progressShown_ = !last;
}

}  // namespace Client
}  // namespace Kuvo
