// render_host_webkit against wkhtmltoimage on the same local pages, one
// after the other in one run:
//   small  the fixture's small page, 20 times;
//   long   a 1024 x 20000 page with coloured bands, 3 times;
//   docs   20 HTML documentation pages copied from /usr/share/doc.
// Ours: one host per set, one client with 4 requests in flight (1 for the
// long page, so that its peak memory is that of one page), snapshots on
// (the default). Theirs: one `wkhtmltoimage --format bmp` process per
// page, as it is used. Printed per set: pages per second, per-page median
// time and peak memory (the host's VmHWM; the largest wkhtmltoimage
// process's maximum resident set), and the ratios ours / theirs.
// Then the tools as a user runs them, on the documentation pages:
// render_client (default hosts, PNG and HTML outputs) against one
// `wkhtmltoimage --format png` per page: pages per second and the total size
// of the PNG files.
// Run: bench/peers (installs wkhtmltopdf when missing).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

struct Figures {
  double pagesPerSecond = 0;
  double medianMs = 0;
  double peakMiB = 0;
  int failures = 0;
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

Figures RunOurs(const std::vector<std::string>& urls, const std::string& quietIni, std::size_t maxInFlight) {
  HostProcess host(KUVO_WEBKIT_HOST_PATH, {"-c", quietIni});
  HostConnection connection(host, Engine::WebKit, 30000);
  Figures figures;
  std::vector<double> times;
  std::deque<std::pair<std::unique_ptr<PendingRequest>, Clock::time_point>> inFlight;
  const Clock::time_point start = Clock::now();
  std::size_t next = 0;
  while (next < urls.size() || !inFlight.empty()) {
    while (next < urls.size() && inFlight.size() < maxInFlight) {
      inFlight.emplace_back(connection.Submit(urls[next++], RequestOptions()), Clock::now());
    }
    const PageResult result = inFlight.front().first->Wait(330000);
    times.push_back(Ms(Clock::now() - inFlight.front().second));
    figures.failures += result.kind == PageResult::Kind::Page && !result.bitmap.empty() ? 0 : 1;
    inFlight.pop_front();
  }
  figures.pagesPerSecond = urls.size() / (Ms(Clock::now() - start) / 1000.0);
  figures.medianMs = Median(times);
  figures.peakMiB = PeakMiB(host.Pid());
  connection.RequestStop();
  host.WaitForExit(30000);
  return figures;
}

Figures RunTheirs(const std::vector<std::string>& urls, const std::string& scratch) {
  Figures figures;
  std::vector<double> times;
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
    times.push_back(Ms(Clock::now() - begin));
    figures.peakMiB = std::max(figures.peakMiB, usage.ru_maxrss / 1024.0);
    figures.failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(out) ? 0 : 1;
    fs::remove(out);
  }
  figures.pagesPerSecond = urls.size() / (Ms(Clock::now() - start) / 1000.0);
  figures.medianMs = Median(times);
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

// render_client on `urls` against wkhtmltoimage writing PNG, one process
// per page; prints pages per second and PNG bytes of each.
void CompareTools(const std::vector<std::string>& urls, const std::string& scratch) {
  const std::string ours = scratch + "/tool-out";
  std::vector<std::string> args = {KUVO_RENDER_CLIENT, "--quiet", "--out", ours};
  args.insert(args.end(), urls.begin(), urls.end());
  Clock::time_point start = Clock::now();
  const Kuvo::Testing::ProgramRun run = Kuvo::Testing::RunProgram(args);
  const double oursPerSecond = urls.size() / (Ms(Clock::now() - start) / 1000.0);
  const std::uintmax_t oursBytes = PngBytes(ours);

  const std::string theirs = scratch + "/peer-out";
  fs::create_directories(theirs);
  start = Clock::now();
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
  std::printf("\ntools on docs: render_client %.2f pages/s, %.1f MiB of PNG (exit %d); "
              "wkhtmltoimage %.2f pages/s, %.1f MiB of PNG (%d failed)\n",
              oursPerSecond, oursBytes / 1048576.0, run.exitCode, theirsPerSecond, theirsBytes / 1048576.0, failures);
  std::printf("  speed %.2fx (goal >= 2x), PNG size %.2fx (goal <= 1x)\n", oursPerSecond / theirsPerSecond,
              static_cast<double>(oursBytes) / static_cast<double>(theirsBytes));
  fs::remove_all(ours);
  fs::remove_all(theirs);
}


}  // namespace

int main() {
  char folder[] = "/tmp/kuvo-peers-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    return 2;
  }
  const std::string root = folder;
  int status = 0;
  {
    const std::vector<std::string> docs = Kuvo::Bench::CopyDocumentationPages(root);
    const std::string quietIni = root + "/quiet.ini";
    std::ofstream(quietIni) << "[Kuvo.browser.webkit.Server]\nlogLevel=WARN\n";
    Kuvo::Testing::FixtureServer server(std::string(), {"--root", root});
    std::vector<std::pair<std::string, std::vector<std::string>>> sets = {
        {"small", std::vector<std::string>(20, server.Url("/page"))},
        {"long", std::vector<std::string>(3, server.Url("/long?h=20000"))},
        {"docs", {}}};
    for (const std::string& name : docs) {
      sets[2].second.push_back(server.Url("/files/" + name));
    }
    std::printf("%-6s %6s | %10s %10s %10s | %10s %10s %10s | %8s %8s %8s\n", "set", "pages", "ours p/s",
                "median ms", "peak MiB", "peer p/s", "median ms", "peak MiB", "speed", "median", "memory");
    for (const auto& set : sets) {
      // The long page one at a time, so that its peak memory is one page's.
      const Figures ours = RunOurs(set.second, quietIni, set.first == "long" ? 1 : 4);
      const Figures theirs = RunTheirs(set.second, root);
      std::printf("%-6s %6zu | %10.2f %10.0f %10.0f | %10.2f %10.0f %10.0f | %7.2fx %7.2fx %7.2fx\n",
                  set.first.c_str(), set.second.size(), ours.pagesPerSecond, ours.medianMs, ours.peakMiB,
                  theirs.pagesPerSecond, theirs.medianMs, theirs.peakMiB,
                  ours.pagesPerSecond / theirs.pagesPerSecond, ours.medianMs / theirs.medianMs,
                  ours.peakMiB / theirs.peakMiB);
      if (ours.failures + theirs.failures != 0) {
        std::printf("       failures: ours %d, peer %d\n", ours.failures, theirs.failures);
        status = 1;
      }
    }
    std::printf("\nGoals: docs speed >= 1.5x; long memory <= 1.2x (ratios are ours / peer).\n");
    CompareTools(sets[2].second, root);
  }
  fs::remove_all(root);
  return status;
}
