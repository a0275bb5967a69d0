#include "Batch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "ClientError.h"
#include "LocalFileServer.h"
#include "OutputWriter.h"
#include "PendingRequest.h"

namespace Kuvo {
namespace Client {

namespace {

constexpr int kReadyTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 30000;

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Batch::Batch(const ToolOptions& options) : options_(options) {}

Batch::~Batch() {
  StopHosts();
  if (!iniFolder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(iniFolder_, ignored);
  }
}

// Local files become URLs of the loopback file server; the rest go as given.
void Batch::PrepareUrls() {
  for (const std::string& url : options_.urls) {
    const std::string path = LocalFileServer::PathFromFileUrl(url);
    if (path.empty()) {
      fetchUrls_.push_back(url);
      continue;
    }
    if (!files_) {
      files_.reset(new LocalFileServer());
    }
    fetchUrls_.push_back(files_->Publish(path));
  }
}

void Batch::StartHost(Host& host) {
  const std::size_t limit =
      HostProcess::kHostsCanBeLimited ? static_cast<std::size_t>(options_.hostMemoryMb) << 20 : 0;
  host.process.reset(new HostProcess(options_.hostPath, {"-c", hostIni_}, limit));
  host.connection.reset(new HostConnection(*host.process, options_.engine, kReadyTimeoutMs));
  host.inFlight = 0;
  host.usable = true;
}

// A host that ended (idle, its own limits, a crash) is replaced while work
// remains. Answers whether the host can take requests.
bool Batch::ReplaceIfEnded(Host& host) {
  if (!host.usable) {
    return false;
  }
  if (host.process->Running() && HostConnection::IsReady(host.process->Pid())) {
    return true;
  }
  host.connection.reset();
  endedHosts_.push_back(std::move(host.process));
  try {
    StartHost(host);
    return true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "render_client: cannot replace a host: %s\n", error.what());
    host.usable = false;
    return false;
  }
}

Batch::Host* Batch::ChooseHost() {
  Host* best = nullptr;
  for (Host& host : hosts_) {
    if (ReplaceIfEnded(host) && (best == nullptr || host.inFlight < best->inFlight)) {
      best = &host;
    }
  }
  return best;
}

// Sends one page; answers false when it is finished already (no host left,
// or the host refused it) and true when it is in flight.
bool Batch::Submit(std::size_t page) {
  Host* host = ChooseHost();
  if (host == nullptr) {
    Done failed{page, 0, "failed", std::nullopt, 0};
    WriteOutput(failed);
    Finish(failed);
    return false;
  }
  const std::size_t hostIndex = static_cast<std::size_t>(host - hosts_.data());
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<PendingRequest> pending;
  try {
    pending = host->connection->Submit(fetchUrls_[page], options_.request);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "render_client: %s: %s\n", options_.urls[page].c_str(), error.what());
    Done failed{page, hostIndex, "failed", std::nullopt, MillisecondsSince(started)};
    WriteOutput(failed);
    Finish(failed);
    return false;
  }
  ++host->inFlight;
  const int timeoutMs = options_.timeoutSeconds * 1000;
  std::thread([this, page, hostIndex, started, timeoutMs, request = std::move(pending)]() mutable {
    Done done{page, hostIndex, "failed", std::nullopt, 0};
    try {
      PageResult result = request->Wait(timeoutMs);
      done.kind = KindName(result.kind);
      done.result = std::move(result);
    } catch (const ResultTimeOutError&) {
      done.kind = "timeout";
    } catch (const std::exception&) {
      done.kind = "failed";  // the host died, or the answer could not be read
    }
    request.reset();  // its segment goes before the batch hears of it
    done.milliseconds = MillisecondsSince(started);
    WriteOutput(done);  // here, so that pages are encoded in parallel
    std::lock_guard<std::mutex> lock(doneMutex_);
    done_.push_back(std::move(done));
    doneReady_.notify_one();
  }).detach();
  return true;
}

// Thread-safe: the writer serialises what must be serialised.
void Batch::WriteOutput(Done& done) {
  try {
    writer_->Write(options_.urls[done.page], done.result ? &*done.result : nullptr, done.kind, done.milliseconds);
  } catch (const std::exception& error) {
    // A full disk loses this page's files, not the run.
    std::fprintf(stderr, "render_client: cannot write %s: %s\n", options_.urls[done.page].c_str(), error.what());
    done.kind = "failed";
  }
  done.result.reset();
}

void Batch::Finish(const Done& done) {
  ++finished_;
  if (done.kind == "page") {
    ++pages_;
  } else {
    ++failures_;
  }
  ShowProgress(false);
}

void Batch::ShowProgress(bool last) {
  if (options_.quiet || !::isatty(STDERR_FILENO)) {
    return;
  }
  const double seconds = std::max(0.001, MillisecondsSince(start_) / 1000.0);
  std::fprintf(stderr, "\r%zu/%zu done, %zu failed, %.1f pages/s%s", finished_, options_.urls.size(), failures_,
               finished_ / seconds, last ? "\n" : "");
  std::fflush(stderr);
}

int Batch::Run() {
  start_ = std::chrono::steady_clock::now();
  writer_.reset(new OutputWriter(OutputWriter::Settings{options_.outFolder, options_.keepBitmap,
                                                        options_.request.coordinate.value_or(false)}));
  PrepareUrls();

  // The hosts log warnings and errors only, so that the tool's own output
  // stays readable.
  char folder[] = "/tmp/render_client-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder");
  }
  iniFolder_ = folder;
  hostIni_ = iniFolder_ + "/host.ini";
  // Without a runtime folder Qt makes one in /tmp and leaves it there; the
  // hosts get this private one, removed with it.
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    ::setenv("XDG_RUNTIME_DIR", iniFolder_.c_str(), 1);
  }
  std::ofstream(hostIni_) << "[Kuvo.browser.webkit.Server]\nlogLevel=WARN\n"
                          << "[Kuvo.browser.trident.Server]\nlogLevel=WARN\n";

  hosts_.resize(std::min<std::size_t>(options_.hosts, options_.urls.size()));
  for (Host& host : hosts_) {
    StartHost(host);
  }

  std::size_t next = 0;
  std::size_t inFlight = 0;
  while (finished_ < options_.urls.size()) {
    while (next < options_.urls.size() && inFlight < static_cast<std::size_t>(options_.jobs)) {
      if (Submit(next++)) {
        ++inFlight;
      }
    }
    if (inFlight == 0) {
      continue;
    }
    std::unique_lock<std::mutex> lock(doneMutex_);
    doneReady_.wait(lock, [this] { return !done_.empty(); });
    Done done = std::move(done_.front());
    done_.pop_front();
    lock.unlock();
    --inFlight;
    --hosts_[done.host].inFlight;
    Finish(done);
  }
  ShowProgress(true);
  StopHosts();
  if (!options_.quiet) {
    std::printf("%zu pages: %zu answered, %zu failed, in %.1f s; output in %s\n", options_.urls.size(), pages_,
                failures_, MillisecondsSince(start_) / 1000.0, options_.outFolder.c_str());
  }
  return failures_ == 0 ? 0 : 1;
}

// An empty request ends a host's serving; then it ends itself. Hosts that
// do not end in time are killed by their HostProcess.
void Batch::StopHosts() {
  for (Host& host : hosts_) {
    if (host.connection && host.process && host.process->Running()) {
      try {
        host.connection->RequestStop();
      } catch (const std::exception&) {
      }
    }
  }
  for (Host& host : hosts_) {
    if (host.process) {
      host.process->WaitForExit(kStopTimeoutMs);
    }
    host.connection.reset();
    host.process.reset();
  }
  hosts_.clear();
}

}  // namespace Client
}  // namespace Kuvo
