// The sides that peer_bench compares, each run on a list of page URLs and
// measured the same way: our hosts through the client library (RunHost), one
// wkhtmltoimage process per page (RunWkhtmltoimage), and
// bench/puppeteer/capture.js (RunPuppeteer) into Figures; the same sides
// printing PDFs (RunHostPdf, RunWkhtmltopdf, RunPuppeteerPdf) into Figures
// too; whole programs as a user runs them (RunTool, RunWkhtmltoimagePng)
// into ToolFigures. A new peer is a new runner here and a row in
// PeerBench.cc. A side that fails counts its pages as failures and, where
// it can tell, says why in `problem`.
//
// A PDF side empties its folder `out`, then writes each page's PDF there as
// <index>.pdf (index: the page's place in `urls`), outside the page's own
// time but inside the run's (wkhtmltopdf writes its file within its
// process's time); a page counts as failed when its PDF is missing or does
// not begin with "%PDF-". Every side prints on A4 with 10 mm margins (the
// hosts' default) and without backgrounds.
//
// CPU time is that of the run's whole process tree, user and system, read
// with getrusage(RUSAGE_CHILDREN) around the run once every process of the
// tree has been reaped. Chromium leaves some of its helpers to be reaped by
// someone else (its zygote and crash handler outlive the browser process),
// so the first run makes this process a child subreaper: orphans of a run's
// tree are reparented to it, and the run reaps them before it reads the
// time. Nothing else of this process may reap children meanwhile.
//
// RunSampled runs a program to its end with the memory of its process tree
// sampled meanwhile; the runners and the tool comparison use it.
#ifndef KUVO_BENCH_PEERRUNNERS_H
#define KUVO_BENCH_PEERRUNNERS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  double cpuMs = 0;  // the whole run's, start-up and shutdown included (0: not measured)
  std::uintmax_t pdfBytes = 0;  // of the PDF files a PDF side wrote
  int failures = 0;
  std::string problem;  // why the run gave no figures, or why pages failed

  double PagesPerSecond() const { return seconds > 0 ? times.size() / seconds : 0; }
  double CpuMsPerPage() const { return times.empty() ? 0 : cpuMs / times.size(); }
};

// A program (or a batch of them) timed from its start to its end.
struct ToolFigures {
  double seconds = 0;
  std::size_t pages = 0;
  double ownPeakMiB = 0;  // the program alone, without what it started
  double cpuMs = 0;
  std::uintmax_t pngBytes = 0;  // of the PNG files it wrote
  int failures = 0;  // pages
  std::string problem;

  double PagesPerSecond() const { return seconds > 0 ? pages / seconds : 0; }
};

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `urls` through one host of `engine`, `maxInFlight` requests at once. The
// webkit host's peak is its VmHWM (it starts no other process); the mshtml
// host's is that of its process tree, and its timing starts once it has
// answered about:blank (its browser's start-up, in `startUpMs`). A host that
// fails or ends under the run fails the pages it has not answered; one that
// does not end within 30 s of being asked to stop is killed, and that is a
// problem too.
Figures RunHost(Client::Engine engine, const std::vector<std::string>& urls, const std::string& quietIni,
                std::size_t maxInFlight, double* startUpMs = nullptr);

// One `wkhtmltoimage --format bmp` per page into `scratch`, one at a time;
// the peak is the largest process's maximum resident set.
Figures RunWkhtmltoimage(const std::vector<std::string>& urls, const std::string& scratch);

// RunHost with each page printed (`pdf`, `pdfPaper` A4) into `out`. The
// reasons of failed pages go to `problem`, each with its count.
Figures RunHostPdf(Client::Engine engine, const std::vector<std::string>& urls, const std::string& quietIni,
                   std::size_t maxInFlight, const std::string& out, double* startUpMs = nullptr);

// One `wkhtmltopdf --page-size A4 --no-background` per page into `out`, one
// at a time, with the four margins given as 10 mm (its own top and bottom
// margins are narrower); the peak is the largest process's maximum
// resident set.
Figures RunWkhtmltopdf(const std::vector<std::string>& urls, const std::string& out);

// bench/puppeteer/pdf.js on `urls` with `tabs` tabs into `out`; timings
// from its JSON line, the peak from its process tree, as RunPuppeteer.
Figures RunPuppeteerPdf(const std::vector<std::string>& urls, std::size_t tabs, const std::string& out,
                        const std::string& scratch);

// bench/puppeteer/capture.js on `urls` with `tabs` tabs at the hosts'
// viewport; its timings come from its JSON line, the peak from its
// process tree.
Figures RunPuppeteer(const std::vector<std::string>& urls, std::size_t tabs, const std::string& scratch);

// Runs `args`, which write their PNG files into the folder `out`, as
// RunSampled does, for `pages` pages; an exit status other than 0 fails
// them all. `out` is made before and removed after the run.
ToolFigures RunTool(const std::vector<std::string>& args, const std::string& out, std::size_t pages,
                    const std::string& scratch);

// One `wkhtmltoimage --format png` per page into `out`, `atOnce` processes
// at a time, timed as a whole; `out` is made before and removed after the
// run.
ToolFigures RunWkhtmltoimagePng(const std::vector<std::string>& urls, const std::string& out, std::size_t atOnce);

// What RunSampled measured of a program's run.
struct SampledRun {
  Testing::ProgramRun run;
  double seconds = 0;  // from its start to its exit
  double peakMiB = 0;  // its process tree's
  double ownPeakMiB = 0;  // its own
  double cpuMs = 0;  // its process tree's
};

// Runs `args` (args[0] is the program, looked up in PATH) to its end with
// its output captured (through files in `scratch`), sampling the memory of
// its process tree and its own meanwhile.
SampledRun RunSampled(const std::vector<std::string>& args, const std::string& scratch);

}  // namespace Bench
}  // namespace Kuvo

#endif
