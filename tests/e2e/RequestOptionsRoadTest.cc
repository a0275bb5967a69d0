// The request options beyond the host logic's own, on both host programs
// through the client library: each is a new name in the option map, and a
// request without them is served as before.
#include <boost/any.hpp>

#include "HostRoadFixture.h"

namespace Kuvo {
namespace Client {
namespace {

// How often `part` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& part) {
  // Counts matches that do not overlap, because each search restarts just past the previous match:
  // Count("aaaa", "aa") finds positions 0 and 2 and gives 2, not 3.
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Each case pairs a path and its options with a check run on the fetched result, so one loop
// serves cases that expect different things.
TEST_P(HostRoadTest, HeadersUserAgentAndCredentials) {
  struct Case {
    std::string name;
    std::string path;
    RequestOptions options;
    std::function<void(const PageResult&)> check;
  };
  const Case cases[] = {
      {"headers go with the page's request, replacing the browser's own", "/identity",
       With([](RequestOptions& o) { o.headers = "X-Kuvo-Test: one two\nAccept-Language:  de-CH \n"; }),
       [](const PageResult& r) {
         // The check asserts the Page kind first, so a failed request stops that case before its
         // content is searched.
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_TRUE(Contains(r.content, "X-Kuvo-Test: one two\n")) << r.content;
         // The option gave the value with padding around it; the site must see it trimmed to
         // "de-CH".
         EXPECT_TRUE(Contains(r.content, "Accept-Language: de-CH\n")) << r.content;
         // One Accept-Language line shows that the request's header took the place of the
         // browser's own rather than being added beside it.
         EXPECT_EQ(Count(r.content, "Accept-Language:"), 1u) << r.content;
       }},
      {"user agent of the request and of the page's scripts", "/identity",
       With([](RequestOptions& o) { o.userAgent = "KuvoTestAgent/1.0 (road)"; }),
       [](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         // The agent must reach both the request's User-Agent header and what the page's scripts
         // read, which /identity writes into #agent.
         EXPECT_TRUE(Contains(r.content, "User-Agent: KuvoTestAgent/1.0 (road)\n")) << r.content;
         EXPECT_TRUE(Contains(r.content, "<pre id=\"agent\">KuvoTestAgent/1.0 (road)</pre>")) << r.content;
       }},
      {"credentials as a basic Authorization header", "/auth",
       With([](RequestOptions& o) { o.auth = "user:secret"; }),
       [](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         // The Basic value that the auth option "user:secret" must produce in the Authorization
         // header.
         EXPECT_TRUE(Contains(r.content, "Basic dXNlcjpzZWNyZXQ=")) << r.content;
       }},
      {"a header of the request replaces a credentials' one", "/auth", With([](RequestOptions& o) {
         o.auth = "user:secret";
         // Both options set Authorization; the case expects the explicit header to win over the
         // one built from auth.
         o.headers = "Authorization: Bearer road";
       }),
       [](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_TRUE(Contains(r.content, "<pre id=\"auth\">Bearer road</pre>")) << r.content;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Fetch(server_.Url(c.path), c.options));
  }

  // Nothing of a request's identity stays for the next one on the host.
  const PageResult plain = Fetch(server_.Url("/identity"), With([](RequestOptions&) {}));
  // Runs after the cases on the same host, so a header or agent kept from an earlier request would
  // show up here.
  ASSERT_EQ(plain.kind, PageResult::Kind::Page);
  EXPECT_FALSE(Contains(plain.content, "KuvoTestAgent")) << plain.content;
  EXPECT_FALSE(Contains(plain.content, "X-Kuvo-Test")) << plain.content;

  // A value the library would refuse still reaches a host through a raw
  // table: the host answers an error and says why.
  const Browser::Request::OptionTable injected = {{"headers", std::string("X-Kuvo-Test: a\rInjected: 1")},
                                                  {"delay", 0}};
  // SubmitTable sends the raw option table without the library's checks; the CR in the header
  // value is what the host must refuse. Wait takes milliseconds.
  const PageResult refused = connection_->SubmitTable(server_.Url("/identity"), injected)->Wait(60000);
  EXPECT_EQ(refused.kind, PageResult::Kind::Error);
  // rfind with position 0 only matches at the start, so this checks that the reason begins with
  // the text and lets the host add more after it.
  EXPECT_EQ(refused.reason.rfind("headers: a CR or NUL", 0), 0u) << refused.reason;
  const PageResult after = Fetch(server_.Url("/identity"), With([](RequestOptions&) {}));
  // A refused request must not end or block the host; the next plain request is still served.
  EXPECT_EQ(after.kind, PageResult::Kind::Page) << "the host goes on serving";
  // StopAndReadLog ends the host, so this check comes last.
  EXPECT_TRUE(Contains(StopAndReadLog(), "option headers: a CR or NUL"));
}

// Each wait holds the answer until its condition is met, whatever the
// page did to its own built-ins, and an unmet one answers a Timeout that
// names it; `delay` still follows the waits.
TEST_P(HostRoadTest, WaitsHoldTheAnswerUntilTheirConditionIsMet) {
  // Same shape as the cases above: a path, options and the check to run on the answer.
  struct Case {
    std::string name;
    std::string path;
    RequestOptions options;
    std::function<void(const PageResult&)> check;
  };
  // Builds a check that wants a Page whose content has the marker, i.e. the wait held the answer
  // until the element or value was there.
  const auto arrived = [](const std::string& marker) {
    return [marker](const PageResult& r) {
      ASSERT_EQ(r.kind, PageResult::Kind::Page) << r.reason;
      EXPECT_TRUE(Contains(r.content, marker)) << r.content;
    };
  };
  // Builds a check that wants a Timeout with exactly this reason; the URL must still be one of the
  // two pages, so a timeout is not caused by a wrong page.
  const auto unmet = [](const std::string& reason) {
    return [reason](const PageResult& r) {
      ASSERT_EQ(r.kind, PageResult::Kind::Timeout) << r.content;
      EXPECT_EQ(r.reason, reason);
      EXPECT_TRUE(Contains(r.url, "/late-element") || Contains(r.url, "/long-poll")) << r.url;
    };
  };
  // Without a wait, /late-element is answered before its late element; each wait below must hold
  // the answer past the 1.5 s it takes to appear.
  const Case cases[] = {
      {"without a wait the page is answered before its late element", "/late-element",
       With([](RequestOptions&) {}), [](const PageResult& r) {
         ASSERT_EQ(r.kind, PageResult::Kind::Page);
         EXPECT_FALSE(Contains(r.content, "<p id=\"late\">"));
       }},
      {"wait_for_selector: an element added 1.5 s after the load", "/late-element",
       With([](RequestOptions& o) { o.waitForSelector = "body > p#late"; }), arrived("<p id=\"late\">late element</p>")},
      {"wait_for: an expression that throws until it becomes true", "/late-element",
       With([](RequestOptions& o) { o.waitFor = "lateObject.ready"; }), arrived("<p id=\"late\">late element</p>")},
      {"network_idle: the page's long-polling request ends first", "/long-poll?ms=1500",
       With([](RequestOptions& o) { o.networkIdle = 300; }), arrived("<p id=\"polled\">polled</p>")},
      {"delay follows the waits", "/late-element", With([](RequestOptions& o) {
         // #early is met at once, so only the 2500 ms delay that follows it holds the answer long
         // enough for the element added at 1.5 s.
         o.waitForSelector = "#early";
         o.delay = 2500;
       }),
       arrived("<p id=\"late\">late element</p>")},
      {"an element without a box", "/late-element", With([](RequestOptions& o) {
         // #hidden is never met, because the case expects an element without a box not to count;
         // the 2500 ms timeout is what ends the wait.
         o.waitForSelector = "#hidden";
         o.waitTimeout = 2500;
       }),
       unmet("wait_for_selector not met within 2500 ms")},
      {"an expression that stays false", "/late-element", With([](RequestOptions& o) {
         o.waitFor = "document.title === 'never'";
         o.waitTimeout = 2000;
       }),
       unmet("wait_for not met within 2000 ms")},
      {"a request that never ends", "/long-poll?ms=30000", With([](RequestOptions& o) {
         o.networkIdle = 200;
         o.waitTimeout = 2000;
       }),
       unmet("network_idle not met within 2000 ms")},
      {"all must hold: the first unmet is named", "/late-element", With([](RequestOptions& o) {
         // #late is met after 1.5 s but "false" never is, so the wait runs until 3000 ms and the
         // reason names wait_for, the unmet one.
         o.waitForSelector = "#late";
         o.waitFor = "false";
         o.waitTimeout = 3000;
       }),
       unmet("wait_for not met within 3000 ms")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Fetch(server_.Url(c.path), c.options));
  }

  // A selector the engine cannot parse is refused with a warning, and the
  // host goes on.
  const PageResult invalid = Fetch(server_.Url("/late-element"), With([](RequestOptions& o) { o.waitForSelector = "p["; }));
  // A selector the engine cannot parse ends the request as an Error rather than a Timeout.
  EXPECT_EQ(invalid.kind, PageResult::Kind::Error);
  // Status -1 goes with a request the host refused itself, not with an HTTP status from the site.
  EXPECT_EQ(invalid.status, -1);
  EXPECT_EQ(invalid.reason, "wait_for_selector: not a valid selector");
  // The next plain request shows that the host is still serving after the refusal.
  EXPECT_EQ(Fetch(server_.Url("/page"), With([](RequestOptions&) {})).kind, PageResult::Kind::Page);
  EXPECT_TRUE(Contains(StopAndReadLog(), "wait_for_selector: not a valid selector"));
}

// What the snapshot shows: the viewport, a clip, an element, at a scale;
// an element or area that is not there makes the request an error.
TEST_P(HostRoadTest, CaptureAreaViewportAndScale) {
  using Testing::At32;
  using Testing::Pixel;
  // Expected pixel values in the three-byte form that Testing::Pixel returns for comparison.
  const std::string red("\xff\x00\x00", 3), green("\x00\xff\x00", 3), blue("\x00\x00\xff", 3);
  struct Case {
    std::string name;
    RequestOptions options;
    // A height of 0 only asks for at least 700 rows, the viewport height of the full-page case,
    // since the whole page may be taller.
    int width, height;  // of the bitmap; 0: at least the viewport's
    std::vector<std::pair<std::pair<int, int>, std::string>> pixels;
  };
  const Case cases[] = {
      {"a request's viewport, the whole page", With([](RequestOptions& o) { o.viewport = "1024x700"; }), 1024, 0,
       {{{60, 45}, red}, {{1000, 650}, std::string("\xff\xff\xff", 3)}}},
      {"only the viewport", With([](RequestOptions& o) {
         o.viewport = "400x300";
         o.fullPage = false;
       }),
       400, 300, {{{60, 45}, red}, {{225, 125}, green}}},
      {"a clip in page coordinates", With([](RequestOptions& o) { o.clip = "200,100,50,50"; }), 50, 50,
       {{{0, 0}, green}, {{49, 49}, green}}},
      {"an element's box", With([](RequestOptions& o) { o.selector = "#blue"; }), 300, 20,
       {{{0, 0}, blue}, {{299, 19}, blue}}},
      {"an element at scale 2", With([](RequestOptions& o) {
         // At scale 2 the bitmap is 200x100, so #red's box is 100x50 CSS px; the pixels at (1,1)
         // and (198,98) stay just inside its edges.
         o.selector = "#red";
         o.scale = 2;
       }),
       200, 100, {{{1, 1}, red}, {{198, 98}, red}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageResult r = Fetch(server_.Url("/boxes"), c.options);
    ASSERT_EQ(r.kind, PageResult::Kind::Page);
    ASSERT_FALSE(r.bitmap.empty());
    // The 32-bit values at byte offsets 18 and 22 of the bitmap are read as its width and height.
    EXPECT_EQ(static_cast<int>(At32(r.bitmap, 18)), c.width);
    if (c.height > 0) {
      EXPECT_EQ(static_cast<int>(At32(r.bitmap, 22)), c.height);
    } else {
      // Full page: at least the 700-row viewport, more if the page is longer.
      EXPECT_GE(static_cast<int>(At32(r.bitmap, 22)), 700);
    }
    for (const auto& pixel : c.pixels) {
      EXPECT_EQ(Pixel(r.bitmap, pixel.first.first, pixel.first.second), pixel.second)
          << pixel.first.first << "," << pixel.first.second;
    }
  }
  // Each option names something absent: an element nothing matches, or a clip far past the page's
  // edge. Each must give an Error with status -1 and this exact reason.
  const std::pair<RequestOptions, std::string> missing[] = {
      {With([](RequestOptions& o) { o.selector = "#missing"; }), "selector: no element matches"},
      {With([](RequestOptions& o) { o.clip = "5000,5000,10,10"; }), "clip: the area is outside the page"}};
  for (const auto& c : missing) {
    const PageResult r = Fetch(server_.Url("/boxes"), c.first);
    EXPECT_EQ(r.kind, PageResult::Kind::Error);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.reason, c.second);
  }
  // The host goes on serving after both errors.
  EXPECT_EQ(Fetch(server_.Url("/boxes"), With([](RequestOptions&) {})).kind, PageResult::Kind::Page);
  const std::string log = StopAndReadLog();
  EXPECT_TRUE(Contains(log, "selector: no element matches")) << log;
  EXPECT_TRUE(Contains(log, "clip: the area is outside the page")) << log;
}

// Blocking by URL pattern and by resource type: what is blocked does not
// arrive, the rest does; a blocked main document, also one reached by a
// redirect, is an error that says so.
TEST_P(HostRoadTest, BlockedRequestsDoNotArrive) {
  // /blockable writes these markers only when its image or script arrived, so their presence in
  // the content shows what was let through.
  const std::string image = "<p id=\"image\">image arrived</p>", script = "<p id=\"script\">script arrived</p>";
  struct Case {
    std::string name;
    RequestOptions options;
    bool image, script;
  };
  const Case cases[] = {
      {"nothing blocked", With([](RequestOptions&) {}), true, true},
      {"images", With([](RequestOptions& o) { o.blockTypes = "image"; }), false, true},
      {"scripts", With([](RequestOptions& o) { o.blockTypes = "script, font"; }), true, false},
      {"a script by its URL", With([](RequestOptions& o) { o.block = "*/nothing-here/*,*/blockable.js"; }), true,
       false},
      {"an image by a pattern with '?'", With([](RequestOptions& o) { o.block = "*/pixel.pn?*"; }), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageResult r = Fetch(server_.Url("/blockable"), c.options);
    ASSERT_EQ(r.kind, PageResult::Kind::Page) << r.reason;
    EXPECT_EQ(Contains(r.content, image), c.image) << r.content;
    EXPECT_EQ(Contains(r.content, script), c.script) << r.content;
  }
  const RequestOptions blockPage = With([](RequestOptions& o) { o.block = "*/blockable"; });
  std::string escaped;  // the redirect's own URL must not end in /blockable
  for (const char c : server_.Url("/blockable")) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  for (const std::string& path : {std::string("/blockable"), "/redirect-to?url=" + escaped}) {
    SCOPED_TRACE(path);
    const PageResult r = Fetch(server_.Url(path), blockPage);
    EXPECT_EQ(r.kind, PageResult::Kind::Error);
    // In both cases the reason names the blocked document's URL, the target and not the redirect.
    EXPECT_EQ(r.reason, "block: the page's document is blocked (" + server_.Url("/blockable") + ")");
  }
  // "video" is not a type the host accepts; only the raw table can send it past the library.
  const Browser::Request::OptionTable unknown = {{"block_types", std::string("video")}, {"delay", 0}};
  const PageResult refused = connection_->SubmitTable(server_.Url("/blockable"), unknown)->Wait(60000);
  EXPECT_EQ(refused.kind, PageResult::Kind::Error);
  EXPECT_EQ(refused.reason.rfind("block_types: unknown type \"video\"", 0), 0u) << refused.reason;
}

// allowed_domains: a page loads nothing from other hosts (here "localhost",
// the same fixture under another name), and a main document outside them,
// also one reached by a redirect, is an error that says so. WebSockets are
// not requests the engines let us look at; the network policy covers them.
TEST_P(HostRoadTest, AllowedDomainsKeepOtherHostsOut) {
  const std::string other = "http://localhost:" + std::to_string(server_.Port());
  // The counted page counts this reading request too, so one is taken off: hits 2 means one load
  // from the page. With no hits marker it answers -1.
  const auto arrived = [this](const std::string& key) {
    const PageResult page = Fetch(server_.Url("/counted?key=" + key), With([](RequestOptions&) {}));
    const std::string::size_type start = page.content.find("<p id=\"hits\">");
    return start == std::string::npos ? -1 : std::stoi(page.content.substr(start + 13)) - 1;
  };
  const std::string engine = engine_ == Engine::WebKit ? "webkit" : "mshtml";
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "both hosts allowed" : "only 127.0.0.1 allowed");
    // The key includes the engine and the pass, so each run reads its own counters from zero.
    const std::string key = engine + (allowed ? "-both" : "-one");
    std::string target;
    for (const char c : other + "/counted?key=" + key) target += c == '/' ? std::string("%2F") : std::string(1, c);
    const PageResult r = Fetch(server_.Url("/reach?to=" + target), With([allowed](RequestOptions& o) {
                                 // "LOCALHOST." differs from the page's host name in case and ends
                                 // in a dot; the test expects it to allow localhost all the same.
                                 o.allowedDomains = allowed ? "127.0.0.1, LOCALHOST." : "127.0.0.1";
                                 // The answer is held until #done appears, so every load the page
                                 // tries is over before the counters are read.
                                 o.waitForSelector = "#done";
                               }));
    ASSERT_EQ(r.kind, PageResult::Kind::Page) << r.reason;
    for (const char* kind : {"img", "css", "frame", "xhr"}) {
      // Each of the four ways of loading (img, css, frame and xhr) must reach the other host once
      // when it is allowed, and not at all otherwise.
      EXPECT_EQ(arrived(key + "-" + kind), allowed ? 1 : 0) << kind;
    }
  }
  std::string escaped;
  for (const char c : other + "/page") escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  // The main document is tried on the other host directly and after a redirect from the allowed
  // one; both must fail naming the final URL.
  for (const std::string& path : {other + "/page", server_.Url("/redirect-to?url=" + escaped)}) {
    SCOPED_TRACE(path);
    const PageResult r = Fetch(path, With([](RequestOptions& o) { o.allowedDomains = "127.0.0.1"; }));
    EXPECT_EQ(r.kind, PageResult::Kind::Error);
    EXPECT_EQ(r.reason, "allowed_domains: the page's document is outside the allowed domains (" + other + "/page)");
  }
}

// The answer's details, when asked for: the main document's status and the
// JSON value of the script's last expression.
TEST_P(HostRoadTest, StatusAndScriptResultWhenAsked) {
  struct Case {
    std::string name;
    std::string path;
    RequestOptions options;
    std::string details;
  };
  // details is the JSON text of what was asked for; the cases expect it compared exactly, with
  // status before scriptResult.
  const Case cases[] = {
      {"the status of a page", "/status/203", With([](RequestOptions& o) { o.reportStatus = true; }),
       R"({"status":203})"},
      {"a script's value", "/boxes", With([](RequestOptions& o) {
         // The value of the script's last expression is returned as JSON; /boxes has three divs,
         // so count is 3.
         o.script = "var n = document.querySelectorAll('div').length; ({count: n, list: [1, 'two']})";
         o.scriptResult = true;
       }),
       R"({"scriptResult":{"count":3,"list":[1,"two"]}})"},
      {"both; a script that throws has none", "/page", With([](RequestOptions& o) {
         // A script that throws still leaves the page served with status 200; only its result
         // becomes null.
         o.script = "throw new Error('no')";
         o.scriptResult = true;
         o.reportStatus = true;
       }),
       R"({"status":200,"scriptResult":null})"},
      {"not asked", "/page", With([](RequestOptions& o) { o.script = "1 + 1"; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageResult r = Fetch(server_.Url(c.path), c.options);
    ASSERT_EQ(r.kind, PageResult::Kind::Page);
    EXPECT_EQ(r.details, c.details);
    // lastModified must be a single line, whatever the page.
    EXPECT_EQ(r.lastModified.find('\n'), std::string::npos) << r.lastModified;
  }
}

// The options' initial values given explicitly change nothing: a request
// without them gets the same bytes, snapshot and the headers the site got
// included. (Only /page sends Last-Modified; the others are dated at
// their load, a second apart at times.)
TEST_P(HostRoadTest, ARequestWithoutTheAddedOptionsIsServedAsBefore) {
  for (const std::string path : {"/page", "/boxes", "/headers"}) {
    SCOPED_TRACE(path);
    const PageResult without = Fetch(server_.Url(path), With([](RequestOptions&) {}));
    // Every added option is set to the value a request has without it; the answer must equal one
    // where none was set.
    const PageResult given = Fetch(server_.Url(path), With([](RequestOptions& o) {
                                     o.headers = "";
                                     o.userAgent = "";
                                     o.auth = "";
                                     o.waitForSelector = "";
                                     o.waitFor = "";
                                     o.networkIdle = 0;
                                     o.waitTimeout = 0;
                                     o.fullPage = true;
                                     o.clip = "";
                                     o.selector = "";
                                     o.scale = 1;
                                     o.block = "";
                                     o.blockTypes = "";
                                     o.reportStatus = false;
                                     o.scriptResult = false;
                                     o.allowedDomains = "";
                                     o.pdf = false;
                                     o.pdfPaper = "";
                                     o.pdfLandscape = false;
                                     o.pdfMargins = "";
                                     o.pdfBackground = false;
                                     o.pdfScale = "";
                                     o.pdfRanges = "";
                                     o.pdfMedia = "";
                                   }));
    ASSERT_EQ(without.kind, PageResult::Kind::Page);
    EXPECT_EQ(given.kind, without.kind);
    EXPECT_EQ(given.url, without.url);
    if (path == "/page") EXPECT_EQ(given.lastModified, without.lastModified);
    EXPECT_EQ(given.details, "");
    EXPECT_EQ(given.content, without.content);
    // Compared with == inside EXPECT_TRUE, so a mismatch reports only the message and not the
    // bitmap's bytes.
    EXPECT_TRUE(given.bitmap == without.bitmap) << "the snapshots differ";
  }
}

// Instantiated for both engines with the rest of the suite (HostRoadTest.cc).

}  // namespace
}  // namespace Client
}  // namespace Kuvo
