// The sides that peer_bench compares, each run on a list of page URLs and
// measured the same way into Figures: our hosts through the client library
// (RunHost), one wkhtmltoimage process per page (RunWkhtmltoimage), and
// bench/puppeteer/capture.js (RunPuppeteer). A new peer is a new runner
// here and a row in PeerBench.cc. A side that fails counts its pages as
// failures and, where it can tell, says why in Figures::problem.
//
// RunSampled runs a program to its end with the memory of its process tree
// sampled meanwhile; the runners and the tool comparison use it.
#ifndef KUVO_BENCH_PEERRUNNERS_H
#define KUVO_BENCH_PEERRUNNERS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "HostConnection.h"
#include "RunProgram.h"

namespace Kuvo {
namespace Bench {

typedef std::chrono::steady_clock Clock;

// The hosts lay pages out at their default viewport; puppeteer gets the
// same one.
constexpr int kViewportWidth = 800;
constexpr int kViewportHeight = 600;

struct Figures {
  double seconds = 0;  // the timed part
  std::vector<double> times;  // per page, ms
  double peakMiB = 0;
  int failures = 0;
  std::string problem;  // why the run gave no figures

  double PagesPerSecond() const { return seconds > 0 ? times.size() / seconds : 0; }
};

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `urls` through one host of `engine`, `maxInFlight` requests at once. The
// webkit host's peak is its VmHWM (it starts no other process); the mshtml
// host's is that of its process tree, and its timing starts once it has
// answered about:blank (its browser's start-up, in `startUpMs`). A host that
// fails or ends under the run fails the pages it has not answered.
Figures RunHost(Client::Engine engine, const std::vector<std::string>& urls, const std::string& quietIni,
                std::size_t maxInFlight, double* startUpMs = nullptr);

// One `wkhtmltoimage --format bmp` per page into `scratch`; the peak is the
// largest process's maximum resident set.
Figures RunWkhtmltoimage(const std::vector<std::string>& urls, const std::string& scratch);

// bench/puppeteer/capture.js on `urls` with `tabs` tabs at the hosts'
// viewport; its timings come from its JSON line, the peak from its
// process tree.
Figures RunPuppeteer(const std::vector<std::string>& urls, std::size_t tabs, const std::string& scratch);

// Runs `args` (args[0] is the program, looked up in PATH) to its end with
// its output captured (through files in `scratch`), sampling the memory of
// its process tree meanwhile into `peakMiB`, and that of the program alone
// into `ownPeakMiB` when given.
Testing::ProgramRun RunSampled(const std::vector<std::string>& args, const std::string& scratch, double* peakMiB,
                               double* ownPeakMiB = nullptr);

}  // namespace Bench
}  // namespace Kuvo

#endif
