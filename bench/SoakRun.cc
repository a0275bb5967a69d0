// Soak run: one render_host_webkit serves N requests (default 1000) for the
// fixture pages, 4 in flight, through the client library, logging at DEBUG.
// The pages cycle through plain, scripted, dialog, pop-up loop, long, noisy,
// XML, redirect chain, erroneous, repeated (the same page again) and spilled
// (over the record limit) pages with their options, long pages between the
// others. One slow page more is kept in flight all the time, so that the
// host never goes its `keep` time idle while the soak reads an answer (it
// would end itself).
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

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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
                             {"/redirect/3", {}},    {"/xml", {}},         {"/dialogs", {}},
                             {"/popups", {}},        {"/noise?w=600&h=600", {}},
                             {"/huge?mb=6", {}},     {"/post", {}},        {"/cookies", {}},
                             {"/boxes", {}},         {"/serializer", {}},  {"/long?h=12000", {}},
                             {"/status/500", {}},    {"/xhtml", {}},       {"/counted?key=soak", {}},
                             {"/redirect/1", {}},    {"/counted?key=soak", {}}};
  pages[12].options.post = "a=1&b=2";
  pages[13].options.cookie = "a=1; b=2";
  pages[14].options.coordinate = true;
  pages[15].options.vorn = true;
  pages[0].options.script = "document.title = 'soaked';";
  pages[21].options.coordinate = true;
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
  int exitSignal = 0;
  std::size_t kept = 0;  // slow pages that kept the host busy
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

// Keeps one slow page in flight on `connection` until `stop`, so that the
// host is never idle for its `keep` time while the soak reads an answer: a
// host ends itself once it has had nothing unfinished and answered nothing
// for `keep` ms (2000 by default). Answers how many it sent.
std::size_t KeepBusy(HostConnection& connection, const std::string& url, const std::atomic<bool>& stop) {
  RequestOptions options;
  options.snapshot = false;
  std::size_t kept = 0;
  while (!stop) {
    try {
      connection.Submit(url, options)->Wait(kPageTimeoutMs);
      ++kept;
    } catch (const std::exception&) {
      break;  // the host is gone; the soak reports it
    }
  }
  return kept;
}

Figures Soak(std::size_t requests, const Kuvo::Testing::FixtureServer& server, const std::string& ini) {
  const std::vector<Page> pages = Pages();
  HostProcess host(KUVO_WEBKIT_HOST_PATH, {"-c", ini}, HostProcess::kHostsCanBeLimited ? std::size_t(4096) << 20 : 0);
  HostConnection connection(host, Engine::WebKit, 30000);
  Figures figures;
  std::atomic<bool> stopKeeper(false);
  std::future<std::size_t> keeper = std::async(std::launch::async, KeepBusy, std::ref(connection),
                                               server.Url("/slow?ms=1000"), std::cref(stopKeeper));
  InFlight inFlight;
  std::size_t sent = 0;
  std::size_t answered = 0;
  while (answered < requests) {
    while (sent < requests && inFlight.size() < kInFlight) {
      const Page& page = pages[sent++ % pages.size()];
      try {
        inFlight.emplace_back(connection.Submit(server.Url(page.path), page.options), page.path);
      } catch (const std::exception& error) {
        // The host no longer takes requests: the rest are refused.
        std::fprintf(stderr, "soak: %s\n", error.what());
        figures.kinds["refused"] += requests - sent + 1;
        answered += requests - sent + 1;
        sent = requests;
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
  stopKeeper = true;
  figures.kept = keeper.get();
  figures.finalMiB = StatusMiB(host.Pid(), "VmRSS");
  figures.peakMiB = StatusMiB(host.Pid(), "VmHWM");
  connection.RequestStop();
  const auto end = host.WaitForExit(60000);
  figures.exitCode = end ? end->code : -1;
  figures.exitSignal = end ? end->signal : 0;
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
  std::ofstream(ini) << "[Kuvo.browser.webkit.Server]\nlogLevel=DEBUG\nlogFile=" << temp.Path() << "/host.log\n";
  const Kuvo::Testing::FixtureServer server;

  const Figures figures = Soak(requests, server, ini);
  const std::size_t shmAfter = ShmObjects();
  const std::size_t spillLeft = SpillFiles(temp.Path());
  const std::size_t tmpSpillAfter = SpillFiles("/tmp");

  std::size_t answers = 0;
  std::printf("soak: %zu requests, %zu in flight, one render_host_webkit (and %zu slow pages beside them)\n",
              requests, kInFlight, figures.kept);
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
  std::printf("  host exit code: %d%s\n", figures.exitCode,
              figures.exitSignal != 0 ? (" (signal " + std::to_string(figures.exitSignal) + ")").c_str() : "");
  std::printf("  /dev/shm objects: %zu before, %zu after\n", shmBefore, shmAfter);
  std::printf("  spill files left: %zu in the host's TMPDIR, %zu in /tmp (%zu before)\n", spillLeft, tmpSpillAfter,
              tmpSpillBefore);

  const bool everyAnswer = answers == requests;
  const bool memory = growth > 0 && growth <= kMemoryGrowthGoal;
  const bool clean = shmAfter <= shmBefore && spillLeft == 0 && tmpSpillAfter <= tmpSpillBefore;
  std::printf("goals: every request answered %s; memory within %.1fx %s; nothing left behind %s\n",
              everyAnswer ? "met" : "MISSED", kMemoryGrowthGoal, memory ? "met" : "MISSED", clean ? "met" : "MISSED");
  if (!everyAnswer || figures.exitCode != 0) {
    // The host's DEBUG log tells what happened; keep it beyond the run.
    std::filesystem::copy_file(temp.Path() + "/host.log", "soak-host.log",
                               std::filesystem::copy_options::overwrite_existing);
    std::printf("the host's log: soak-host.log\n");
  }
  return everyAnswer && memory && clean && figures.exitCode == 0 ? 0 : 1;
}
