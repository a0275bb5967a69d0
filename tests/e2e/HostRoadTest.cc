// Both host programs end to end: the real program, driven through the
// client library, rendering pages from the loopback fixture server. One
// table of pages serves both engines; where the two programs answer
// differently by design, the case says so.
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "HostRoadFixture.h"

extern char** environ;

namespace Kuvo {
namespace Client {
namespace {

using Testing::FixtureServer;
using Testing::PrivateTemp;
using Testing::At32;
using Testing::Pixel;

TEST_P(HostRoadTest, PagesAndOptions) {
  const Testing::ClosedPort closedPort;
  const std::regex dateTime("\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d");
  struct Case {
    std::string name;
    std::string path;  // or a whole URL
    RequestOptions options;
    std::function<void(const PageResult&)> check;
  };
  // The webkit host serializes with its page script, the mshtml host
  // natively: the two differ by design (white space, scripts' places,
  // typed attribute values, the "tervallis" element).
  const std::string serializerExpected = Testing::ReadAll(
      WebKit() ? KUVO_FIXTURE_PAGES "/serializer.expected" : KUVO_FIXTURE_PAGES "/serializer.mshtml.expected");
  const Case cases[] = {
      {"200 page", "/page", RequestOptions(),
       [&](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_EQ(r.url, server_.Url("/page"));
         EXPECT_EQ(r.lastModified, "12/01/2026 10:20:30");
         EXPECT_TRUE(Contains(r.content, "Hello from the fixture page.")) << r.content;
         EXPECT_FALSE(r.bitmap.empty());
       }},
      {"last-modified from the document", "/nolastmod", RequestOptions(),
       [&](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_TRUE(std::regex_match(r.lastModified, dateTime)) << r.lastModified;
       }},
      {"snapshot pixels", "/boxes", With([](RequestOptions&) {}),
       [&](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         ASSERT_GE(r.bitmap.size(), 54u);
         EXPECT_GE(At32(r.bitmap, 22), 320u);
         EXPECT_EQ(Pixel(r.bitmap, 60, 45), std::string("\xff\x00\x00", 3));
         EXPECT_EQ(Pixel(r.bitmap, 225, 125), std::string("\x00\xff\x00", 3));
         EXPECT_EQ(Pixel(r.bitmap, 150, 310), std::string("\x00\x00\xff", 3));
         EXPECT_EQ(Pixel(r.bitmap, 5, 5), std::string("\xff\xff\xff", 3));
       }},
      {"404", "/status/404", RequestOptions(),
       [](const PageResult& r) {
         EXPECT_EQ(r.kind, PageResult::Kind::Error);
         EXPECT_EQ(r.status, 404);
       }},
      {"503", "/status/503", RequestOptions(),
       [](const PageResult& r) {
         EXPECT_EQ(r.kind, PageResult::Kind::Error);
         EXPECT_EQ(r.status, 503);
       }},
      // WebKit counts only its table of statuses as errors; the mshtml
      // host's browser reports every status from 400 on.
      {"416", "/status/416", RequestOptions(),
       [&](const PageResult& r) { EXPECT_EQ(r.kind, WebKit() ? PageResult::Kind::Page : PageResult::Kind::Error); }},
      {"418", "/status/418", RequestOptions(),
       [&](const PageResult& r) {
         EXPECT_EQ(r.kind, WebKit() ? PageResult::Kind::Page : PageResult::Kind::Error);
         if (!WebKit()) EXPECT_EQ(r.status, 418);
       }},
      {"two-hop redirect", "/redirect/2", RequestOptions(),
       [&](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_EQ(r.url, server_.Url("/redirect/0"));
         EXPECT_EQ(r.lastModified, "12/02/2026 08:00:00");
         EXPECT_TRUE(Contains(r.content, "redirect target"));
       }},
      {"non-HTTP URL: a page without status", "data:text/html,<p>inline</p>", RequestOptions(),
       [](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_TRUE(Contains(r.content, "<p>inline</p>")) << r.content;
       }},
      {"about:blank applies no option", "about:blank", With([](RequestOptions& o) { o.post = "blank=1"; }),
       [](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_EQ(r.url, "about:blank");
       }},
      // Failures without an HTTP answer: WebKit gives no status, the mshtml
      // host its platform's error code.
      {"refused connection", "http://127.0.0.1:" + std::to_string(closedPort.Port()) + "/", RequestOptions(),
       [&](const PageResult& r) {
         EXPECT_EQ(r.kind, PageResult::Kind::Error);
         EXPECT_EQ(r.status, WebKit() ? -1 : kConnectionRefused);
       }},
      // A name over 255 characters: the lookup fails at once, without
      // asking any name server.
      {"unknown host", "http://" + UnknownHost() + "/", RequestOptions(),
       [&](const PageResult& r) {
         EXPECT_EQ(r.kind, PageResult::Kind::Error);
         EXPECT_EQ(r.status, WebKit() ? -1 : kNameNotResolved);
       }},
      {"invalid URL", "http://" + std::string(64, 'a') + ".invalid/", RequestOptions(),
       [&](const PageResult& r) {
         EXPECT_EQ(r.kind, PageResult::Kind::Error);
         EXPECT_EQ(r.status, WebKit() ? -1 : kNameNotResolved);
       }},
      {"delay waits", "/changing", With([](RequestOptions& o) { o.delay = 1500; }),
       [](const PageResult& r) { EXPECT_TRUE(Contains(r.content, ">after</p>")) << r.content; }},
      {"no delay", "/changing", RequestOptions(),
       [](const PageResult& r) { EXPECT_TRUE(Contains(r.content, ">before</p>")) << r.content; }},
      {"snapshot off", "/page", With([](RequestOptions& o) { o.snapshot = false; }),
       [](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_TRUE(r.bitmap.empty());
       }},
      {"XML document", "/xhtml-xml",
       With([](RequestOptions& o) { o.script = "document.documentElement.setAttribute('touched', '1');"; }),
       [&](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         // The mshtml host answers the XML as its XML engine writes it,
         // with the declaration.
         const std::string start = WebKit() ? "<catalog" : "<?xml version=\"1.0\" encoding=\"UTF-8\"?><catalog";
         EXPECT_EQ(r.content.rfind(start, 0), 0u) << r.content;
         EXPECT_FALSE(Contains(r.content, "touched")) << "the script option must not run on XML";
         EXPECT_TRUE(r.bitmap.empty());
       }},
      // An XML document with a style sheet is answered like an HTML page by
      // the mshtml host (its script runs; a document without body has no
      // snapshot); WebKit answers the XML.
      {"XML with a style sheet", "/files/styled.xml",
       With([](RequestOptions& o) { o.script = "document.documentElement.setAttribute('touched', '1');"; }),
       [&](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_TRUE(Contains(r.content, "<catalog")) << r.content;
         EXPECT_EQ(Contains(r.content, "touched"), !WebKit()) << r.content;
         EXPECT_TRUE(r.bitmap.empty());
       }},
      // The snapshot covers the whole document: wider than the window, and
      // at least the window's height for a short page.
      {"wide and short page", "/noise?w=1400&h=40", RequestOptions(),
       [](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         ASSERT_GE(r.bitmap.size(), 54u);
         EXPECT_GE(At32(r.bitmap, 18), 1400u);
         EXPECT_GE(At32(r.bitmap, 22), 400u);
       }},
      // Only a download of the page itself makes the request an error.
      {"a frame that is a download", "/files/download-frame.html", RequestOptions(),
       [&](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_EQ(r.url, server_.Url("/files/download-frame.html"));
         EXPECT_TRUE(Contains(r.content, "a page whose frame is a download")) << r.content;
       }},
      {"text/xml with an html root", "/xml-html", RequestOptions(),
       [](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_FALSE(r.bitmap.empty());
       }},
      {"serializer", "/serializer", With([](RequestOptions& o) { o.vorn = true; }),
       [&](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_EQ(r.content, serializerExpected);
       }},
      {"regions", "/boxes", With([](RequestOptions& o) { o.coordinate = true; }),
       [](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_TRUE(Contains(r.content, "region=\"20,110,70,10\"")) << r.content;
         EXPECT_TRUE(Contains(r.content, "region=\"100,250,150,200\""));
         EXPECT_TRUE(Contains(r.content, "region=\"300,300,320,0\""));
       }},
      {"script", "/page",
       With([](RequestOptions& o) { o.script = "document.getElementById('text').textContent = 'changed';"; }),
       [](const PageResult& r) { EXPECT_TRUE(Contains(r.content, ">changed<")) << r.content; }},
      {"post", "/post", With([](RequestOptions& o) { o.post = "a=1&b=2"; }),
       [](const PageResult& r) {
         EXPECT_TRUE(Contains(r.content, ">POST<")) << r.content;
         EXPECT_TRUE(Contains(r.content, "a=1&amp;b=2"));
       }},
      {"cookies", "/cookies", With([](RequestOptions& o) { o.cookie = "a=1; b=2"; }),
       [](const PageResult& r) { EXPECT_TRUE(Contains(r.content, "a=1; b=2")) << r.content; }},
      // The mshtml host's cookies go into its process-wide store and stay
      // for the requests after; the webkit host's go with their request.
      {"cookies of the request before", "/cookies", RequestOptions(),
       [&](const PageResult& r) {
         EXPECT_TRUE(Contains(r.content, WebKit() ? "<pre id=\"cookies\"></pre>" : "a=1; b=2")) << r.content;
       }},
      // A refused image: never asked for by WebKit, failed by the mshtml
      // host's browser.
      {"images off", "/images", With([](RequestOptions& o) { o.disable = "Images"; }),
       [&](const PageResult& r) {
         EXPECT_TRUE(Contains(r.content, WebKit() ? "image pending" : "image failed")) << r.content;
         EXPECT_TRUE(Contains(r.content, "script ran"));
       }},
      {"javascript off", "/images", With([](RequestOptions& o) { o.disable = "javascript"; }),
       [](const PageResult& r) { EXPECT_TRUE(Contains(r.content, "script pending")) << r.content; }},
      {"java off leaves javascript on", "/images", With([](RequestOptions& o) { o.disable = "java"; }),
       [](const PageResult& r) { EXPECT_TRUE(Contains(r.content, "script ran")) << r.content; }},
      {"dialogs answered", "/dialogs", RequestOptions(),
       [](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_TRUE(Contains(r.content, "<p id=\"confirm\">true</p>")) << r.content;
       }},
      // With the mshtml host's overrides in place before the loop runs,
      // window.open answers true, whose close() then throws: the page is
      // answered all the same.
      {"pop-ups and dialogs in a loop", "/popups", RequestOptions(),
       [&](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         if (WebKit()) EXPECT_TRUE(Contains(r.content, "<p id=\"done\">done</p>")) << r.content;
       }},
      {"authentication prompt answered at once", "/auth-required", RequestOptions(),
       [](const PageResult& r) {
         EXPECT_EQ(r.kind, PageResult::Kind::Error);
         EXPECT_EQ(r.status, 401);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.path[0] == '/' ? server_.Url(c.path) : c.path;
    c.check(Fetch(url, c.options));
  }
  const std::string log = StopAndReadLog();
  if (WebKit()) {
    EXPECT_TRUE(Contains(log, "[alert] hello"));  // the mshtml host overrides alert
  }
  EXPECT_FALSE(Contains(log, "POST => blank=1"));
}

// Re-rendering a page is everyday use (monitoring, a crawler's revisit):
// every request loads its main document from the site again, whatever the
// engine has cached, and is answered with that answer's Last-Modified.
TEST_P(HostRoadTest, TheSamePageThreeTimesIsAPageEachTime) {
  const std::string url = server_.Url("/counted?key=again");
  const RequestOptions requests[] = {RequestOptions(), With([](RequestOptions& o) { o.coordinate = true; }),
                                     RequestOptions()};
  int hits = 0;
  for (const RequestOptions& options : requests) {
    SCOPED_TRACE(hits);
    const PageResult page = Fetch(url, options);
    ASSERT_EQ(page.kind, PageResult::Kind::Page);
    EXPECT_EQ(page.lastModified, "12/01/2026 19:05:09");  // an afternoon hour stays 19
    EXPECT_TRUE(Contains(page.content, ">" + std::to_string(++hits) + "</p>")) << page.content;
  }
}

// A host whose client was killed (nobody left to stop it) ends by itself,
// and takes its shared memory and browser with it. The test process adopts
// the orphan, so that it can read how it ended.
TEST_P(HostRoadTest, AHostEndsWhenTheProcessThatStartedItHasEnded) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string pidFile = temp_.Path() + "/orphan.pid";
  const std::string script = "\"$0\" -c \"$1\" >/dev/null 2>&1 & echo $! > \"$2\"; sleep 3";
  std::vector<std::string> args = {"/bin/sh", "-c", script, HostPath(engine_), iniFile_, pidFile};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t shell = 0;
  ASSERT_EQ(::posix_spawn(&shell, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_EQ(::waitpid(shell, nullptr, 0), shell);
  const pid_t orphan = static_cast<pid_t>(std::stol(Testing::ReadAll(pidFile)));
  int status = 0;
  pid_t ended = 0;
  for (int waited = 0; waited < 30000 && (ended = ::waitpid(orphan, &status, WNOHANG)) == 0; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ended == 0) ::kill(orphan, SIGKILL), ::waitpid(orphan, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(ended, orphan) << "the orphaned host did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Testing::HostObjects(orphan), std::vector<std::string>());
  EXPECT_TRUE(Contains(Log(), "parent " + std::to_string(shell) + " gone, stopping"));
}

TEST_P(HostRoadTest, ConcurrentRequestsGetHandlersOfTheirOwn) {
  std::vector<std::unique_ptr<PendingRequest>> pending;
  for (const char* path : {"/slow?ms=1500", "/page", "/boxes"}) {
    pending.push_back(connection_->Submit(server_.Url(path), RequestOptions()));
  }
  for (auto& request : pending) {
    EXPECT_EQ(request->Wait(60000).kind, PageResult::Kind::Page);
  }
  const std::string log = StopAndReadLog();
  EXPECT_TRUE(Contains(log, "MainThread => ProcessRequest"));
  EXPECT_TRUE(Contains(log, "Spawn 1 => ProcessRequest"));
  EXPECT_TRUE(Contains(log, "Spawn 2 => ProcessRequest"));
}

// The engine often asks for a redirect's target before the redirecting
// reply has finished; every such page must still be answered as the target.
TEST_P(HostRoadTest, EveryRedirectedPageIsAnsweredAsItsTarget) {
  std::vector<std::unique_ptr<PendingRequest>> pending;
  for (int i = 0; i < 24; ++i) {
    pending.push_back(connection_->Submit(server_.Url("/redirect/2?n=" + std::to_string(i)),
                                          With([](RequestOptions& o) { o.snapshot = false; })));
  }
  for (std::unique_ptr<PendingRequest>& request : pending) {
    const PageResult page = request->Wait(60000);
    EXPECT_EQ(page.kind, PageResult::Kind::Page);
    EXPECT_EQ(page.url, server_.Url("/redirect/0"));
    EXPECT_EQ(page.lastModified, "12/02/2026 08:00:00");
  }
}

TEST_P(HostRoadTest, ASnapshotOverTheRecordLimitArrivesThroughFiles) {
  const PageResult page = Fetch(server_.Url("/noise?w=1400&h=1400"));
  ASSERT_EQ(page.kind, PageResult::Kind::Page);
  EXPECT_TRUE(page.snapshotFromFile);
  EXPECT_GE(At32(page.bitmap, 18), 1400u);
  EXPECT_GE(At32(page.bitmap, 22), 1400u);
}

// The INI file's viewport is the width a page is laid out at and the least
// height of its snapshot: a short page's snapshot is exactly that size, for
// the first request and for a later one served by a handler of its own.
TEST_P(HostRoadTest, TheConfiguredViewportSizesAShortPagesSnapshot) {
  const auto size = [](const PageResult& page) {
    EXPECT_EQ(page.kind, PageResult::Kind::Page);
    return page.bitmap.size() < 54 ? std::make_pair(0u, 0u)
                                   : std::make_pair(At32(page.bitmap, 18), At32(page.bitmap, 22));
  };
  EXPECT_EQ(size(Fetch(server_.Url("/page"), With([](RequestOptions&) {}))), std::make_pair(800u, 600u));
  RestartHost("viewport=1000x700\n");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(size(Fetch(server_.Url("/page"), With([](RequestOptions&) {}))), std::make_pair(1000u, 700u));
  }
}

// A host asked to stop before it served anything ends at its first idle
// check (the fixture's end asks, and waits at most 30 s for exit code 0).
TEST_P(HostRoadTest, AHostStoppedBeforeItsFirstRequestEnds) {
  connection_->RequestStop();
  const auto end = host_->WaitForExit(30000);
  ASSERT_TRUE(end) << "the host lingered after its client stopped it";
  EXPECT_EQ(end->code, 0);
}

// The keep time waits for more requests; after a stop none can come.
TEST_P(HostRoadTest, AStoppedHostEndsWithoutWaitingItsKeepTime) {
  EXPECT_EQ(Fetch(server_.Url("/page"), With([](RequestOptions& o) { o.keep = 600000; })).kind,
            PageResult::Kind::Page);
  connection_->RequestStop();
  const auto end = host_->WaitForExit(30000);
  ASSERT_TRUE(end) << "the host waited for its keep time after it was stopped";
  EXPECT_EQ(end->code, 0);
}

TEST_P(HostRoadTest, TheHostEndsOnceIdleForItsKeepTime) {
  EXPECT_EQ(Fetch(server_.Url("/page"), With([](RequestOptions& o) { o.keep = 200; })).kind,
            PageResult::Kind::Page);
  const auto end = host_->WaitForExit(30000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  EXPECT_TRUE(Contains(Log(), WebKit() ? "Exit Main: 0" : "Exit Main"));
}

// A page whose inline script never yields. The webkit host runs page
// scripts on its main thread: its watchdog (60 s) answers the page dead and
// ends the host with exit code 3. The mshtml host's browser runs them in
// processes of its own: the page is answered (as it stands, or as an error),
// the host goes on serving, and a stop request still ends it.
TEST_P(HostRoadTest, SlowAScriptThatNeverYieldsIsAnswered) {
  std::unique_ptr<PendingRequest> looping = connection_->Submit(server_.Url("/script-loop"), RequestOptions());
  PageResult page;
  try {
    page = looping->Wait(WebKit() ? 180000 : 150000);
  } catch (const ClientError& error) {
    FAIL() << error.what();
  }
  if (WebKit()) {
    expectedExitCode_ = 3;
    EXPECT_EQ(page.kind, PageResult::Kind::Dead);
    const auto end = host_->WaitForExit(30000);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 3);
    return;
  }
  EXPECT_TRUE(page.kind == PageResult::Kind::Page || page.kind == PageResult::Kind::Error)
      << ::testing::PrintToString(page.kind);
  EXPECT_EQ(page.url, server_.Url("/script-loop"));
  if (page.kind == PageResult::Kind::Page) {
    EXPECT_TRUE(Contains(page.content, "before the loop")) << page.content;
  }
  const PageResult after = Fetch(server_.Url("/page"), RequestOptions(), 60000);
  EXPECT_EQ(after.kind, PageResult::Kind::Page);
  EXPECT_TRUE(Contains(after.content, "Hello from the fixture page."));
  StopAndReadLog();
}

// Waits for the five-minute navigation time-out. The never-answered pages
// hold their handlers while the pages after them are served beside them
// (one a minute: a host that gets no request for 180 s stops serving); once
// they are answered the host can end itself. A page whose document never
// arrived is an error; one whose document arrived but whose image never
// does is answered as it stands.
TEST_P(HostRoadTest, SlowPagesThatNeverFinishLoadingAreAnsweredAfterFiveMinutes) {
  std::unique_ptr<PendingRequest> never = connection_->Submit(server_.Url("/never"), RequestOptions());
  std::unique_ptr<PendingRequest> hanging =
      connection_->Submit(server_.Url("/hanging-image"), With([](RequestOptions& o) { o.coordinate = true; }));
  PageResult page;
  PageResult cut;
  const auto waitFor = [](PendingRequest& request, PageResult& result) {
    try {
      if (result.url.empty()) result = request.Wait(20000);
    } catch (const ResultTimeOutError&) {
    }
  };
  for (int round = 0; round < 12 && (page.url.empty() || cut.url.empty()); ++round) {
    EXPECT_EQ(Fetch(server_.Url("/page")).kind, PageResult::Kind::Page);
    waitFor(*never, page);
    waitFor(*hanging, cut);
  }
  EXPECT_EQ(page.kind, PageResult::Kind::Error);
  EXPECT_EQ(page.url, server_.Url("/never"));
  ASSERT_EQ(cut.kind, PageResult::Kind::Page);
  EXPECT_EQ(cut.url, server_.Url("/hanging-image"));
  EXPECT_TRUE(Contains(cut.content, "hanging image</p>")) << cut.content;
  EXPECT_TRUE(Contains(cut.content, "region=\"")) << cut.content;
  EXPECT_FALSE(cut.bitmap.empty());
  if (WebKit()) {
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, server_.Url("/never") + " TIMEOUT"));
    EXPECT_TRUE(Contains(log, "Load cut after the time-out, answering the page as it stands: " +
                                  server_.Url("/hanging-image")));
  }
  const auto end = host_->WaitForExit(30000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, HostRoadTest, ::testing::Values(Engine::WebKit, Engine::MsHtml),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return info.param == Engine::WebKit ? "WebKit" : "MsHtml";
                         });

}  // namespace
}  // namespace Client
}  // namespace Kuvo
