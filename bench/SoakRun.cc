// Soak run: one render_host_webkit serves N requests (default 1000) for the
// fixture pages, 4 in flight, through the client library. The pages cycle
// through plain, scripted, dialog, long, noisy, XML, redirected, erroneous
// and spilled (over the record limit) pages with their options.
//
// Reported: answers by kind, the host's resident memory after the first
// 100 answers, at its peak and at the end, the named objects in /dev/shm
// before the host starts and after it ended, and the spill files left in the
// host's temporary folder and in /tmp. Goals: every request answered (pages
// and error answers; no dead, failed or timed-out request), final memory
// within 1.5x of the memory after 100 answers, no object and no spill file
// left. The exit code is 0 when every goal is met.
// Run: bench/soak [N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ClientError.h"
#include "FixtureServer.h"
#include "HostConnection.h"
#include "HostProcess.h"
#include "PageResult.h"
#include "PendingRequest.h"
#include "PrivateTemp.h"
#include "RequestOptions.h"
#include "ScopedEnv.h"
#include "ShmTest.h"

namespace {

using namespace Kuvo::Client;

constexpr std::size_t kInFlight = 4;
constexpr std::size_t kWarmUpAnswers = 100;
constexpr int kPageTimeoutMs = 120000;
constexpr double kMemoryGrowthGoal = 1.5;

struct Page {
  std::string path;
  RequestOptions options;
};

std::vector<Page> Pages() {
  std::vector<Page> pages = {{"/page", {}},          {"/boxes", {}},       {"/serializer", {}},
                             {"/images", {}},        {"/long?h=3000", {}}, {"/status/404", {}},
                             {"/redirect/2", {}},    {"/xml", {}},         {"/dialogs", {}},
                             {"/popups", {}},        {"/noise?w=600&h=600", {}},
                             {"/huge?mb=6", {}},     {"/post", {}},        {"/cookies", {}},
                             {"/boxes", {}},         {"/serializer", {}}};
  pages[12].options.post = "a=1&b=2";
  pages[13].options.cookie = "a=1; b=2";
  pages[14].options.coordinate = true;
  pages[15].options.vorn = true;
  pages[0].options.script = "document.title = 'soaked';";
  return pages;
}

// A field of /proc/<pid>/status in MiB, or 0.
double StatusMiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

std::size_t ShmObjects() { return Kuvo::Testing::EntriesContaining("/dev/shm", "Kuvo_").size(); }

std::size_t SpillFiles(const std::string& folder) {
  return Kuvo::Testing::EntriesContaining(folder, "_BWIMPL_").size();
}

struct Figures {
  std::map<std::string, std::size_t> kinds;
  std::map<std::string, std::size_t> notPages;  // "<kind> <path>"
  double warmMiB = 0;
  double peakMiB = 0;
  double finalMiB = 0;
  int exitCode = -1;
};

typedef std::deque<std::pair<std::unique_ptr<PendingRequest>, std::string>> InFlight;

// Takes the oldest request's answer (or its failure) and counts it.
void TakeOldest(InFlight& inFlight, Figures& figures) {
  std::string kind;
  try {
    kind = KindName(inFlight.front().first->Wait(kPageTimeoutMs).kind);
  } catch (const ResultTimeOutError&) {
    kind = "timeout";
  } catch (const std::exception& error) {
    std::fprintf(stderr, "soak: %s\n", error.what());
    kind = "failed";
  }
  ++figures.kinds[kind];
  if (kind != "page") {
    ++figures.notPages[kind + " " + inFlight.front().second];
  }
  inFlight.pop_front();
}

Figures Soak(std::size_t requests, const Kuvo::Testing::FixtureServer& server, const std::string& ini) {
  const std::vector<Page> pages = Pages();
  HostProcess host(KUVO_WEBKIT_HOST_PATH, {"-c", ini}, std::size_t(4096) << 20);
  HostConnection connection(host, Engine::WebKit, 30000);
  Figures figures;
  InFlight inFlight;
  std::size_t sent = 0;
  std::size_t answered = 0;
  while (answered < requests) {
    while (sent < requests && inFlight.size() < kInFlight) {
      const Page& page = pages[sent++ % pages.size()];
      try {
        inFlight.emplace_back(connection.Submit(server.Url(page.path), page.options), page.path);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "soak: %s\n", error.what());
        ++figures.kinds["refused"];
        ++answered;
      }
    }
    if (!inFlight.empty()) {
      TakeOldest(inFlight, figures);
      ++answered;
    }
    if (answered == kWarmUpAnswers) {
      figures.warmMiB = StatusMiB(host.Pid(), "VmRSS");
    }
    if (answered % 100 == 0) {
      std::fprintf(stderr, "\r%zu/%zu", answered, requests);
    }
  }
  std::fprintf(stderr, "\n");
  figures.finalMiB = StatusMiB(host.Pid(), "VmRSS");
  figures.peakMiB = StatusMiB(host.Pid(), "VmHWM");
  connection.RequestStop();
  const auto end = host.WaitForExit(60000);
  figures.exitCode = end ? end->code : -1;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  if (requests < kWarmUpAnswers) {
    std::fprintf(stderr, "soak: give at least %zu requests\n", kWarmUpAnswers);
    return 2;
  }
  const std::size_t shmBefore = ShmObjects();
  const std::size_t tmpSpillBefore = SpillFiles("/tmp");
  Kuvo::Testing::PrivateTemp temp("soak");
  const Kuvo::Testing::ScopedEnv tmpDir("TMPDIR", temp.Path());
  const Kuvo::Testing::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", temp.Path());
  const std::string ini = temp.Path() + "/host.ini";
  std::ofstream(ini) << "[Kuvo.browser.webkit.Server]\nlogLevel=WARN\nlogFile=" << temp.Path() << "/host.log\n";
  const Kuvo::Testing::FixtureServer server;

  const Figures figures = Soak(requests, server, ini);
  const std::size_t shmAfter = ShmObjects();
  const std::size_t spillLeft = SpillFiles(temp.Path());
  const std::size_t tmpSpillAfter = SpillFiles("/tmp");

  std::size_t answers = 0;
  std::printf("soak: %zu requests, %zu in flight, one render_host_webkit\n", requests, kInFlight);
  for (const auto& kind : figures.kinds) {
    std::printf("  %-8s %zu\n", kind.first.c_str(), kind.second);
    if (kind.first == "page" || kind.first == "error") {
      answers += kind.second;
    }
  }
  for (const auto& notPage : figures.notPages) {
    std::printf("    %s: %zu\n", notPage.first.c_str(), notPage.second);
  }
  const double growth = figures.warmMiB > 0 ? figures.finalMiB / figures.warmMiB : 0;
  std::printf("  host memory: %.1f MiB after %zu answers, peak %.1f MiB, final %.1f MiB (final / after %zu: %.2f)\n",
              figures.warmMiB, kWarmUpAnswers, figures.peakMiB, figures.finalMiB, kWarmUpAnswers, growth);
  std::printf("  host exit code: %d\n", figures.exitCode);
  std::printf("  /dev/shm objects: %zu before, %zu after\n", shmBefore, shmAfter);
  std::printf("  spill files left: %zu in the host's TMPDIR, %zu in /tmp (%zu before)\n", spillLeft, tmpSpillAfter,
              tmpSpillBefore);

  const bool everyAnswer = answers == requests;
  const bool memory = growth > 0 && growth <= kMemoryGrowthGoal;
  const bool clean = shmAfter <= shmBefore && spillLeft == 0 && tmpSpillAfter <= tmpSpillBefore;
  std::printf("goals: every request answered %s; memory within %.1fx %s; nothing left behind %s\n",
              everyAnswer ? "met" : "MISSED", kMemoryGrowthGoal, memory ? "met" : "MISSED", clean ? "met" : "MISSED");
  return everyAnswer && memory && clean && figures.exitCode == 0 ? 0 : 1;
}
