#include "PeerRunners.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "AnswerQueue.h"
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

// How long a host has to end once asked to stop (or, after a failure, to
// end itself once idle) before it is killed.
constexpr int kHostStopTimeoutMs = 30000;
// How long an adopted orphan has to end before it is killed.
constexpr int kOrphanTimeoutMs = 10000;

// User and system time of the children this process has reaped, and of
// everything they reaped, in ms.
double ChildrenCpuMs() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& time) { return time.tv_sec * 1000.0 + time.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The children of this process: those of each of its threads (an orphan is
// reparented to any one of them).
std::set<pid_t> Children() {
  std::set<pid_t> children;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream list(task.path() / "children");
    pid_t pid = 0;
    while (list >> pid) {
      children.insert(pid);
    }
  }
  return children;
}

// Reaps `pid`, an adopted child of this process, once it has ended; kills it
// when it has not within kOrphanTimeoutMs. An unreaped child's pid cannot
// belong to anyone else, so the signal is safe.
void ReapOrphan(pid_t pid) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kOrphanTimeoutMs);
  for (;;) {
    const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
    if (reaped > 0 || (reaped < 0 && errno != EINTR)) {
      return;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The CPU time of one run's process tree (see PeerRunners.h): from
// construction to StopMs, which is called once the run's own children have
// been reaped. The children present at construction are not the run's and
// are left alone.
class TreeCpu {
 public:
  TreeCpu() {
    // Without either, the CPU times would miss Chromium's helpers.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      throw std::runtime_error("cannot become a child subreaper");
    }
    if (!fs::exists("/proc/self/task/" + std::to_string(::getpid()) + "/children")) {
      throw std::runtime_error("no /proc/self/task/*/children to find adopted processes in");
    }
    before_ = Children();
    startMs_ = ChildrenCpuMs();
  }

  // Reaps every orphan adopted since construction, also those that are
  // reparented meanwhile as their own parents end; answers the CPU ms.
  double StopMs() {
    for (std::set<pid_t> adopted = Adopted(); !adopted.empty(); adopted = Adopted()) {
      for (const pid_t pid : adopted) {
        ReapOrphan(pid);
      }
    }
    return ChildrenCpuMs() - startMs_;
  }

 private:
  std::set<pid_t> Adopted() const {
    std::set<pid_t> adopted;
    for (const pid_t pid : Children()) {
      if (before_.count(pid) == 0) {
        adopted.insert(pid);
      }
    }
    return adopted;
  }

  std::set<pid_t> before_;
  double startMs_ = 0;
};

// How `host` ended, for a failure message.
std::string EndOf(HostProcess& host) {
  const std::optional<HostProcess::ExitStatus> end = host.WaitForExit(5000);
  if (!end) {
    return "still running";
  }
  return end->Signaled() ? "ended by signal " + std::to_string(end->signal)
                         : "exited with " + std::to_string(end->code);
}

// Waits for `host` to end, killing it after kHostStopTimeoutMs; it has been
// reaped on return either way (so its CPU time is counted). Answers whether
// it ended by itself.
bool ReapHost(HostProcess& host) {
  if (host.WaitForExit(kHostStopTimeoutMs)) {
    return true;
  }
  host.Kill(SIGKILL);
  host.WaitForExit(INT_MAX);
  return false;
}

void AddProblem(std::string& problem, const std::string& more) {
  problem += (problem.empty() ? "" : "; ") + more;
}

// Whether `bytes` begin as a PDF file does.
bool IsPdf(const std::string& bytes) { return bytes.compare(0, 5, "%PDF-") == 0; }

// Why a page's answer `result` does not count as rendered, or "" when it
// does.
std::string WhyFailed(const PageResult& result, bool pdf) {
  if (result.kind != PageResult::Kind::Page) {
    return std::string(Client::KindName(result.kind)) + (result.reason.empty() ? "" : ": " + result.reason);
  }
  if (!pdf) {
    return result.bitmap.empty() ? "a page without its snapshot" : "";
  }
  if (result.pdf.empty()) return "a page without its PDF";
  return IsPdf(result.pdf) ? "" : "a page whose PDF does not begin with %PDF-";
}

// Sends `urls` to `connection`, `maxInFlight` at a time, with `options`;
// adds each page's time and failure to `figures`, and the reasons of the
// failures, each with its count, to its problem. With a `pdfFolder`, the
// pages are PDF requests: each PDF is written there as <index>.pdf.
void Serve(HostConnection& connection, const std::vector<std::string>& urls, std::size_t maxInFlight,
           const RequestOptions& options, const std::string& pdfFolder, Figures& figures) {
  const bool pdf = !pdfFolder.empty();
  AnswerQueue inFlight;
  std::map<std::string, int> reasons;
  const Clock::time_point start = Clock::now();
  std::size_t next = 0;
  while (next < urls.size() || inFlight.InFlight() != 0) {
    while (next < urls.size() && inFlight.InFlight() < maxInFlight) {
      inFlight.Add(connection.Submit(urls[next], options), next);
      ++next;
    }
    const AnswerQueue::Answer answer = inFlight.Take();
    figures.times.push_back(Ms(answer.end - answer.begin));
    std::string why = WhyFailed(answer.result, pdf);
    if (why.empty() && pdf) {
      const std::string path = pdfFolder + "/" + std::to_string(answer.index) + ".pdf";
      std::ofstream file(path, std::ios::binary);
      if (file.write(answer.result.pdf.data(), answer.result.pdf.size()).flush()) {
        figures.pdfBytes += answer.result.pdf.size();
      } else {
        why = "cannot write " + path;
      }
    }
    if (!why.empty()) {
      ++figures.failures;
      ++reasons[why];
    }
  }
  figures.seconds = Ms(Clock::now() - start) / 1000.0;
  for (const auto& reason : reasons) {
    AddProblem(figures.problem, std::to_string(reason.second) + " x " + reason.first);
  }
}

// RunHost's pages through `host`, which is asked to stop at the end.
void DriveHost(HostProcess& host, Engine engine, const std::vector<std::string>& urls, std::size_t maxInFlight,
               const std::string& pdfFolder, double* startUpMs, Figures& figures) {
  const bool webKit = engine == Engine::WebKit;
  std::unique_ptr<PeakTreeMemory> treeMemory(webKit ? nullptr : new PeakTreeMemory(host.Pid()));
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
    // Puppeteer captures and prints at the load event; the mshtml host is
    // asked to do the same (no delay). The webkit host keeps its default
    // delay, shorter than wkhtmltoimage's and wkhtmltopdf's own.
    RequestOptions options;
    if (!webKit) {
      options.delay = 0;
    }
    if (!pdfFolder.empty()) {
      options.pdf = true;
      options.pdfPaper = "A4";
    }
    Serve(connection, urls, maxInFlight, options, pdfFolder, figures);
    figures.peakMiB = webKit ? PeakMiB(host.Pid()) : treeMemory->Stop();
    connection.RequestStop();
  } catch (const std::exception& error) {
    AddProblem(figures.problem, std::string(error.what()) + " (host " + EndOf(host) + ")");
    figures.failures += static_cast<int>(urls.size() - figures.times.size());
    figures.seconds = 0;
  }
}

// Whether wkhtmltoimage, which ended normally with `exitCode`, rendered its
// page into `image`. It exits with 1 also when only a part of the page (a
// style sheet, an image) could not be loaded, after writing the image
// whole; the page counts as rendered then, as it does on our side. After a
// fatal error it writes no image.
bool WkhtmltoimageRendered(int exitCode, const std::string& image) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(image, error);
  return (exitCode == 0 || exitCode == 1) && !error && size > 0;
}

// Whether wkhtmltopdf, which ended normally with `exitCode`, printed its
// page into `pdf`: as for wkhtmltoimage, an exit code of 1 with the file
// written whole counts.
bool WkhtmltopdfPrinted(int exitCode, const std::string& pdf) {
  char head[5] = {};
  std::ifstream file(pdf, std::ios::binary);
  return (exitCode == 0 || exitCode == 1) && file.read(head, sizeof head) && IsPdf(std::string(head, sizeof head));
}

// The total size of the files in `folder` whose names end in `extension`.
std::uintmax_t FileBytes(const std::string& folder, const char* extension) {
  std::uintmax_t total = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    if (entry.path().extension() == extension) {
      total += entry.file_size();
    }
  }
  return total;
}

// Makes `folder` anew, empty.
void MakeEmptyFolder(const std::string& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
}

// Runs `program` (looked up in PATH) once per page, one at a time, with
// `options`, the page's URL and `outOf(index)`; a page counts when
// `rendered(exitCode, out)` for a process that ended normally. The peak is
// the largest process's maximum resident set.
Figures RunEachPage(const std::string& program, const std::vector<std::string>& options,
                    const std::vector<std::string>& urls, const std::function<std::string(std::size_t)>& outOf,
                    const std::function<bool(int, const std::string&)>& rendered) {
  Figures figures;
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string out = outOf(i);
    std::vector<std::string> args = {program};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {urls[i], out});
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const Clock::time_point begin = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    figures.times.push_back(Ms(Clock::now() - begin));
    figures.peakMiB = std::max(figures.peakMiB, usage.ru_maxrss / 1024.0);
    figures.failures += WIFEXITED(status) && rendered(WEXITSTATUS(status), out) ? 0 : 1;
  }
  figures.seconds = Ms(Clock::now() - start) / 1000.0;
  return figures;
}

// The figures of a puppeteer script run as RunSampled does, `pages` pages,
// from its JSON line (docsSeconds, docsFailures, pageMs).
Figures RunPuppeteerScript(const std::vector<std::string>& args, std::size_t pages, const std::string& scratch) {
  Figures figures;
  const SampledRun sampled = RunSampled(args, scratch);
  figures.peakMiB = sampled.peakMiB;
  figures.cpuMs = sampled.cpuMs;
  const Testing::ProgramRun& run = sampled.run;
  const nlohmann::json line = nlohmann::json::parse(run.out, nullptr, false);
  if (run.exitCode != 0 || !line.is_object()) {
    figures.problem = fs::path(args[1]).filename().string() + " exit " + std::to_string(run.exitCode) + ": " +
                      run.err.substr(0, 2000);
    figures.failures = static_cast<int>(pages);
    return figures;
  }
  figures.seconds = line.value("docsSeconds", 0.0);
  figures.times = line.value("pageMs", std::vector<double>());
  figures.failures = line.value("docsFailures", static_cast<int>(pages));
  return figures;
}

// RunHost, and RunHostPdf with a `pdfFolder`.
Figures RunHostInto(Engine engine, const std::vector<std::string>& urls, const std::string& quietIni,
                    std::size_t maxInFlight, const std::string& pdfFolder, double* startUpMs) {
  TreeCpu cpu;
  Figures figures;
  {
    HostProcess host(engine == Engine::WebKit ? KUVO_WEBKIT_HOST_PATH : KUVO_MSHTML_HOST_PATH, {"-c", quietIni});
    DriveHost(host, engine, urls, maxInFlight, pdfFolder, startUpMs, figures);
    if (!ReapHost(host)) {
      AddProblem(figures.problem, "the host had not ended " + std::to_string(kHostStopTimeoutMs / 1000) +
                                      " s after the run and was killed");
    }
  }
  figures.cpuMs = cpu.StopMs();
  return figures;
}

}  // namespace

Figures RunHost(Engine engine, const std::vector<std::string>& urls, const std::string& quietIni,
                std::size_t maxInFlight, double* startUpMs) {
  return RunHostInto(engine, urls, quietIni, maxInFlight, std::string(), startUpMs);
}

Figures RunHostPdf(Engine engine, const std::vector<std::string>& urls, const std::string& quietIni,
                   std::size_t maxInFlight, const std::string& out, double* startUpMs) {
  MakeEmptyFolder(out);
  return RunHostInto(engine, urls, quietIni, maxInFlight, out, startUpMs);
}

Figures RunWkhtmltoimage(const std::vector<std::string>& urls, const std::string& scratch) {
  const std::string out = scratch + "/peer.bmp";
  return RunEachPage(
      "wkhtmltoimage", {"-q", "--format", "bmp"}, urls, [&out](std::size_t) { return out; },
      [](int exitCode, const std::string& image) {
        const bool rendered = WkhtmltoimageRendered(exitCode, image);
        fs::remove(image);
        return rendered;
      });
}

Figures RunWkhtmltopdf(const std::vector<std::string>& urls, const std::string& out) {
  MakeEmptyFolder(out);
  Figures figures = RunEachPage(
      "wkhtmltopdf",
      {"--quiet", "--page-size", "A4", "--no-background", "--margin-top", "10mm", "--margin-right", "10mm",
       "--margin-bottom", "10mm", "--margin-left", "10mm"},
      urls,
      [&out](std::size_t i) { return out + "/" + std::to_string(i) + ".pdf"; }, WkhtmltopdfPrinted);
  figures.pdfBytes = FileBytes(out, ".pdf");
  return figures;
}

Figures RunPuppeteerPdf(const std::vector<std::string>& urls, std::size_t tabs, const std::string& out,
                        const std::string& scratch) {
  MakeEmptyFolder(out);
  std::vector<std::string> args = {"node", KUVO_PUPPETEER_PDF, "--in-flight", std::to_string(tabs),
                                   "--width", std::to_string(kViewportWidth),
                                   "--height", std::to_string(kViewportHeight), "--out", out};
  args.insert(args.end(), urls.begin(), urls.end());
  Figures figures = RunPuppeteerScript(args, urls.size(), scratch);
  figures.pdfBytes = FileBytes(out, ".pdf");
  return figures;
}

SampledRun RunSampled(const std::vector<std::string>& args, const std::string& scratch) {
  SampledRun sampled;
  Testing::ProgramRun& run = sampled.run;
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
  TreeCpu cpu;
  const Clock::time_point start = Clock::now();
  if (::posix_spawnp(&run.pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    PeakTreeMemory memory(run.pid);
    PeakTreeMemory own(run.pid, true);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    sampled.seconds = Ms(Clock::now() - start) / 1000.0;
    sampled.peakMiB = memory.Stop();
    sampled.ownPeakMiB = own.Stop();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  sampled.cpuMs = cpu.StopMs();
  posix_spawn_file_actions_destroy(&actions);
  run.out = Testing::ReadAll(outPath);
  run.err = Testing::ReadAll(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return sampled;
}

Figures RunPuppeteer(const std::vector<std::string>& urls, std::size_t tabs, const std::string& scratch) {
  std::vector<std::string> args = {"node", KUVO_PUPPETEER_SCRIPT, "--in-flight", std::to_string(tabs),
                                   "--width", std::to_string(kViewportWidth),
                                   "--height", std::to_string(kViewportHeight)};
  args.insert(args.end(), urls.begin(), urls.end());
  return RunPuppeteerScript(args, urls.size(), scratch);
}

ToolFigures RunTool(const std::vector<std::string>& args, const std::string& out, std::size_t pages,
                    const std::string& scratch) {
  fs::create_directories(out);
  const SampledRun sampled = RunSampled(args, scratch);
  ToolFigures figures;
  figures.seconds = sampled.seconds;
  figures.pages = pages;
  figures.ownPeakMiB = sampled.ownPeakMiB;
  figures.cpuMs = sampled.cpuMs;
  figures.pngBytes = FileBytes(out, ".png");
  fs::remove_all(out);
  if (sampled.run.exitCode != 0) {
    figures.failures = static_cast<int>(pages);
    figures.problem = fs::path(args[0]).filename().string() + " exit " + std::to_string(sampled.run.exitCode) +
                      ": " + sampled.run.err.substr(0, 2000);
  }
  return figures;
}

ToolFigures RunWkhtmltoimagePng(const std::vector<std::string>& urls, const std::string& out, std::size_t atOnce) {
  fs::create_directories(out);
  ToolFigures figures;
  figures.pages = urls.size();
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  // Each worker runs one process at a time, taking the next page as its
  // process ends.
  auto work = [&] {
    for (std::size_t i = next++; i < urls.size(); i = next++) {
      const std::string png = out + "/" + std::to_string(i) + ".png";
      const int exitCode =
          Testing::RunProgram({"/usr/bin/wkhtmltoimage", "-q", "--format", "png", urls[i], png}).exitCode;
      failures += WkhtmltoimageRendered(exitCode, png) ? 0 : 1;
    }
  };
  TreeCpu cpu;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < atOnce; ++i) {
    workers.emplace_back(work);
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  figures.seconds = Ms(Clock::now() - start) / 1000.0;
  figures.cpuMs = cpu.StopMs();
  figures.failures = failures;
  figures.pngBytes = FileBytes(out, ".png");
  fs::remove_all(out);
  return figures;
}

}  // namespace Bench
}  // namespace Kuvo
