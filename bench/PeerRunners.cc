#include "PeerRunners.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "HostProcess.h"
#include "PageResult.h"
#include "PeakTreeMemory.h"
#include "PendingRequest.h"

namespace Kuvo {
namespace Bench {
namespace {

using Client::Engine;
using Client::HostConnection;
using Client::HostProcess;
using Client::PageResult;
using Client::PendingRequest;
using Client::RequestOptions;
namespace fs = std::filesystem;

// How `host` ended, for a failure message.
std::string EndOf(HostProcess& host) {
  const std::optional<HostProcess::ExitStatus> end = host.WaitForExit(5000);
  if (!end) {
    return "still running";
  }
  return end->Signaled() ? "ended by signal " + std::to_string(end->signal)
                         : "exited with " + std::to_string(end->code);
}

// Sends `urls` to `connection`, `maxInFlight` at a time, with `options`;
// adds each page's time and failure to `figures`.
void Serve(HostConnection& connection, const std::vector<std::string>& urls, std::size_t maxInFlight,
           const RequestOptions& options, Figures& figures) {
  std::deque<std::pair<std::unique_ptr<PendingRequest>, Clock::time_point>> inFlight;
  const Clock::time_point start = Clock::now();
  std::size_t next = 0;
  while (next < urls.size() || !inFlight.empty()) {
    while (next < urls.size() && inFlight.size() < maxInFlight) {
      inFlight.emplace_back(connection.Submit(urls[next++], options), Clock::now());
    }
    const PageResult result = inFlight.front().first->Wait(330000);
    figures.times.push_back(Ms(Clock::now() - inFlight.front().second));
    figures.failures += result.kind == PageResult::Kind::Page && !result.bitmap.empty() ? 0 : 1;
    inFlight.pop_front();
  }
  figures.seconds = Ms(Clock::now() - start) / 1000.0;
}

}  // namespace

Figures RunHost(Engine engine, const std::vector<std::string>& urls, const std::string& quietIni,
                std::size_t maxInFlight, double* startUpMs) {
  const bool webKit = engine == Engine::WebKit;
  HostProcess host(webKit ? KUVO_WEBKIT_HOST_PATH : KUVO_MSHTML_HOST_PATH, {"-c", quietIni});
  std::unique_ptr<PeakTreeMemory> treeMemory(webKit ? nullptr : new PeakTreeMemory(host.Pid()));
  Figures figures;
  try {
    HostConnection connection(host, engine, 30000);
    if (!webKit) {
      // The host is ready before its browser runs: the first request waits
      // for Chromium to start. That wait is left out of the timings, as
      // puppeteer's launch is on its side.
      RequestOptions blank;
      blank.snapshot = false;
      blank.delay = 0;
      const Clock::time_point begin = Clock::now();
      const PageResult result = connection.Submit("about:blank", blank)->Wait(60000);
      if (startUpMs != nullptr) {
        *startUpMs = Ms(Clock::now() - begin);
      }
      if (result.kind != PageResult::Kind::Page) {
        figures.problem = "no page for about:blank";
      }
    }
    // Puppeteer captures at the load event; the mshtml host is asked to do
    // the same (no delay). The webkit host keeps its default delay, shorter
    // than wkhtmltoimage's own.
    RequestOptions options;
    if (!webKit) {
      options.delay = 0;
    }
    Serve(connection, urls, maxInFlight, options, figures);
    figures.peakMiB = webKit ? PeakMiB(host.Pid()) : treeMemory->Stop();
    connection.RequestStop();
  } catch (const std::exception& error) {
    figures.problem = std::string(error.what()) + " (host " + EndOf(host) + ")";
    figures.failures += static_cast<int>(urls.size() - figures.times.size());
    figures.seconds = 0;
  }
  host.WaitForExit(30000);
  return figures;
}

Figures RunWkhtmltoimage(const std::vector<std::string>& urls, const std::string& scratch) {
  Figures figures;
  const Clock::time_point start = Clock::now();
  for (const std::string& url : urls) {
    const std::string out = scratch + "/peer.bmp";
    const Clock::time_point begin = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::execlp("wkhtmltoimage", "wkhtmltoimage", "-q", "--format", "bmp", url.c_str(), out.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    figures.times.push_back(Ms(Clock::now() - begin));
    figures.peakMiB = std::max(figures.peakMiB, usage.ru_maxrss / 1024.0);
    figures.failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(out) ? 0 : 1;
    fs::remove(out);
  }
  figures.seconds = Ms(Clock::now() - start) / 1000.0;
  return figures;
}

Testing::ProgramRun RunSampled(const std::vector<std::string>& args, const std::string& scratch, double* peakMiB,
                               double* ownPeakMiB) {
  Testing::ProgramRun run;
  const std::string outPath = scratch + "/sampled.out";
  const std::string errPath = scratch + "/sampled.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  if (::posix_spawnp(&run.pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    PeakTreeMemory memory(run.pid);
    PeakTreeMemory own(run.pid, true);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    *peakMiB = memory.Stop();
    if (ownPeakMiB != nullptr) *ownPeakMiB = own.Stop();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = Testing::ReadAll(outPath);
  run.err = Testing::ReadAll(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return run;
}

Figures RunPuppeteer(const std::vector<std::string>& urls, std::size_t tabs, const std::string& scratch) {
  std::vector<std::string> args = {"node", KUVO_PUPPETEER_SCRIPT, "--in-flight", std::to_string(tabs),
                                   "--width", std::to_string(kViewportWidth),
                                   "--height", std::to_string(kViewportHeight)};
  args.insert(args.end(), urls.begin(), urls.end());
  Figures figures;
  const Testing::ProgramRun run = RunSampled(args, scratch, &figures.peakMiB);
  const nlohmann::json line = nlohmann::json::parse(run.out, nullptr, false);
  if (run.exitCode != 0 || !line.is_object()) {
    figures.problem = "capture.js exit " + std::to_string(run.exitCode) + ": " + run.err.substr(0, 2000);
    figures.failures = static_cast<int>(urls.size());
    return figures;
  }
  figures.seconds = line.value("docsSeconds", 0.0);
  figures.times = line.value("pageMs", std::vector<double>());
  figures.failures = line.value("docsFailures", static_cast<int>(urls.size()));
  return figures;
}

}  // namespace Bench
}  // namespace Kuvo
