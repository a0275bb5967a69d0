// The Chromium platform layer (MessageLoop, ChromiumProcess, DevToolsPipe,
// WebBrowser, Document, Bitmap) against puppeteer-core driving the same
// /usr/bin/chromium, on the same local pages, in one run:
//   docs   20 HTML documentation pages copied from /usr/share/doc, full-page
//          captures at 1024 CSS pixels wide, 4 pages in flight on each side;
//   long   one 1024 x 20000 page, the capture alone, a few rounds.
// Ours: 4 WebBrowser controls on one MessageLoop; each loads a page (up to
// its top-level DocumentComplete), measures it (MeasureElements) and paints
// it whole into a Bitmap (Document::Paint). Theirs: bench/puppeteer/capture.js,
// 4 tabs, page.goto up to the load event, then page.screenshot({fullPage}).
// Browser start-up is outside the timings on both sides. Printed: pages per
// second of each and the ratio ours / theirs; the median capture time of the
// long page of each and the ratio ours / theirs.
// Run: bench/platform (installs puppeteer-core when missing).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Bitmap.h"
#include "ChromiumProcess.h"
#include "DevToolsPipe.h"
#include "Document.h"
#include "DocumentationPages.h"
#include "FixtureServer.h"
#include "MessageLoop.h"
#include "RunProgram.h"
#include "WebBrowser.h"

namespace {

using namespace Kuvo::Platform;
namespace fs = std::filesystem;
typedef std::chrono::steady_clock Clock;

constexpr int kViewportWidth = 1024;
constexpr int kViewportHeight = 768;
constexpr std::size_t kInFlight = 4;
constexpr int kLongHeight = 20000;
constexpr int kLongRounds = 5;
// Generous: a page that takes longer counts as a failure, not a hang.
constexpr int kPageTimeoutMs = 30000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct DocsFigures {
  double pagesPerSecond = 0;
  int failures = 0;
};

// One browser control and what its current page has done so far.
struct Slot : WebBrowserEvents {
  std::unique_ptr<WebBrowser> browser;
  bool active = false;
  bool complete = false;
  bool failed = false;

  void OnDocumentComplete(bool topLevel, const std::string&) override { complete = complete || topLevel; }
  void OnNavigateError(bool topLevel, const std::string&, long, bool*) override { failed = failed || topLevel; }

  bool Ready() const { return active && (complete || failed); }

  void Start(const std::string& url) {
    complete = false;
    // A control whose browser is gone fails the page at once.
    failed = !browser->Navigate(url, 0, std::string());
    active = true;
  }
};

// The full size of the loaded page at the viewport's width: never narrower
// than the viewport, as tall as the taller of the body and the root element.
bool FullSize(Document& document, int* width, int* height) {
  const std::optional<ElementBoxes> boxes = document.MeasureElements();
  if (!boxes) {
    return false;
  }
  *width = static_cast<int>(std::max<long>({kViewportWidth, boxes->bodyScrollWidth, boxes->rootScrollWidth}));
  *height = static_cast<int>(std::max<long>({1, boxes->bodyScrollHeight, boxes->rootScrollHeight}));
  return true;
}

// Measures and paints the page of `slot`; true when a bitmap of the page's
// full size came back.
bool Capture(DevToolsPipe& pipe, Slot& slot) {
  if (slot.failed) {
    return false;
  }
  Document document(pipe, slot.browser->SessionId(), kPageTimeoutMs);
  int width = 0;
  int height = 0;
  Bitmap bitmap;
  const bool painted = FullSize(document, &width, &height) && document.Paint(width, height, &bitmap) &&
                       bitmap.Width() == width && bitmap.Height() == height;
  // Paint leaves the viewport at the painted size; the next page of this
  // control must be laid out (and measured) in the plain viewport again.
  // Commands of one session run in order, so no need to wait for the reply.
  pipe.Send("Emulation.clearDeviceMetricsOverride", nlohmann::json::object(), slot.browser->SessionId(), nullptr);
  return painted;
}

// Loads and captures `urls`, kInFlight at a time. Loads go on in the browser
// while a page is painted; the loop only marks pages as ready, and the
// pages are painted one after the other from here.
DocsFigures RunOursDocs(MessageLoop& loop, DevToolsPipe& pipe, std::vector<Slot>& slots,
                        const std::vector<std::string>& urls) {
  DocsFigures figures;
  const Clock::time_point start = Clock::now();
  std::size_t next = 0;
  for (Slot& slot : slots) {
    if (next < urls.size()) {
      slot.Start(urls[next++]);
    }
  }
  auto anyReady = [&slots] {
    return std::any_of(slots.begin(), slots.end(), [](const Slot& slot) { return slot.Ready(); });
  };
  auto anyActive = [&slots] {
    return std::any_of(slots.begin(), slots.end(), [](const Slot& slot) { return slot.active; });
  };
  while (anyActive()) {
    if (!loop.RunUntil(anyReady, kPageTimeoutMs)) {
      // Every page still loading has timed out.
      for (Slot& slot : slots) {
        figures.failures += slot.active ? 1 : 0;
        slot.active = false;
      }
      break;
    }
    for (Slot& slot : slots) {
      if (!slot.Ready()) {
        continue;
      }
      figures.failures += Capture(pipe, slot) ? 0 : 1;
      slot.active = false;
      if (next < urls.size()) {
        slot.Start(urls[next++]);
      }
    }
  }
  figures.pagesPerSecond = urls.size() / (Ms(Clock::now() - start) / 1000.0);
  return figures;
}

// Loads the long page once, then times kLongRounds paints of it; answers
// the median in milliseconds, or -1 when a round failed.
double RunOursLong(MessageLoop& loop, DevToolsPipe& pipe, Slot& slot, const std::string& url) {
  slot.Start(url);
  if (!loop.RunUntil([&slot] { return slot.Ready(); }, kPageTimeoutMs) || slot.failed) {
    return -1;
  }
  slot.active = false;
  Document document(pipe, slot.browser->SessionId(), kPageTimeoutMs);
  std::vector<double> times;
  for (int round = 0; round < kLongRounds; ++round) {
    Bitmap bitmap;
    const Clock::time_point begin = Clock::now();
    if (!document.Paint(kViewportWidth, kLongHeight, &bitmap)) {
      return -1;
    }
    times.push_back(Ms(Clock::now() - begin));
  }
  return Median(times);
}

struct OurFigures {
  DocsFigures docs;
  double longMedianMs = -1;
};

OurFigures RunOurs(const std::vector<std::string>& docs, const std::string& longUrl) {
  MessageLoop loop;
  // The viewport of every new page is the window's; the background flags
  // are among those puppeteer launches its browser with.
  ChromiumProcess chromium({"--window-size=" + std::to_string(kViewportWidth) + "," + std::to_string(kViewportHeight),
                            "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
                            "--disable-background-timer-throttling"});
  DevToolsPipe pipe(loop.Context(), chromium.ReleaseCommandFd(), chromium.ReleaseEventFd());
  OurFigures figures;
  {
    std::vector<Slot> slots(kInFlight);
    for (Slot& slot : slots) {
      slot.browser.reset(new WebBrowser(pipe, &slot));
    }
    figures.docs = RunOursDocs(loop, pipe, slots, docs);
    figures.longMedianMs = RunOursLong(loop, pipe, slots[0], longUrl);
  }
  return figures;
}

struct TheirFigures {
  DocsFigures docs;
  double longMedianMs = -1;
  std::string problem;
};

// Runs capture.js on the same pages and reads its JSON line.
TheirFigures RunTheirs(const std::vector<std::string>& docs, const std::string& longUrl) {
  std::vector<std::string> args = {"/usr/bin/env", "node", KUVO_PUPPETEER_SCRIPT,
                                   "--in-flight", std::to_string(kInFlight),
                                   "--width", std::to_string(kViewportWidth),
                                   "--height", std::to_string(kViewportHeight),
                                   "--rounds", std::to_string(kLongRounds),
                                   "--long", longUrl};
  args.insert(args.end(), docs.begin(), docs.end());
  const Kuvo::Testing::ProgramRun run = Kuvo::Testing::RunProgram(args);
  TheirFigures figures;
  const nlohmann::json line = nlohmann::json::parse(run.out, nullptr, false);
  if (run.exitCode != 0 || !line.is_object()) {
    figures.problem = "capture.js exit " + std::to_string(run.exitCode) + ": " + run.err.substr(0, 2000);
    return figures;
  }
  const double seconds = line.value("docsSeconds", 0.0);
  figures.docs.pagesPerSecond = seconds > 0 ? docs.size() / seconds : 0;
  figures.docs.failures = line.value("docsFailures", static_cast<int>(docs.size()));
  figures.longMedianMs = line.value("longMedianMs", -1.0);
  return figures;
}


}  // namespace

int main() {
  char folder[] = "/tmp/kuvo-platform-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    return 2;
  }
  const std::string root = folder;
  int status = 0;
  try {
    Kuvo::Testing::FixtureServer server(std::string(), {"--root", root});
    std::vector<std::string> docs;
    for (const std::string& name : Kuvo::Bench::CopyDocumentationPages(root)) {
      docs.push_back(server.Url("/files/" + name));
    }
    const std::string longUrl = server.Url("/long?h=" + std::to_string(kLongHeight));

    const OurFigures ours = RunOurs(docs, longUrl);
    const TheirFigures theirs = RunTheirs(docs, longUrl);
    if (!theirs.problem.empty()) {
      std::printf("puppeteer side failed: %s\n", theirs.problem.c_str());
      status = 1;
    }
    std::printf("docs (%zu pages, %zu in flight): ours %.2f pages/s, puppeteer %.2f pages/s, speed %.2fx (goal >= 1.0x)\n",
                docs.size(), kInFlight, ours.docs.pagesPerSecond, theirs.docs.pagesPerSecond,
                theirs.docs.pagesPerSecond > 0 ? ours.docs.pagesPerSecond / theirs.docs.pagesPerSecond : 0.0);
    std::printf("long (%dx%d, median of %d): ours %.0f ms, puppeteer %.0f ms, time %.2fx (goal <= 1.5x)\n",
                kViewportWidth, kLongHeight, kLongRounds, ours.longMedianMs, theirs.longMedianMs,
                theirs.longMedianMs > 0 ? ours.longMedianMs / theirs.longMedianMs : 0.0);
    if (ours.docs.failures + theirs.docs.failures != 0 || ours.longMedianMs < 0 || theirs.longMedianMs < 0) {
      std::printf("failures: docs ours %d, puppeteer %d; long ours %s, puppeteer %s\n", ours.docs.failures,
                  theirs.docs.failures, ours.longMedianMs < 0 ? "failed" : "ok",
                  theirs.longMedianMs < 0 ? "failed" : "ok");
      status = 1;
    }
  } catch (const std::exception& error) {
    std::printf("platform_bench: %s\n", error.what());
    status = 1;
  }
  fs::remove_all(root);
  return status;
}
