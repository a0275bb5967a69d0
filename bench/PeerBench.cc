// The two hosts against their peers on the same local pages, one after the
// other in one run:
//   small  the fixture's small page, 20 times;
//   long   a 1024 x 20000 page with coloured bands, 3 times;
//   docs   20 HTML documentation pages copied from /usr/share/doc.
// Every figure is a ratio ours / theirs from this run. Where the sides run
// several rounds, they alternate (ours, theirs, ours, theirs, ...) so that
// the machine's drifts fall on both alike, and each figure is the median of
// its rounds.
//
// render_host_webkit against wkhtmltoimage, one round. Ours: one host per
// set, one client with 4 requests in flight (1 for the long page, so that
// its peak memory is that of one page; each answer is taken as it arrives
// and its slot refilled at once), snapshots on (the default). Theirs:
// one `wkhtmltoimage --format bmp` process per page, as it is used. Printed
// per set: pages per second, per-page median time and peak memory (the
// host's VmHWM; the largest wkhtmltoimage process's maximum resident set),
// and the ratios ours / theirs.
//
// render_host_mshtml against puppeteer-core, both driving /usr/bin/chromium
// at the hosts' default viewport (800 x 600), 3 rounds. Ours: as for the
// webkit host, but the timing starts once the host has answered one
// about:blank request, so that its browser's start-up is outside the timings
// as it is on the other side. Theirs: bench/puppeteer/capture.js, the same
// number of tabs as we have requests in flight, page.goto up to the load
// event, then a full-page PNG screenshot; browser launch and tab creation
// are outside its timings. Printed per set: pages per second, per-page
// median, peak memory of the whole process tree (the host or node, and the
// Chromium processes below it, sampled every 20 ms) and CPU time per page
// (user and system of that whole tree from start to exit, so both include
// their browser's start-up), and the ratios ours / theirs.
//
// Then the tools as a user runs them, on the documentation pages, 3 rounds:
// render_client (default hosts, PNG and HTML outputs) with each engine
// against `wkhtmltoimage --format png`, one process per page, 2 at a time:
// pages per second of the whole processes and the total size of the PNG
// files. Last, the time to the first answer: `render_client --engine
// mshtml` on the small page against bench/puppeteer/single.js (launch,
// one page, screenshot to a file, close), both whole processes, 3 rounds.
//
// Then PDFs, A4 with 10 mm margins and no background on every side, on the
// documentation pages and a long text document (3 times, one at a time), 3
// alternating rounds each: render_host_webkit against wkhtmltopdf, one
// process per page; render_host_mshtml against bench/puppeteer/pdf.js
// (page.pdf at the load event, as many tabs as we have requests in flight,
// launch outside the timings). Each side writes every PDF into its own
// folder, and a page counts only when its PDF begins with "%PDF-". Printed
// per set as for the images, and the PDF sizes.
//
// A summary of the goals ends the output. The exit status is not 0 when
// pages failed; a missed goal does not change it.
// Run: bench/peers (installs wkhtmltopdf and puppeteer-core when missing).
// Arguments: --pdf runs the PDF comparison alone; --keep-pdfs DIR keeps
// the PDFs of the last round of each side in DIR/<side>-<set>/ (by
// default they go with the run's scratch folder).
//
// The sides are run by PeerRunners.cc; this file chooses the sets and the
// pairs, and prints the rows.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DocumentationPages.h"
#include "FixtureServer.h"
#include "HostConnection.h"
#include "PeerRunners.h"

namespace Kuvo {
namespace Bench {
namespace {

using Client::Engine;
namespace fs = std::filesystem;

// Rounds of each side in the comparisons that take medians.
constexpr int kRounds = 3;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double Ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

// Runs each of `sides` in turn, `rounds` times over; answers each side's
// runs in round order.
template <typename Result>
std::vector<std::vector<Result>> Alternate(int rounds, const std::vector<std::function<Result()>>& sides) {
  std::vector<std::vector<Result>> runs(sides.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t side = 0; side < sides.size(); ++side) {
      runs[side].push_back(sides[side]());
    }
  }
  return runs;
}

// The median over `runs` of `figure` of each.
template <typename Result, typename Figure>
double MedianOf(const std::vector<Result>& runs, Figure figure) {
  std::vector<double> values;
  for (const Result& run : runs) {
    values.push_back(figure(run));
  }
  return Median(values);
}

// One side of a host comparison over its rounds: the median of each figure.
struct Medians {
  double pagesPerSecond = 0;
  double pageMs = 0;  // the median over rounds of each round's per-page median
  double peakMiB = 0;
  double cpuMsPerPage = 0;
};

Medians MediansOf(const std::vector<Figures>& rounds) {
  Medians medians;
  medians.pagesPerSecond = MedianOf(rounds, [](const Figures& f) { return f.PagesPerSecond(); });
  medians.pageMs = MedianOf(rounds, [](const Figures& f) { return Median(f.times); });
  medians.peakMiB = MedianOf(rounds, [](const Figures& f) { return f.peakMiB; });
  medians.cpuMsPerPage = MedianOf(rounds, [](const Figures& f) { return f.CpuMsPerPage(); });
  return medians;
}

// A goal on ratios ours / theirs (one per set, or one alone): each at least
// `bound` (speeds), or at most `bound` (times, CPU, memory). A ratio of 0
// means a side gave no figure, and misses; so does any failed page of the
// runs the ratios come from, since a page that failed fast is no figure.
struct Goal {
  std::string what;
  bool atLeast = true;
  double bound = 1;
  std::vector<std::pair<std::string, double>> ratios;  // label (may be empty), ratio
  int failedPages = 0;  // in the runs behind the ratios

  std::string Text() const {
    char text[32];
    std::snprintf(text, sizeof text, "%s %.1fx", atLeast ? ">=" : "<=", bound);
    return text;
  }

  bool Met() const {
    return failedPages == 0 && !ratios.empty() && std::all_of(ratios.begin(), ratios.end(), [this](const auto& ratio) {
             return ratio.second > 0 && (atLeast ? ratio.second >= bound : ratio.second <= bound);
           });
  }
};

void PrintGoals(const std::vector<Goal>& goals) {
  std::printf("\nGoals (ratios ours / peer, medians of %d rounds):\n", kRounds);
  for (std::size_t i = 0; i < goals.size(); ++i) {
    std::string measured;
    for (const auto& ratio : goals[i].ratios) {
      char text[64];
      std::snprintf(text, sizeof text, "%s%s%.2fx", measured.empty() ? "" : ", ", ratio.first.c_str(), ratio.second);
      measured += text;
    }
    if (goals[i].failedPages > 0) {
      measured += " (" + std::to_string(goals[i].failedPages) + " failed pages)";
    }
    std::printf("  %zu. %s (goal %s): %s  %s\n", i + 1, goals[i].what.c_str(), goals[i].Text().c_str(),
                measured.c_str(), goals[i].Met() ? "PASS" : "MISS");
  }
}

void PrintHeader(const char* ours, const char* theirs, bool withCpu) {
  const char* cpu = withCpu ? " CPU ms/pg" : "";
  std::printf("%-6s %6s | %10s %10s %10s%s | %10s %10s %10s%s | %8s %8s %8s%s\n", "set", "pages", ours,
              "median ms", "peak MiB", cpu, theirs, "median ms", "peak MiB", cpu, "speed", "median", "memory",
              withCpu ? "      CPU" : "");
}

void PrintRow(const std::string& set, std::size_t pages, const Medians& ours, const Medians& theirs, bool withCpu) {
  auto cpu = [withCpu](double ms) {
    char text[16];
    std::snprintf(text, sizeof text, " %10.0f", ms);
    return std::string(withCpu ? text : "");
  };
  std::string cpuRatio;
  if (withCpu) {
    char text[16];
    std::snprintf(text, sizeof text, " %7.2fx", Ratio(ours.cpuMsPerPage, theirs.cpuMsPerPage));
    cpuRatio = text;
  }
  std::printf("%-6s %6zu | %10.2f %10.0f %10.0f%s | %10.2f %10.0f %10.0f%s | %7.2fx %7.2fx %7.2fx%s\n",
              set.c_str(), pages, ours.pagesPerSecond, ours.pageMs, ours.peakMiB, cpu(ours.cpuMsPerPage).c_str(),
              theirs.pagesPerSecond, theirs.pageMs, theirs.peakMiB, cpu(theirs.cpuMsPerPage).c_str(),
              Ratio(ours.pagesPerSecond, theirs.pagesPerSecond), Ratio(ours.pageMs, theirs.pageMs),
              Ratio(ours.peakMiB, theirs.peakMiB), cpuRatio.c_str());
}

// The failed pages of all `runs` (Figures or ToolFigures) of every side.
template <typename Run>
int FailedPages(const std::vector<std::vector<Run>>& runs) {
  int failures = 0;
  for (const std::vector<Run>& side : runs) {
    for (const Run& run : side) {
      failures += run.failures;
    }
  }
  return failures;
}

// Prints the failures and problems of each side's runs (Figures or
// ToolFigures); answers whether there were none.
template <typename Run>
bool ReportFailures(const std::vector<std::pair<const char*, const std::vector<Run>*>>& sides) {
  bool good = true;
  for (const auto& side : sides) {
    int failures = 0;
    for (std::size_t round = 0; round < side.second->size(); ++round) {
      const Run& run = (*side.second)[round];
      failures += run.failures;
      if (!run.problem.empty()) {
        std::printf("       %s, round %zu: %s\n", side.first, round + 1, run.problem.c_str());
        good = false;
      }
    }
    if (failures > 0) {
      std::printf("       %s: %d failed pages\n", side.first, failures);
      good = false;
    }
  }
  return good;
}

// render_host_webkit against wkhtmltoimage (one round); answers whether
// no page failed.
bool CompareWebKit(const std::vector<std::pair<std::string, std::vector<std::string>>>& sets,
                   const std::string& quietIni, const std::string& scratch) {
  std::printf("render_host_webkit against wkhtmltoimage (ratios ours / peer)\n");
  PrintHeader("webkit p/s", "wkhtml p/s", false);
  bool good = true;
  for (const auto& set : sets) {
    // The long page one at a time, so that its peak memory is one page's.
    const std::size_t inFlight = set.first == "long" ? 1 : 4;
    const std::vector<std::vector<Figures>> runs = Alternate<Figures>(
        1, {[&] { return RunHost(Engine::WebKit, set.second, quietIni, inFlight); },
            [&] { return RunWkhtmltoimage(set.second, scratch); }});
    PrintRow(set.first, set.second.size(), MediansOf(runs[0]), MediansOf(runs[1]), false);
    good = ReportFailures<Figures>({{"webkit", &runs[0]}, {"wkhtmltoimage", &runs[1]}}) && good;
  }
  std::printf("Goals: docs speed >= 1.5x; long memory <= 1.2x.\n");
  return good;
}

// render_host_mshtml against capture.js (kRounds rounds); adds the goals on
// speed, CPU and memory to `goals`; answers whether no page failed.
bool CompareMsHtml(const std::vector<std::pair<std::string, std::vector<std::string>>>& sets,
                   const std::string& quietIni, const std::string& scratch, std::vector<Goal>& goals) {
  std::printf("\nrender_host_mshtml against puppeteer-core, both on /usr/bin/chromium at %d x %d, both capturing "
              "at the load event, tabs reused (ratios ours / peer, medians of %d alternating rounds; memory: whole "
              "process trees; CPU: user and system of the whole process tree from start to exit per page, both "
              "including their browser's start-up)\n",
              kViewportWidth, kViewportHeight, kRounds);
  PrintHeader("mshtml p/s", "pptr p/s", true);
  Goal speed{"render_host_mshtml pages/s against puppeteer, each set", true, 1.3, {}};
  Goal cpu{"render_host_mshtml CPU per page (host and Chromium) against puppeteer (node and Chromium), each set",
           false, 1.0, {}};
  Goal memory{"render_host_mshtml peak memory of the process tree against puppeteer's, each set", false, 1.0, {}};
  std::vector<double> startUps;
  bool good = true;
  for (const auto& set : sets) {
    const std::size_t inFlight = set.first == "long" ? 1 : 4;
    const std::vector<std::vector<Figures>> runs = Alternate<Figures>(
        kRounds, {[&] {
                    double startUpMs = 0;
                    const Figures ours = RunHost(Engine::MsHtml, set.second, quietIni, inFlight, &startUpMs);
                    startUps.push_back(startUpMs);
                    return ours;
                  },
                  [&] { return RunPuppeteer(set.second, inFlight, scratch); }});
    const Medians ours = MediansOf(runs[0]);
    const Medians theirs = MediansOf(runs[1]);
    PrintRow(set.first, set.second.size(), ours, theirs, true);
    good = ReportFailures<Figures>({{"mshtml", &runs[0]}, {"puppeteer", &runs[1]}}) && good;
    speed.ratios.emplace_back(set.first + " ", Ratio(ours.pagesPerSecond, theirs.pagesPerSecond));
    cpu.ratios.emplace_back(set.first + " ", Ratio(ours.cpuMsPerPage, theirs.cpuMsPerPage));
    memory.ratios.emplace_back(set.first + " ", Ratio(ours.peakMiB, theirs.peakMiB));
    for (Goal* goal : {&speed, &cpu, &memory}) {
      goal->failedPages += FailedPages(runs);
    }
  }
  std::printf("Goals (each set): speed >= %.1fx; CPU per page <= %.1fx; memory <= %.1fx. The host's browser "
              "start-up (first answer, not timed): %.0f ms median.\n",
              speed.bound, cpu.bound, memory.bound, Median(startUps));
  goals.insert(goals.end(), {speed, cpu, memory});
  return good;
}

// render_client of each engine (its default hosts) on `urls` against
// wkhtmltoimage writing PNG, one process per page, 2 at a time; adds the
// goal of the mshtml engine to `goals`; answers whether no page failed.
bool CompareTools(const std::vector<std::string>& urls, const std::string& scratch, std::vector<Goal>& goals) {
  const char* engines[] = {"webkit", "mshtml"};
  std::vector<std::function<ToolFigures()>> sides;
  for (const char* engine : engines) {
    sides.push_back([&urls, &scratch, engine] {
      const std::string out = scratch + "/tool-out";
      std::vector<std::string> args = {KUVO_RENDER_CLIENT, "--engine", engine, "--quiet", "--out", out};
      args.insert(args.end(), urls.begin(), urls.end());
      return RunTool(args, out, urls.size(), scratch);
    });
  }
  sides.push_back([&urls, &scratch] { return RunWkhtmltoimagePng(urls, scratch + "/peer-out", 2); });
  const std::vector<std::vector<ToolFigures>> runs = Alternate<ToolFigures>(kRounds, sides);

  auto pagesPerSecond = [](const ToolFigures& f) { return f.PagesPerSecond(); };
  auto pngMiB = [](const ToolFigures& f) { return f.pngBytes / 1048576.0; };
  const std::vector<ToolFigures>& theirs = runs[2];
  const double theirsPerSecond = MedianOf(theirs, pagesPerSecond);
  std::printf("\ntools on docs (%zu pages, whole processes, medians of %d alternating rounds): wkhtmltoimage 2 at a "
              "time %.2f pages/s, %.1f MiB of PNG\n",
              urls.size(), kRounds, theirsPerSecond, MedianOf(theirs, pngMiB));
  const double speedGoals[] = {2.0, 1.5};  // webkit, mshtml
  double speeds[2] = {};
  for (std::size_t i = 0; i < 2; ++i) {
    speeds[i] = Ratio(MedianOf(runs[i], pagesPerSecond), theirsPerSecond);
    std::printf("  render_client --engine %s: %.2f pages/s, %.1f MiB of PNG; speed %.2fx (goal >= %.1fx), "
                "PNG size %.2fx; the tool's own peak %.0f MiB (goal < 300)\n",
                engines[i], MedianOf(runs[i], pagesPerSecond), MedianOf(runs[i], pngMiB), speeds[i], speedGoals[i],
                Ratio(MedianOf(runs[i], pngMiB), MedianOf(theirs, pngMiB)),
                MedianOf(runs[i], [](const ToolFigures& f) { return f.ownPeakMiB; }));
  }
  goals.push_back({"render_client --engine mshtml pages/s against wkhtmltoimage 2 at a time, docs", true,
                   speedGoals[1], {{"", speeds[1]}}, FailedPages<ToolFigures>({runs[1], runs[2]})});
  return ReportFailures<ToolFigures>(
      {{"render_client webkit", &runs[0]}, {"render_client mshtml", &runs[1]}, {"wkhtmltoimage", &runs[2]}});
}

// The first answer of one page from nothing: render_client --engine mshtml
// against single.js, both whole processes; adds the goal to `goals`;
// answers whether no run failed.
bool CompareFirstAnswer(const std::string& url, const std::string& scratch, std::vector<Goal>& goals) {
  const std::string out = scratch + "/first-out";
  const std::vector<std::vector<ToolFigures>> runs = Alternate<ToolFigures>(
      kRounds, {[&] { return RunTool({KUVO_RENDER_CLIENT, "--engine", "mshtml", "--out", out, url}, out, 1, scratch); },
                [&] {
                  return RunTool({"node", KUVO_PUPPETEER_SINGLE, "--width", std::to_string(kViewportWidth),
                                  "--height", std::to_string(kViewportHeight), url, out + "/page.png"},
                                 out, 1, scratch);
                }});
  auto ms = [](const ToolFigures& f) { return f.seconds * 1000; };
  const double oursMs = MedianOf(runs[0], ms);
  const double theirsMs = MedianOf(runs[1], ms);
  const Goal goal{"render_client --engine mshtml time to a single page's answer against puppeteer", false, 1.2,
                  {{"", Ratio(oursMs, theirsMs)}}, FailedPages(runs)};
  std::printf("\nfirst answer of one small page (whole processes from start to exit, medians of %d alternating "
              "rounds): render_client --engine mshtml %.0f ms, puppeteer single.js %.0f ms; %.2fx (goal %s)\n",
              kRounds, oursMs, theirsMs, goal.ratios[0].second, goal.Text().c_str());
  goals.push_back(goal);
  return ReportFailures<ToolFigures>({{"render_client mshtml", &runs[0]}, {"single.js", &runs[1]}});
}

// Writes a long document of plain paragraphs (about 40 A4 pages) into
// `root`; answers its name.
std::string WriteLongDocument(const std::string& root) {
  std::istringstream text(
      "the page is printed on paper with text that flows across lines and margins every word keeps its place "
      "between headings while a long document runs over many sheets of output in order");
  const std::vector<std::string> words{std::istream_iterator<std::string>(text), std::istream_iterator<std::string>()};
  const std::string name = "pdf-long.html";
  std::ofstream out(root + "/" + name);
  out << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>A long document</title></head><body>\n";
  std::uint32_t state = 1;
  for (int paragraph = 0; paragraph < 400; ++paragraph) {
    if (paragraph % 20 == 0) {
      out << "<h2>Section " << paragraph / 20 + 1 << "</h2>\n";
    }
    out << "<p>";
    for (int word = 0; word < 90; ++word) {
      state = state * 1103515245u + 12345u;
      out << (word == 0 ? "" : " ") << words[(state >> 16) % words.size()];
    }
    out << ".</p>\n";
  }
  out << "</body></html>\n";
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + root + "/" + name);
  }
  return name;
}

// A PDF side: runs `urls` with `inFlight` requests (or tabs) into the
// folder `out`.
typedef std::function<Figures(const std::vector<std::string>& urls, std::size_t inFlight, const std::string& out)>
    PdfSide;

// One host against its peer printing PDFs (kRounds alternating rounds per
// set), each side into `pdfs`/<name>-<set>; adds each set's speed ratio to
// `speed`; answers whether no page failed.
bool ComparePdfSides(const std::vector<std::pair<std::string, std::vector<std::string>>>& sets,
                     const std::string& pdfs, const std::pair<const char*, PdfSide>& ours,
                     const std::pair<const char*, PdfSide>& theirs, bool withCpu, Goal& speed) {
  char oursColumn[16];
  char theirsColumn[16];
  std::snprintf(oursColumn, sizeof oursColumn, "%.6s p/s", ours.first);
  std::snprintf(theirsColumn, sizeof theirsColumn, "%.6s p/s", theirs.first);
  PrintHeader(oursColumn, theirsColumn, withCpu);
  bool good = true;
  for (const auto& set : sets) {
    const std::size_t inFlight = set.first == "long" ? 1 : 4;
    const std::vector<std::vector<Figures>> runs = Alternate<Figures>(
        kRounds, {[&] { return ours.second(set.second, inFlight, pdfs + "/" + ours.first + "-" + set.first); },
                  [&] { return theirs.second(set.second, inFlight, pdfs + "/" + theirs.first + "-" + set.first); }});
    const Medians oursMedians = MediansOf(runs[0]);
    const Medians theirsMedians = MediansOf(runs[1]);
    PrintRow(set.first, set.second.size(), oursMedians, theirsMedians, withCpu);
    auto pdfMiB = [](const Figures& f) { return f.pdfBytes / 1048576.0; };
    std::printf("%-6s %6s   PDF files: %s %.2f MiB, %s %.2f MiB (%.2fx)\n", "", "", ours.first,
                MedianOf(runs[0], pdfMiB), theirs.first, MedianOf(runs[1], pdfMiB),
                Ratio(MedianOf(runs[0], pdfMiB), MedianOf(runs[1], pdfMiB)));
    good = ReportFailures<Figures>({{ours.first, &runs[0]}, {theirs.first, &runs[1]}}) && good;
    speed.ratios.emplace_back(set.first + " ", Ratio(oursMedians.pagesPerSecond, theirsMedians.pagesPerSecond));
    speed.failedPages += FailedPages(runs);
  }
  return good;
}

// Both hosts printing PDFs against their peers on `sets`; adds the goals on
// speed to `goals`; answers whether no page failed.
bool ComparePdf(const std::vector<std::pair<std::string, std::vector<std::string>>>& sets,
                const std::string& quietIni, const std::string& scratch, const std::string& pdfs,
                std::vector<Goal>& goals) {
  Goal webKitSpeed{"render_host_webkit PDF pages/s against wkhtmltopdf, each set", true, 1.5, {}};
  Goal msHtmlSpeed{"render_host_mshtml PDF pages/s against puppeteer's page.pdf, each set", true, 1.0, {}};
  std::printf("\nPDF: render_host_webkit against wkhtmltopdf (one process per page), A4, 10 mm margins, no "
              "background (ratios ours / peer, medians of %d alternating rounds; memory: the host's VmHWM, the "
              "largest wkhtmltopdf process's)\n",
              kRounds);
  bool good = ComparePdfSides(
      sets, pdfs,
      {"webkit",
       [&](const std::vector<std::string>& urls, std::size_t inFlight, const std::string& out) {
         return RunHostPdf(Engine::WebKit, urls, quietIni, inFlight, out);
       }},
      {"wkhtmltopdf", [](const std::vector<std::string>& urls, std::size_t,
                         const std::string& out) { return RunWkhtmltopdf(urls, out); }},
      false, webKitSpeed);
  std::printf("\nPDF: render_host_mshtml against puppeteer-core page.pdf, both on /usr/bin/chromium, both printing "
              "at the load event, tabs reused, A4, 10 mm margins, no background (ratios ours / peer, medians of %d "
              "alternating rounds; memory and CPU: whole process trees, as above)\n",
              kRounds);
  std::vector<double> startUps;
  good = ComparePdfSides(
             sets, pdfs,
             {"mshtml",
              [&](const std::vector<std::string>& urls, std::size_t inFlight, const std::string& out) {
                double startUpMs = 0;
                const Figures ours = RunHostPdf(Engine::MsHtml, urls, quietIni, inFlight, out, &startUpMs);
                startUps.push_back(startUpMs);
                return ours;
              }},
             {"puppeteer",
              [&](const std::vector<std::string>& urls, std::size_t inFlight, const std::string& out) {
                return RunPuppeteerPdf(urls, inFlight, out, scratch);
              }},
             true, msHtmlSpeed) &&
         good;
  std::printf("Goals (each set): webkit speed >= %.1fx, mshtml speed >= %.1fx. The mshtml host's browser start-up "
              "(first answer, not timed): %.0f ms median.\n",
              webKitSpeed.bound, msHtmlSpeed.bound, Median(startUps));
  goals.insert(goals.end(), {webKitSpeed, msHtmlSpeed});
  return good;
}

// The whole comparison, or with `pdfOnly` the PDF part alone; the PDFs go
// to `keepPdfs` when it is not empty. Answers the exit status.
int Run(bool pdfOnly, const std::string& keepPdfs) {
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
    // The long image page is bands of colour, which print as nothing
    // without backgrounds; the PDFs take a long text document instead.
    const std::vector<std::pair<std::string, std::vector<std::string>>> pdfSets = {
        sets[2], {"long", std::vector<std::string>(3, server.Url("/files/" + WriteLongDocument(root)))}};
    std::vector<Goal> goals;
    bool good = true;
    if (!pdfOnly) {
      good = CompareWebKit(sets, quietIni, root) && good;
      good = CompareMsHtml(sets, quietIni, root, goals) && good;
      good = CompareTools(sets[2].second, root, goals) && good;
      good = CompareFirstAnswer(server.Url("/page"), root, goals) && good;
    }
    good = ComparePdf(pdfSets, quietIni, root, keepPdfs.empty() ? root + "/pdfs" : keepPdfs, goals) && good;
    PrintGoals(goals);
    status = good ? 0 : 1;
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

int main(int argc, char** argv) {
  bool pdfOnly = false;
  std::string keepPdfs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pdf") == 0) {
      pdfOnly = true;
    } else if (std::strcmp(argv[i], "--keep-pdfs") == 0 && i + 1 < argc) {
      keepPdfs = std::filesystem::absolute(argv[++i]).string();
    } else {
      std::fprintf(stderr, "usage: peer_bench [--pdf] [--keep-pdfs DIR]\n");
      return 2;
    }
  }
  return Kuvo::Bench::Run(pdfOnly, keepPdfs);
}
