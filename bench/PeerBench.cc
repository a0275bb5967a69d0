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
// at the hosts' default viewport (800 x 600). Ours: as for the webkit host, but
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
//
// The sides are run by PeerRunners.cc; this file chooses the sets and the
// pairs, and prints the rows.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "DocumentationPages.h"
#include "FixtureServer.h"
#include "HostConnection.h"
#include "PeerRunners.h"
#include "RunProgram.h"

namespace Kuvo {
namespace Bench {
namespace {

using Client::Engine;
namespace fs = std::filesystem;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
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
    failures += Testing::RunProgram({"/usr/bin/wkhtmltoimage", "-q", "--format", "png", urls[i], out})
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

// The whole comparison; answers the exit status.
int Run() {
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
                kViewportWidth, kViewportHeight);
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

}  // namespace
}  // namespace Bench
}  // namespace Kuvo

int main() { return Kuvo::Bench::Run(); }
