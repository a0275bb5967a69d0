// The two hosts against their peers on the same local pages, one after the
// other in one run:
//   small  the fixture's small page, 20 times;
//   long   a 1024 x 20000 page with coloured bands, 3 times;
//   docs   20 HTML documentation pages copied from /usr/share/doc.
//
// render_host_webkit against wkhtmltoimage. Ours: one host per set, one
// client with 4 requests in flight (1 for the long page, so that its peak
// memory is that of one page), snapshots on (the default). Theirs: one
// `wkhtmltoimage --format bmp` process per page, as it is used. Printed per
// set: pages per second, per-page median time and peak memory (the host's
// VmHWM; the largest wkhtmltoimage process's maximum resident set), and the
// ratios ours / theirs.
//
// render_host_mshtml against puppeteer-core, both driving /usr/bin/chromium
// at the host's screen size (800 x 600). Ours: as for the webkit host, but
// the timing starts once the host has answered one about:blank request, so
// that its browser's start-up is outside the timings as it is on the other
// side. Theirs: bench/puppeteer/capture.js, the same number of tabs as we
// have requests in flight, page.goto up to the load event, then a
// full-page PNG screenshot; browser launch and tab creation are outside its
// timings. Printed per set and over all sets: pages per second, per-page
// median and peak memory, where memory is the sum of the resident sets of
// the whole process tree (the host or node, and the Chromium processes
// below it), sampled every 20 ms; and the ratios ours / theirs.
//
// Then the tools as a user runs them, on the documentation pages:
// render_client (default hosts, PNG and HTML outputs) with each engine
// against one `wkhtmltoimage --format png` per page: pages per second and
// the total size of the PNG files.
// Run: bench/peers (installs wkhtmltopdf and puppeteer-core when missing).
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DocumentationPages.h"
#include "FixtureServer.h"
#include "HostConnection.h"
#include "HostProcess.h"
#include "PageResult.h"
#include "PendingRequest.h"
#include "RequestOptions.h"
#include "RunProgram.h"

namespace {

using namespace Kuvo::Client;
namespace fs = std::filesystem;
typedef std::chrono::steady_clock Clock;

// The mshtml host lays pages out at its screen's size; puppeteer gets the
// same viewport.
constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 600;
constexpr int kSampleIntervalMs = 20;

struct Figures {
  double seconds = 0;  // the timed part
  std::vector<double> times;  // per page, ms
  double peakMiB = 0;
  int failures = 0;
  std::string problem;  // why the run gave no figures

  double PagesPerSecond() const { return seconds > 0 ? times.size() / seconds : 0; }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Peak resident memory of a running process, from /proc.
double PeakMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

// The parent of process `pid`, or -1 when it is gone. The command name in
// /proc/N/stat may hold spaces and parentheses: the fields after it follow
// the last ')'.
pid_t ParentOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) {
    return -1;
  }
  char state = 0;
  int parent = -1;
  return std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) == 2 ? parent : -1;
}

// The resident memory of `root` and of every process below it, summed (a
// host and the browser it started, node and its Chromium). Shared pages
// count once per process, on both sides alike.
double TreeResidentMiB(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') {
        children.emplace(ParentOf(entry->d_name), std::atoi(entry->d_name));
      }
    }
    ::closedir(proc);
  }
  static const long pageSize = ::sysconf(_SC_PAGESIZE);
  double bytes = 0;
  std::vector<pid_t> pending = {root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0;
    long resident = 0;
    if (statm >> size >> resident) {
      bytes += static_cast<double>(resident) * pageSize;
    }
    const auto range = children.equal_range(pid);
    for (auto it = range.first; it != range.second; ++it) {
      pending.push_back(it->second);
    }
  }
  return bytes / 1048576.0;
}

// Samples TreeResidentMiB(root) every kSampleIntervalMs from construction
// to Stop and keeps the largest sum.
class PeakTreeMemory {
 public:
  // With `ownOnly`, the peak of `root` alone (its VmHWM), not of its tree.
  explicit PeakTreeMemory(pid_t root, bool ownOnly = false)
      : root_(root), ownOnly_(ownOnly), thread_([this] { Run(); }) {}
  ~PeakTreeMemory() { Stop(); }

  PeakTreeMemory(const PeakTreeMemory&) = delete;
  PeakTreeMemory& operator=(const PeakTreeMemory&) = delete;

  // Ends the sampling; answers the peak in MiB.
  double Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
    return peakMiB_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      lock.unlock();
      const double now = ownOnly_ ? PeakMiB(root_) : TreeResidentMiB(root_);
      lock.lock();
      peakMiB_ = std::max(peakMiB_, now);
      wake_.wait_for(lock, std::chrono::milliseconds(kSampleIntervalMs), [this] { return stop_; });
    }
  }

  pid_t root_;
  bool ownOnly_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  double peakMiB_ = 0;
  std::thread thread_;  // last: it uses the members above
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

// `urls` through one host of `engine`. The webkit host's peak is its VmHWM
// (it starts no other process); the mshtml host's is that of its process
// tree. A host that fails or ends under the run fails the pages it has not
// answered, and the run goes on with the next set.
Figures RunHost(Engine engine, const std::vector<std::string>& urls, const std::string& quietIni,
                std::size_t maxInFlight, double* startUpMs = nullptr) {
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

// Runs `args` (args[0] is the program, looked up in PATH) to its end with
// its output captured, sampling the memory of its process tree meanwhile.
Kuvo::Testing::ProgramRun RunSampled(const std::vector<std::string>& args, const std::string& scratch,
                                     double* peakMiB, double* ownPeakMiB = nullptr) {
  Kuvo::Testing::ProgramRun run;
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
  run.out = Kuvo::Testing::ReadAll(outPath);
  run.err = Kuvo::Testing::ReadAll(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return run;
}

// bench/puppeteer/capture.js on `urls` with `tabs` tabs at the mshtml
// host's screen size; its timings come from its JSON line.
Figures RunPuppeteer(const std::vector<std::string>& urls, std::size_t tabs, const std::string& scratch) {
  std::vector<std::string> args = {"node", KUVO_PUPPETEER_SCRIPT, "--in-flight", std::to_string(tabs),
                                   "--width", std::to_string(kScreenWidth),
                                   "--height", std::to_string(kScreenHeight)};
  args.insert(args.end(), urls.begin(), urls.end());
  Figures figures;
  const Kuvo::Testing::ProgramRun run = RunSampled(args, scratch, &figures.peakMiB);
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

std::uintmax_t PngBytes(const std::string& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".png") {
      total += entry.file_size();
    }
  }
  return total;
}

double Ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

// render_client of each engine (its default hosts) on `urls` against
// wkhtmltoimage writing PNG, one process per page; prints pages per second
// and PNG bytes of each. Answers false when a side failed.
bool CompareTools(const std::vector<std::string>& urls, const std::string& scratch) {
  struct ToolRun {
    const char* engine;
    double pagesPerSecond = 0;
    std::uintmax_t bytes = 0;
    int exitCode = -1;
    double ownPeakMiB = 0;  // render_client alone, without its hosts
  };
  ToolRun ours[] = {{"webkit"}, {"mshtml"}};
  for (ToolRun& tool : ours) {
    const std::string out = scratch + "/tool-out";
    std::vector<std::string> args = {KUVO_RENDER_CLIENT, "--engine", tool.engine, "--quiet", "--out", out};
    args.insert(args.end(), urls.begin(), urls.end());
    const Clock::time_point start = Clock::now();
    double treePeakMiB = 0;
    tool.exitCode = RunSampled(args, scratch, &treePeakMiB, &tool.ownPeakMiB).exitCode;
    tool.pagesPerSecond = urls.size() / (Ms(Clock::now() - start) / 1000.0);
    tool.bytes = PngBytes(out);
    fs::remove_all(out);
  }

  const std::string theirs = scratch + "/peer-out";
  fs::create_directories(theirs);
  const Clock::time_point start = Clock::now();
  int failures = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string out = theirs + "/" + std::to_string(i) + ".png";
    failures += Kuvo::Testing::RunProgram({"/usr/bin/wkhtmltoimage", "-q", "--format", "png", urls[i], out})
                            .exitCode == 0
                    ? 0
                    : 1;
  }
  const double theirsPerSecond = urls.size() / (Ms(Clock::now() - start) / 1000.0);
  const std::uintmax_t theirsBytes = PngBytes(theirs);
  fs::remove_all(theirs);

  std::printf("\ntools on docs (%zu pages): wkhtmltoimage %.2f pages/s, %.1f MiB of PNG (%d failed)\n", urls.size(),
              theirsPerSecond, theirsBytes / 1048576.0, failures);
  bool good = failures == 0;
  for (const ToolRun& tool : ours) {
    std::printf("  render_client --engine %s: %.2f pages/s, %.1f MiB of PNG (exit %d); speed %.2fx (goal >= 2x), "
                "PNG size %.2fx; the tool's own peak %.0f MiB (goal < 300)\n",
                tool.engine, tool.pagesPerSecond, tool.bytes / 1048576.0, tool.exitCode,
                Ratio(tool.pagesPerSecond, theirsPerSecond),
                Ratio(static_cast<double>(tool.bytes), static_cast<double>(theirsBytes)), tool.ownPeakMiB);
    good = good && tool.exitCode == 0;
  }
  return good;
}

void PrintHeader(const char* ours, const char* theirs) {
  std::printf("%-6s %6s | %10s %10s %10s | %10s %10s %10s | %8s %8s %8s\n", "set", "pages", ours, "median ms",
              "peak MiB", theirs, "median ms", "peak MiB", "speed", "median", "memory");
}

void PrintRow(const std::string& set, const Figures& ours, const Figures& theirs) {
  const double oursMedian = Median(ours.times);
  const double theirsMedian = Median(theirs.times);
  std::printf("%-6s %6zu | %10.2f %10.0f %10.0f | %10.2f %10.0f %10.0f | %7.2fx %7.2fx %7.2fx\n", set.c_str(),
              ours.times.size(), ours.PagesPerSecond(), oursMedian, ours.peakMiB, theirs.PagesPerSecond(),
              theirsMedian, theirs.peakMiB, Ratio(ours.PagesPerSecond(), theirs.PagesPerSecond()),
              Ratio(oursMedian, theirsMedian), Ratio(ours.peakMiB, theirs.peakMiB));
}

// Adds the pages of `set` to `all`: times add up, the peak is the largest.
void Accumulate(Figures& all, const Figures& set) {
  all.seconds += set.seconds;
  all.times.insert(all.times.end(), set.times.begin(), set.times.end());
  all.peakMiB = std::max(all.peakMiB, set.peakMiB);
  all.failures += set.failures;
}

// Prints the failures of a row; answers whether there were none.
bool ReportFailures(const Figures& ours, const char* oursName, const Figures& theirs, const char* theirsName) {
  for (const Figures* figures : {&ours, &theirs}) {
    if (!figures->problem.empty()) {
      std::printf("       %s: %s\n", figures == &ours ? oursName : theirsName, figures->problem.c_str());
    }
  }
  if (ours.failures + theirs.failures == 0 && ours.problem.empty() && theirs.problem.empty()) {
    return true;
  }
  std::printf("       failures: %s %d, %s %d\n", oursName, ours.failures, theirsName, theirs.failures);
  return false;
}

}  // namespace

int main() {
  char folder[] = "/tmp/kuvo-peers-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    return 2;
  }
  const std::string root = folder;
  int status = 0;
  try {
    const std::vector<std::string> docs = Kuvo::Bench::CopyDocumentationPages(root);
    const std::string quietIni = root + "/quiet.ini";
    std::ofstream(quietIni) << "[Kuvo.browser.webkit.Server]\nlogLevel=WARN\n"
                            << "[Kuvo.browser.trident.Server]\nlogLevel=WARN\n";
    Kuvo::Testing::FixtureServer server(std::string(), {"--root", root});
    std::vector<std::pair<std::string, std::vector<std::string>>> sets = {
        {"small", std::vector<std::string>(20, server.Url("/page"))},
        {"long", std::vector<std::string>(3, server.Url("/long?h=20000"))},
        {"docs", {}}};
    for (const std::string& name : docs) {
      sets[2].second.push_back(server.Url("/files/" + name));
    }
    // The long page one at a time, so that its peak memory is one page's.
    auto inFlightFor = [](const std::string& set) -> std::size_t { return set == "long" ? 1 : 4; };

    std::printf("render_host_webkit against wkhtmltoimage (ratios ours / peer)\n");
    PrintHeader("webkit p/s", "wkhtml p/s");
    for (const auto& set : sets) {
      const Figures ours = RunHost(Engine::WebKit, set.second, quietIni, inFlightFor(set.first));
      const Figures theirs = RunWkhtmltoimage(set.second, root);
      PrintRow(set.first, ours, theirs);
      status |= ReportFailures(ours, "webkit", theirs, "wkhtmltoimage") ? 0 : 1;
    }
    std::printf("Goals: docs speed >= 1.5x; long memory <= 1.2x.\n");

    std::printf("\nrender_host_mshtml against puppeteer-core, both on /usr/bin/chromium at %d x %d, both capturing "
                "at the load event (ratios ours / peer; memory: whole process trees)\n",
                kScreenWidth, kScreenHeight);
    PrintHeader("mshtml p/s", "pptr p/s");
    Figures allOurs;
    Figures allTheirs;
    std::vector<double> startUps;
    for (const auto& set : sets) {
      double startUpMs = 0;
      const Figures ours = RunHost(Engine::MsHtml, set.second, quietIni, inFlightFor(set.first), &startUpMs);
      const Figures theirs = RunPuppeteer(set.second, inFlightFor(set.first), root);
      startUps.push_back(startUpMs);
      PrintRow(set.first, ours, theirs);
      status |= ReportFailures(ours, "mshtml", theirs, "puppeteer") ? 0 : 1;
      Accumulate(allOurs, ours);
      Accumulate(allTheirs, theirs);
    }
    PrintRow("all", allOurs, allTheirs);
    std::printf("Goals (all): speed >= 1.0x; memory <= 1.3x. The host's browser start-up (first answer, "
                "not timed): %.0f ms median.\n",
                Median(startUps));

    status |= CompareTools(sets[2].second, root) ? 0 : 1;
  } catch (const std::exception& error) {
    std::printf("peer_bench: %s\n", error.what());
    status = 1;
  }
  fs::remove_all(root);
  return status;
}
