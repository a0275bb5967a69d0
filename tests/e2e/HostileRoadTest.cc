// The shared road suite (HostRoadTest, both engines) with pages written to
// keep a host from answering: pages that reload themselves, never finish
// loading, redefine what a reader of the page leans on, never commit, are
// no HTML, or grow without end. Whatever a page does, its request gets
// exactly one answer, the right one, within a bound.
#include <chrono>

#include "HostRoadFixture.h"
#include "PdfReaders.h"

namespace Kuvo {
namespace Client {
namespace {

typedef std::chrono::steady_clock Clock;

// The answer to `request` by `deadline`; a failure of the test and an
// answer of kind Failed when none came.
PageResult AnswerBy(PendingRequest& request, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  try {
    return request.Wait(static_cast<int>(std::max<long long>(left, 1)));
  } catch (const ClientError& error) {
    ADD_FAILURE() << error.what();
    return PageResult();
  }
}

PageResult AnswerWithin(PendingRequest& request, int timeoutMs) {
  return AnswerBy(request, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

// Answers still queued for `request` once its one answer has been taken.
std::size_t AnswersLeft(PendingRequest& request) {
  return PendingRequest::ResultChannel::Get(request.ResultSegment(), request.ResultName().c_str())->Length(1000);
}

constexpr const char* kReloadMarker = "<p id=\"marker\">self-reloading page</p>";
constexpr const char* kPageMarker = "Hello from the fixture page.";

// A page that reloads itself 5 ms after every load, beside ordinary pages,
// with a delay that outlasts the reload and with none: every request is
// answered once, as its own page.
TEST_P(HostRoadTest, SelfReloadingPagesAreAnsweredOnceAsThemselves) {
  struct Sent {
    std::string url;
    std::string marker;
    std::unique_ptr<PendingRequest> request;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 3; ++i) {
    for (const int delay : {300, 0}) {
      const std::string url = server_.Url("/reload-self?key=" + std::to_string(delay) + "-" + std::to_string(i));
      sent.push_back({url, kReloadMarker, connection_->Submit(url, With([&](RequestOptions& o) { o.delay = delay; }))});
    }
    sent.push_back({server_.Url("/page"), kPageMarker, connection_->Submit(server_.Url("/page"), RequestOptions())});
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(90);
  for (Sent& s : sent) {
    SCOPED_TRACE(s.url);
    const PageResult page = AnswerBy(*s.request, deadline);
    EXPECT_EQ(page.kind, PageResult::Kind::Page);
    EXPECT_EQ(page.url, s.url);
    EXPECT_TRUE(Contains(page.content, s.marker)) << page.content.substr(0, 400);
  }
  // Once the host has ended, whatever it answered is in the channels.
  StopAndReadLog();
  for (Sent& s : sent) {
    EXPECT_EQ(AnswersLeft(*s.request), 0u) << s.url << " was answered more than once";
  }
}

// Pages that keep their load or their DOM going for good, or redefine what
// a reader of the page would call: each is answered as a page within its
// bound, read as the page is.
TEST_P(HostRoadTest, PagesThatNeverSettleAreAnsweredAsPages) {
  const auto regionsOfTheBoxes = [](const PageResult& r) {
    EXPECT_TRUE(Contains(r.content, "region=\"20,110,70,10\"")) << r.content.substr(0, 2000);
    EXPECT_TRUE(Contains(r.content, "region=\"100,250,150,200\""));
  };
  struct Case {
    std::string name;
    std::string path;
    RequestOptions options;
    int timeoutMs;
    std::function<void(const PageResult&)> check;
  };
  const Case cases[] = {
      {"document.open without close", "/document-open", RequestOptions(), 90000,
       [](const PageResult& r) {
         EXPECT_TRUE(Contains(r.content, "written after the load, never closed")) << r.content;
       }},
      {"readyState says loading", "/ready-state-loading", RequestOptions(), 90000,
       [](const PageResult& r) { EXPECT_TRUE(Contains(r.content, "readyState says loading")) << r.content; }},
      {"redefined built-ins, regions", "/hostile-builtins", With([](RequestOptions& o) { o.coordinate = true; }),
       60000,
       [&](const PageResult& r) {
         regionsOfTheBoxes(r);
         EXPECT_TRUE(Contains(r.content, "region=\"300,300,320,0\""));
         EXPECT_TRUE(Contains(r.content, "hostile built-ins text"));
       }},
      {"redefined built-ins, body serializer", "/hostile-builtins", With([](RequestOptions& o) { o.vorn = true; }),
       60000,
       [](const PageResult& r) {
         EXPECT_EQ(r.content.rfind("<body>", 0), 0u) << r.content;
         EXPECT_TRUE(Contains(r.content, "<div id=\"red\"></div>")) << r.content;
         EXPECT_TRUE(Contains(r.content, "<div id=\"blue\"><span id=\"text\">hostile built-ins text</span></div>"));
         EXPECT_EQ(r.content.substr(r.content.size() - std::min<std::size_t>(r.content.size(), 7)), "</body>");
         EXPECT_FALSE(Contains(r.content, "getBoundingClientRect")) << "scripts are left out";
       }},
      {"an element every millisecond, regions", "/ticking", With([](RequestOptions& o) { o.coordinate = true; }),
       60000, regionsOfTheBoxes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = server_.Url(c.path);
    const PageResult page = AnswerWithin(*connection_->Submit(url, c.options), c.timeoutMs);
    EXPECT_EQ(page.kind, PageResult::Kind::Page);
    if (page.kind != PageResult::Kind::Page) continue;
    EXPECT_EQ(page.url, url);
    c.check(page);
  }
}

// Pages printed while they print themselves, grow when printing begins,
// reload when it ends or reload themselves all along: each is printed once,
// as its own page, into a file qpdf finds sound.
TEST_P(HostRoadTest, PagesThatFightThePrinterArePrintedOnce) {
  const struct {
    std::string path;
    std::string marker;
  } pages[] = {{"/print-hostile", "print-hostile page"}, {"/reload-self?key=pdf", "self-reloading page"},
               {"/print-hostile", "print-hostile page"}};
  std::vector<std::unique_ptr<PendingRequest>> sent;
  for (const auto& page : pages) {
    sent.push_back(connection_->Submit(server_.Url(page.path), With([](RequestOptions& o) { o.pdf = true; })));
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(90);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(pages[i].path);
    const PageResult r = AnswerBy(*sent[i], deadline);
    ASSERT_EQ(r.kind, PageResult::Kind::Page) << r.reason;
    EXPECT_EQ(r.url, server_.Url(pages[i].path));
    const Testing::PdfFile file(r.pdf);
    EXPECT_EQ(file.CheckProblems(), "");
    const std::vector<std::string> texts = file.PageTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(Contains(texts[0], pages[i].marker)) << texts[0];
  }
  StopAndReadLog();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(AnswersLeft(*sent[i]), 0u) << pages[i].path << " was answered more than once";
  }
}

// Navigations that fail, never commit or end elsewhere are errors with the
// right status within seconds, whatever form the URL takes.
TEST_P(HostRoadTest, NavigationsThatGoNowhereAreErrorsWithinSeconds) {
  const int unknownHost = WebKit() ? -1 : kNameNotResolved;
  const std::string port = std::to_string(server_.Port());
  struct Case {
    std::string name;
    std::string url;
    int status;
  };
  const Case cases[] = {
      {"download by Content-Disposition", server_.Url("/download/attachment"), WebKit() ? -1 : kOtherFailure},
      {"download by type", server_.Url("/download/octet-stream"), WebKit() ? -1 : kOtherFailure},
      {"javascript: URL", "javascript:void(0)", WebKit() ? -1 : kOtherFailure},
      {"root without slash answering 404", "http://127.0.0.1:" + port, 404},
      {"fragment on an unknown host", "http://" + UnknownHost() + "/#a", unknownHost},
      {"redirect to a 404", server_.Url("/redirect-to?url=/status/404"), 404},
      {"redirect to an unknown host", server_.Url("/redirect-to?url=http://" + UnknownHost() + "/"), unknownHost},
      {"upper-case scheme", "HTTP://127.0.0.1:" + port + "/status/404", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageResult page = AnswerWithin(*connection_->Submit(c.url, RequestOptions()), 30000);
    if (page.kind == PageResult::Kind::Failed) continue;  // no answer, reported
    EXPECT_EQ(page.kind, PageResult::Kind::Error);
    EXPECT_EQ(page.status, c.status);
  }
}

// Feeds and an XML catalogue without a style sheet are answered as their
// XML, without a snapshot. The mshtml host answers feeds with the bytes
// the site sent, and other XML as its XML engine writes it; the webkit host
// answers the document element as its serializer writes it.
TEST_P(HostRoadTest, FeedsAndXmlCataloguesAreAnsweredAsTheirXml) {
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  struct Case {
    std::string path;
    std::string file;
    bool feed;
  };
  const Case cases[] = {
      {"/feed/rss", "feed.rss", true}, {"/feed/atom", "feed.atom", true}, {"/feed/catalog", "catalog.xml", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string sent = Testing::ReadAll(KUVO_FIXTURE_PAGES "/" + c.file);
    // The document element as written: after the declaration's line feed,
    // without the line feed at the end.
    const std::string root = sent.substr(declaration.size() + 1, sent.size() - declaration.size() - 2);
    const PageResult page = AnswerWithin(*connection_->Submit(server_.Url(c.path), RequestOptions()), 60000);
    EXPECT_EQ(page.kind, PageResult::Kind::Page);
    if (page.kind != PageResult::Kind::Page) continue;
    EXPECT_TRUE(page.bitmap.empty());
    if (WebKit()) {
      EXPECT_EQ(page.content, root);
    } else if (c.feed) {
      EXPECT_EQ(page.content, sent);
    } else {
      EXPECT_EQ(page.content.rfind(declaration + "<catalog", 0), 0u) << page.content;
      EXPECT_TRUE(Contains(page.content, "<title>Second &amp; last</title>")) << page.content;
    }
  }
}

// The body serializer walks a deep tree (3000 levels for the webkit host,
// 2000 for the mshtml host, whose 3000-level page is an error) within a host
// limited to 1 GB.
TEST_P(HostRoadTest, ADeepTreeIsSerializedWithinAMemoryLimit) {
  if (HostProcess::kHostsCanBeLimited) {
    RestartHost("", std::size_t(1) << 30);
  }
  // Chromium's renderer crashes laying out about 3000 levels (its own
  // limit, with or without us): the mshtml host walks 2000 and answers
  // 3000 as an error at once.
  const int depth = WebKit() ? 3000 : 2000;
  const std::string url = server_.Url("/deep-tree?depth=" + std::to_string(depth));
  const PageResult page = AnswerWithin(*connection_->Submit(url, With([](RequestOptions& o) { o.vorn = true; })), 90000);
  ASSERT_EQ(page.kind, PageResult::Kind::Page);
  EXPECT_TRUE(Contains(page.content, "<p id=\"bottom\">bottom of the deep tree</p>")) << page.content.substr(0, 400);
  EXPECT_TRUE(Contains(page.content, "top of the deep tree"));
  if (!WebKit()) {
    const PageResult crashed =
        AnswerWithin(*connection_->Submit(server_.Url("/deep-tree?depth=3000"), RequestOptions()), 30000);
    EXPECT_EQ(crashed.kind, PageResult::Kind::Error);
    EXPECT_EQ(crashed.status, kOtherFailure);
  }
}

// Two minutes of self-reloading pages, with and without a delay, beside
// ordinary pages: every request is answered once as its own page, and the
// host's main thread does not nest handlers without bound (its stack stays
// where it was early on).
TEST_P(HostRoadTest, SlowSelfReloadingPagesForTwoMinutesLeaveTheStackBounded) {
  struct Sent {
    std::string url;
    std::string marker;
    std::unique_ptr<PendingRequest> request;
  };
  int next = 0;
  const auto submit = [&](int slot) {
    const int n = next++;
    if (slot == 0) return Sent{server_.Url("/page"), kPageMarker, connection_->Submit(server_.Url("/page"), RequestOptions())};
    const std::string url = server_.Url("/reload-self?key=long-" + std::to_string(n));
    const int delay = slot == 1 ? 0 : 300;
    return Sent{url, kReloadMarker, connection_->Submit(url, With([&](RequestOptions& o) { o.delay = delay; }))};
  };
  std::vector<Sent> inFlight;
  for (int slot = 0; slot < 4; ++slot) inFlight.push_back(submit(slot % 3));
  std::vector<std::unique_ptr<PendingRequest>> answered;
  const Clock::time_point start = Clock::now();
  long early = -1;
  int answers = 0;
  while (Clock::now() - start < std::chrono::minutes(2)) {
    for (std::size_t i = 0; i < inFlight.size(); ++i) {
      SCOPED_TRACE(inFlight[i].url);
      const PageResult page = AnswerWithin(*inFlight[i].request, 90000);
      ASSERT_EQ(page.kind, PageResult::Kind::Page);
      EXPECT_EQ(page.url, inFlight[i].url);
      EXPECT_TRUE(Contains(page.content, inFlight[i].marker)) << page.content.substr(0, 400);
      ++answers;
      answered.push_back(std::move(inFlight[i].request));
      inFlight[i] = submit(i % 3);
    }
    if (early < 0 && Clock::now() - start > std::chrono::seconds(10)) {
      early = Testing::ProcStatusKb(host_->Pid(), "VmStk");
    }
  }
  const long late = Testing::ProcStatusKb(host_->Pid(), "VmStk");
  for (Sent& s : inFlight) {
    SCOPED_TRACE(s.url);
    EXPECT_EQ(AnswerWithin(*s.request, 90000).kind, PageResult::Kind::Page);
    answered.push_back(std::move(s.request));
  }
  StopAndReadLog();
  for (const std::unique_ptr<PendingRequest>& request : answered) {
    EXPECT_EQ(AnswersLeft(*request), 0u) << request->ResultName() << " was answered more than once";
  }
  RecordProperty("answers", answers);
  RecordProperty("VmStkEarlyKb", static_cast<int>(early));
  RecordProperty("VmStkLateKb", static_cast<int>(late));
  EXPECT_GT(answers, 20);
  ASSERT_GT(early, 0);
  // A handler nesting in its own kind grows the stack by kilobytes a
  // second, hundreds of kilobytes over the run; a loop that unwinds keeps
  // it where it was once every kind of request has been served.
  EXPECT_LT(late - early, 128) << "VmStk " << early << " kB early on, " << late << " kB after two minutes";
  EXPECT_LT(late, 4096);
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
