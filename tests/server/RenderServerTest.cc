// render_server against real webkit hosts and the fixture site, with curl
// as the HTTP client: one server shared by the suite, for what a running
// server answers (endpoints, keep-alive, time-outs, malformed requests,
// metrics). The other suites start servers of their own:
// RenderServerStopTest.cc, RenderServerLimitsTest.cc, RenderServerHostsTest.cc.
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "FixtureServer.h"
#include "PdfReaders.h"
#include "RenderServerFixture.h"
#include "RunProgram.h"

namespace Kuvo {
namespace {

// Fixture for every test in this suite: one fixture site and one render server, made once and
// reached through static pointers. Requests, access-log lines and metric counters therefore pile
// up across tests, which is why the metrics test compares before and after readings instead of
// absolute values.
class RenderServerTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so every TEST_F below talks to the same running
  // server and the same site.
  static void SetUpTestSuite() {
    site_ = new Testing::FixtureServer();
    server_ = new ServerProcess();
  }
  // The site first: a page that never loads (the time-out case) holds its
  // host, and with it the server's stop, until the site goes.
  static void TearDownTestSuite() {
    delete site_;
    delete server_;
  }
  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, and null
  // outside that span.
  static Testing::FixtureServer* site_;
  static ServerProcess* server_;
};

// Static members need one definition outside the class; they stay null until the suite is set up.
Testing::FixtureServer* RenderServerTest::site_ = nullptr;
ServerProcess* RenderServerTest::server_ = nullptr;

// Each case is one curl request. Its status must match exactly, the content type must start with
// the expected type, and the optional check then looks at the answer.
TEST_F(RenderServerTest, EndpointsAnswerAsDocumented) {
  const std::string page = site_->Url("/page");
  // The tall page is given height 1500, which is what the first case expects as the PNG's height.
  const std::string longPage = site_->Url("/long?h=1500");
  // `curl` holds extra curl arguments, such as a POST body. `type` is matched as a prefix of
  // content-type, and `check` may be nullptr when the status and type are all that matter.
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> curl;
    int status;
    std::string type;
    std::function<void(const Answer&)> check;
  };
  // The cases run in this order against the shared server. The malformed "missing url" GET also
  // supplies the access-log line checked after the loop.
  const std::vector<Case> cases = {
      {"png has the page's size", "/render.png?url=" + Escape(longPage), {}, 200, "image/png",
       [&](const Answer& a) {
         const QImage image = Decode(a);
         EXPECT_EQ(image.width(), 1024);
         EXPECT_EQ(image.height(), 1500);
         EXPECT_EQ(a.Header("x-final-url"), longPage);
         EXPECT_EQ(a.Header("x-kind"), "page");
       }},
      {"jpeg decodes", "/render.jpeg?url=" + Escape(page), {}, 200, "image/jpeg",
       [](const Answer& a) { EXPECT_EQ(Decode(a).size(), QSize(800, 600)); }},
      {"html is the document", "/render.html?url=" + Escape(page), {}, 200, "text/html",
       [&](const Answer& a) {
         EXPECT_NE(a.body.find("<p id=\"text\">Hello from the fixture page.</p>"), std::string::npos) << a.body;
         EXPECT_EQ(a.Header("x-final-url"), page);
         EXPECT_FALSE(a.Header("x-last-modified").empty());
       }},
      {"json fields with html and png", "/render.json?html=1&png=true&url=" + Escape(page), {}, 200,
       "application/json",
       [&](const Answer& a) {
         // The JSON reply echoes the requested and final URL; html and png appear only because the
         // query asked for them.
         const QJsonObject json = a.Json();
         EXPECT_EQ(json["url"].toString().toStdString(), page);
         EXPECT_EQ(json["finalUrl"].toString().toStdString(), page);
         EXPECT_EQ(json["kind"].toString(), "page");
         EXPECT_FALSE(json["lastModified"].toString().isEmpty());
         EXPECT_TRUE(json["html"].toString().contains("Hello from the fixture page."));
         QImage image;
         // The png field is base64 text; decoded, it is a PNG at the 800x600 size that the metrics
         // test names as the pool's viewport.
         image.loadFromData(QByteArray::fromBase64(json["png"].toString().toLatin1()), "PNG");
         EXPECT_EQ(image.size(), QSize(800, 600));
         // Regions were not asked for here, so the key must be absent rather than empty.
         EXPECT_FALSE(json.contains("regions"));
       }},
      {"json by POST with regions", "/render.json",
       {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"url\":\"" + page + "\",\"regions\":true}"},
       200, "application/json",
       [](const Answer& a) {
         // A POST body naming only url and regions yields neither png nor html, so those fields
         // are opt-in in a body as well as in a query.
         const QJsonObject json = a.Json();
         EXPECT_FALSE(json.contains("png"));
         EXPECT_FALSE(json.contains("html"));
         EXPECT_GE(json["regions"].toArray().size(), 2) << a.body;
       }},
      {"site 404 is 502 with its status", "/render.json?url=" + Escape(site_->Url("/status/404")), {}, 502,
       "application/json",
       [](const Answer& a) {
         // The site's own 404 is carried in the JSON while the server itself answers 502, and kind
         // says "error" instead of "page".
         EXPECT_EQ(a.Json()["status"].toInt(), 404) << a.body;
         EXPECT_EQ(a.Json()["kind"].toString(), "error");
       }},
      {"site 404 as png is 502", "/render.png?url=" + Escape(site_->Url("/status/404")), {}, 502,
       "application/json", [](const Answer& a) { EXPECT_EQ(a.Header("x-status"), "404"); }},
      {"unknown path", "/render.gif?url=" + Escape(page), {}, 404, "application/json", nullptr},
      {"missing url", "/render.png", {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "url"); }},
      {"file url refused", "/render.html?url=file%3A%2F%2F%2Fetc%2Fpasswd", {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "url"); }},
      {"bad delay", "/render.html?delay=soon&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "delay"); }},
      {"unknown parameter", "/render.html?colour=red&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "colour"); }},
      {"POST body not JSON", "/render.png", {"-X", "POST", "--data", "url=x"}, 400, "application/json", nullptr},
      {"POST body not an object", "/render.png", {"-X", "POST", "--data", "[\"" + page + "\"]"}, 400,
       "application/json", [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "body"); }},
      {"unknown engine", "/render.html?engine=gecko&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "engine"); }},
      {"engine not run here", "/render.html?engine=mshtml&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "engine"); }},
      {"a viewport no pool runs at", "/render.png?viewport=1024x768&url=" + Escape(site_->Url("/boxes")), {}, 200,
       "image/png", [](const Answer& a) { EXPECT_GE(Decode(a).width(), 1024); }},
      {"a clip of the page", "/render.png?clip=200,100,50,50&url=" + Escape(site_->Url("/boxes")), {}, 200,
       "image/png",
       [](const Answer& a) {
         // The clip 200,100,50,50 gives a 50x50 image, and its centre pixel (25, 25) must be pure
         // green.
         const QImage image = Decode(a);
         EXPECT_EQ(image.size(), QSize(50, 50));
         EXPECT_EQ(image.pixel(25, 25), qRgb(0, 255, 0));
       }},
      {"an element at scale 2 without the whole page", "/render.png?selector=%23red&scale=2&full_page=0&url=" +
       Escape(site_->Url("/boxes")), {}, 200, "image/png",
       [](const Answer& a) { EXPECT_EQ(Decode(a).size(), QSize(200, 100)); }},
      {"an element that is not there is 422 saying so", "/render.png?selector=%23missing&url=" +
       Escape(site_->Url("/boxes")), {}, 422, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["error"].toString(), "selector: no element matches"); }},
      {"block and block_types", "/render.html?block=*%2Fblockable.js&block_types=image&url=" +
       Escape(site_->Url("/blockable")), {}, 200, "text/html",
       [](const Answer& a) {
         // With the script blocked by pattern and images by type, the page's fallback text is what
         // ends up in the document.
         EXPECT_NE(a.body.find("<p id=\"image\">no image</p><p id=\"script\">no script</p>"), std::string::npos)
             << a.body;
       }},
      {"a blocked page is 422 saying so", "/render.json?block=*%2Fblockable&url=" + Escape(site_->Url("/blockable")),
       {}, 422, "application/json",
       [](const Answer& a) { EXPECT_TRUE(a.Json()["error"].toString().startsWith("block: the page's document")); }},
      {"an unknown block type", "/render.html?block_types=video&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "block_types"); }},
      {"status and the script's value in /render.json", "/render.json?script_result=1&script=" +
       Escape("document.title.length") + "&url=" + Escape(site_->Url("/page")), {}, 200, "application/json",
       [](const Answer& a) {
         // scriptResult carries the value of document.title.length, so it must come back as a JSON
         // number.
         EXPECT_EQ(a.Json()["status"].toInt(), 200) << a.body;
         EXPECT_TRUE(a.Json()["scriptResult"].isDouble()) << a.body;
       }},
      {"clip with selector", "/render.png?clip=0,0,5,5&selector=p&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "clip"); }},
      {"scale out of range", "/render.png?scale=4&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "scale"); }},
      {"timeout not a number", "/render.html?timeout=1e3&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "timeout"); }},
      {"wait is the delay in seconds", "/render.html?wait=1.5&url=" + Escape(site_->Url("/changing")), {}, 200,
       "text/html", [](const Answer& a) { EXPECT_NE(a.body.find(">after</p>"), std::string::npos) << a.body; }},
      {"wait in a JSON body", "/render.html",
       {"-X", "POST", "-H", "Content-Type: application/json", "--data",
        "{\"url\": \"" + site_->Url("/changing") + "\", \"wait\": 1.5}"},
       200, "text/html",
       [](const Answer& a) { EXPECT_NE(a.body.find(">after</p>"), std::string::npos) << a.body; }},
      {"wait and delay together", "/render.html?wait=1&delay=5&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "delay"); }},
      {"wait not a number", "/render.html?wait=1e3&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "wait"); }},
      {"wait_for_selector holds the page", "/render.html?wait_for_selector=%23late&url=" + Escape(site_->Url("/late-element")),
       {}, 200, "text/html",
       [](const Answer& a) { EXPECT_NE(a.body.find("<p id=\"late\">"), std::string::npos) << a.body; }},
      {"wait_for and network_idle in a JSON body", "/render.html",
       {"-X", "POST", "-H", "Content-Type: application/json", "--data",
        "{\"url\": \"" + site_->Url("/long-poll?ms=1000") + "\", \"wait_for\": \"document.title\", \"network_idle\": 300}"},
       200, "text/html",
       [](const Answer& a) { EXPECT_NE(a.body.find("<p id=\"polled\">"), std::string::npos) << a.body; }},
      {"an unmet wait is 504 saying which", "/render.json?timeout=3&wait_for=false&url=" + Escape(site_->Url("/late-element")),
       {}, 504, "application/json",
       [](const Answer& a) {
         // The bound is what was left of the 3 s after the queue, less the answer's margin.
         EXPECT_TRUE(a.Json()["error"].toString().startsWith("wait_for not met within 2")) << a.body;
         // A wait that runs out is reported as kind "timeout", not as a site error.
         EXPECT_EQ(a.Json()["kind"].toString(), "timeout");
       }},
      {"network_idle of 0", "/render.html?network_idle=0&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "network_idle"); }},
      {"empty wait_for_selector", "/render.html?wait_for_selector=&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "wait_for_selector"); }},
      {"quality out of range", "/render.jpeg?quality=101&url=" + Escape(page), {}, 400, "application/json",
       [](const Answer& a) { EXPECT_EQ(a.Json()["parameter"].toString(), "quality"); }},
      {"health", "/health", {}, 200, "application/json",
       [](const Answer& a) { EXPECT_TRUE(a.Json()["ready"].toBool()); }},

  };
  // SCOPED_TRACE labels each failure with the case name. The ASSERT_EQ below ends the whole test
  // at the first wrong status, so the cases after it never run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Fetch(server_->Url(c.path), c.curl);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    // rfind(type, 0) == 0 is a prefix test, so "text/html; charset=utf-8" passes for "text/html".
    EXPECT_EQ(answer.Header("content-type").rfind(c.type, 0), 0u) << answer.Header("content-type");
    // Cases without a check stop at the status and the content type.
    if (c.check) c.check(answer);
  }
  // One access-log line per answer, in common log format.
  const std::string log = server_->Out();
  // The log is the server's output so far, across all tests already run, so these lines only need
  // to be somewhere in it.
  EXPECT_NE(log.find("127.0.0.1 - - ["), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /render.png HTTP/1.1\" 400 "), std::string::npos) << log;
}

// Two requests through one curl run share one connection.
TEST_F(RenderServerTest, KeepAliveServesRequestsOnOneConnection) {
  // One curl run with two URLs and two -o targets. The -w format prints the status and new
  // connections for each transfer, so "1" then "0" means the second request reused the first
  // connection.
  const Testing::ProgramRun run = Testing::RunProgram(
      {KUVO_CURL, "-s", "--max-time", "60", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n",
       server_->Url("/render.html?url=" + Escape(site_->Url("/page"))), server_->Url("/health")});
  EXPECT_EQ(run.out, "200 1\n200 0\n") << run.err;
  // A HEAD answer carries no body, or the next answer on the connection
  // would start with it: everything the server sends is read.
  const std::string script =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=1)\n"
      "s.sendall(b'HEAD /health HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
      "data = b''\n"
      "try:\n"
      "    while True:\n"
      "        part = s.recv(65536)\n"
      "        if not part: break\n"
      "        data += part\n"
      "except socket.timeout:\n"
      "    pass\n"
      "head, _, rest = data.partition(b'\\r\\n\\r\\n')\n"
      "length = [l for l in head.lower().split(b'\\r\\n') if l.startswith(b'content-length: ')]\n"
      "print(head.split(b' ')[1].decode(), length != [] and length != [b'content-length: 0'], len(rest))\n";
  // The script takes the port as argv[1] and reads until the server closes or 1 s passes without
  // data. It then prints the status, whether a nonzero content-length was sent, and how many bytes
  // followed the header.
  const Testing::ProgramRun heads = Testing::RunProgram({KUVO_PYTHON3, "-c", script, server_->Port()});
  // "200 True 0": the HEAD answer announces a length but sends no body bytes after its header.
  EXPECT_EQ(heads.out, "200 True 0\n") << heads.err;
}

// Headers (a JSON object, or its text in a query), the user agent and the
// credentials reach the page's request; a value that could add a header
// line is a 400 naming the key; the access log names the keys only.
TEST_F(RenderServerTest, HeadersUserAgentAndCredentials) {
  // The strings listed in `present` are looked for in the rendered body of this page.
  const std::string identity = site_->Url("/identity");
  const std::string jsonHeaders = "{\"X-Kuvo-Test\": \"one\", \"Accept-Language\": \"de-CH\"}";
  // `present` lists strings the body must contain, and `parameter` is the key a 400 must name; it
  // is empty for the 200 cases, so their JSON is not read.
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> curl;
    int status;
    std::vector<std::string> present;  // in the body
    std::string parameter;             // of a 400
  } const cases[] = {
      {"headers as a JSON object", "/render.html",
       {"-X", "POST", "-H", "Content-Type: application/json", "--data",
        "{\"url\": \"" + identity + "\", \"delay\": 0, \"headers\": " + jsonHeaders + "}"},
       200, {"X-Kuvo-Test: one\n", "Accept-Language: de-CH\n"}, ""},
      {"headers as JSON text in a query",
       "/render.html?delay=0&headers=" + Escape(jsonHeaders) + "&url=" + Escape(identity), {}, 200,
       {"X-Kuvo-Test: one\n"}, ""},
      {"user agent", "/render.html?delay=0&user_agent=KuvoServerAgent%2F2&url=" + Escape(identity), {}, 200,
       {"User-Agent: KuvoServerAgent/2\n", "<pre id=\"agent\">KuvoServerAgent/2</pre>"}, ""},
      {"credentials", "/render.html?delay=0&auth=user%3Asecret&url=" + Escape(site_->Url("/auth")), {}, 200,
       {"Basic dXNlcjpzZWNyZXQ="}, ""},
      {"a header value with CR LF", "/render.html",
       {"-X", "POST", "-H", "Content-Type: application/json", "--data",
        "{\"url\": \"" + identity + "\", \"headers\": {\"X-A\": \"1\\r\\nX-B: 2\"}}"},
       400, {"CR, LF or NUL"}, "headers"},
      {"a header name that is none", "/render.html?headers=" + Escape("{\"Bad Name\": \"1\"}") + "&url=" +
       Escape(identity), {}, 400, {"is not a header name"}, "headers"},
      {"headers not an object", "/render.html?headers=X-A%3A1&url=" + Escape(identity), {}, 400, {}, "headers"},
      {"a user agent with LF", "/render.html?user_agent=A%0AX-B%3A%202&url=" + Escape(identity), {}, 400, {},
       "user_agent"},
      {"credentials with CR", "/render.html?auth=u%3Ap%0D&url=" + Escape(identity), {}, 400, {}, "auth"},
  };
  // Same loop shape as the endpoint test: at the first wrong status, the ASSERT stops the
  // remaining cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Fetch(server_->Url(c.path), c.curl);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    for (const std::string& part : c.present) {
      EXPECT_NE(answer.body.find(part), std::string::npos) << part << " in " << answer.body;
    }
    // Only the refusals are read as JSON; a 200 body is HTML, and its Json() is never asked for.
    if (!c.parameter.empty()) EXPECT_EQ(answer.Json()["parameter"].toString().toStdString(), c.parameter);
  }
  const std::string log = server_->Out();
  // The credentials case is logged with its query keys but no values, as "delay&auth&url".
  EXPECT_NE(log.find("\"GET /render.html?delay&auth&url HTTP/1.1\" 200 "), std::string::npos) << log;
  // None of the values sent in this test, including the password and the user agent, may appear
  // anywhere in the log.
  for (const char* secret : {"secret", "KuvoServerAgent", "X-Kuvo-Test"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the access log";
  }
}

// A JPEG's quality: the same page gets smaller as it goes down, and
// decodes either way.
TEST_F(RenderServerTest, JpegQualityFollowsTheParameter) {
  const std::string page = Escape(site_->Url("/boxes"));
  // Both requests render the same boxes page with delay 0; only the quality differs.
  const Answer low = Fetch(server_->Url("/render.jpeg?delay=0&quality=5&url=" + page));
  const Answer high = Fetch(server_->Url("/render.jpeg?delay=0&quality=95&url=" + page));
  ASSERT_EQ(low.status, 200) << low.body;
  ASSERT_EQ(high.status, 200) << high.body;
  // At quality 5 the JPEG must be strictly smaller than at 95.
  EXPECT_LT(low.body.size(), high.body.size());
  // Quality changes the compression only, so both decode to the same pixel size.
  EXPECT_EQ(Decode(low).size(), Decode(high).size());
}

// /render.pdf answers the printed page, read here by qpdf and poppler; bad
// values are 400 naming the key, what the engine cannot print is 422.
TEST_F(RenderServerTest, PrintedPagesAsPdf) {
  const std::string page = Escape(site_->Url("/article"));
  const Answer a4 = Fetch(server_->Url("/render.pdf?delay=0&pdf_paper=A4&url=" + page));
  ASSERT_EQ(a4.status, 200) << a4.body;
  EXPECT_EQ(a4.Header("content-type"), "application/pdf");
  EXPECT_EQ(a4.Header("x-kind"), "page");
  // CheckProblems returns an empty string when the PDF reader finds nothing wrong with the file.
  const Testing::PdfFile file(a4.body);
  EXPECT_EQ(file.CheckProblems(), "");
  const auto facts = file.Facts();
  ASSERT_TRUE(facts);
  // The article fills three A4 pages.
  EXPECT_EQ(facts->pages, 3);
  // A4 is 210 mm wide: 210 / 25.4 × 72 ≈ 595.3 points, with 1.5 points allowed either way.
  EXPECT_NEAR(facts->width, 595.3, 1.5);

  // Letter paper, 8.5 by 11 inches, in landscape: the width becomes 11 × 72 = 792 points, and the
  // ranges "2-3" keep two of the three pages.
  const std::string body = R"({"url":")" + site_->Url("/article") +
                           R"(","delay":0,"paperWidth":8.5,"paperHeight":11,"landscape":true,"nativePageRanges":"2-3"})";
  // Sent without a JSON content-type header, yet the body is still read as JSON.
  const Answer theirs = Fetch(server_->Url("/render.pdf"), {"-X", "POST", "--data-binary", body});
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  const auto turned = Testing::PdfFile(theirs.body).Facts();
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->pages, 2);
  EXPECT_NEAR(turned->width, 792, 1.5);

  // A 400 names the offending key, and a 422 has no parameter, so its expected parameter is "".
  const struct {
    std::string query;
    int status;
    std::string parameter;
  } refusals[] = {
      {"/render.pdf?pdf_paper=B9&url=" + page, 400, "pdf_paper"},
      {"/render.pdf?pdf_margins=5in&url=" + page, 400, "pdf_margins"},
      {"/render.pdf?pdf_ranges=3-1&url=" + page, 400, "pdf_ranges"},
      {"/render.png?pdf_paper=A4&url=" + page, 400, "pdf_paper"},
      {"/render.pdf?pdf_media=screen&url=" + page, 422, ""},
      {"/render.pdf?pdf_ranges=9-10&url=" + page, 422, ""},
  };
  // EXPECT rather than ASSERT, so every refusal is tried even after one fails.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.query);
    const Answer answer = Fetch(server_->Url(r.query));
    EXPECT_EQ(answer.status, r.status) << answer.body;
    // value() on a missing key gives an undefined value whose text is empty, which is what the 422
    // rows expect.
    EXPECT_EQ(answer.Json().value("parameter").toString().toStdString(), r.parameter) << answer.body;
    EXPECT_FALSE(answer.Json().value("error").toString().isEmpty()) << answer.body;
  }
}

TEST_F(RenderServerTest, TimeOutIs504) {
  // The /never page does not finish loading, so the 2 s timeout is what ends the request.
  const Answer answer = Fetch(server_->Url("/render.json?timeout=2&url=" + Escape(site_->Url("/never"))));
  EXPECT_EQ(answer.status, 504) << answer.body;
}

// What a careless or hostile client sends, each on a connection of its
// own: each gets its 4xx and the server goes on serving.
TEST_F(RenderServerTest, MalformedRequestsAre4xx) {
  // A single 32 KiB header line is refused as 431, header fields too large.
  EXPECT_EQ(Fetch(server_->Url("/health"), {"-H", "X-Big: " + std::string(32 * 1024, 'a')}).status, 431);
  // Too big for one command-line argument: from a file.
  const std::string bodyFile = ::testing::TempDir() + "render_server_big_body";
  // A 2 MiB body is written to a temporary file, and curl's "@file" sends it as is.
  std::ofstream(bodyFile) << std::string(2 * 1024 * 1024, 'a');
  // A body that size is refused as 413, payload too large.
  EXPECT_EQ(Fetch(server_->Url("/render.json"), {"-X", "POST", "--data-binary", "@" + bodyFile}).status, 413);
  std::remove(bodyFile.c_str());
  // Raw bytes: the status of each answer, or "none".
  const std::string script =
      "import socket, sys\n"
      "cases = [b'\\x16\\x03\\x01\\x02\\x00 garbage\\r\\n\\r\\n',\n"
      "         b'GET /health HTTP/1.1\\r\\n' + b'X-A: b\\r\\n' * 10000 + b'\\r\\n',\n"
      "         b'GET /health HTTP/1.1\\r\\nX-A: ' + b'a' * 40000]\n"
      "for case in cases:\n"
      "    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
      "    try:\n"
      "        s.sendall(case)\n"
      "    except OSError:\n"
      "        pass\n"
      "    try:\n"
      "        answer = s.recv(65536)\n"
      "    except OSError:\n"
      "        answer = b''\n"
      "    print(answer.split(b' ')[1].decode() if answer.startswith(b'HTTP/1.1 ') else 'none')\n";
  // The script opens one connection per case and prints "400", "431" or "none" for each. A send
  // may fail once the server closes early, hence the caught OSError.
  const Testing::ProgramRun raw = Testing::RunProgram({KUVO_PYTHON3, "-c", script, server_->Port()});
  // Bytes that are not HTTP at all get 400. Ten thousand header lines, or one header line of 40000
  // bytes with no end, each get 431.
  EXPECT_EQ(raw.out, "400\n431\n431\n") << raw.err;
  // After all of these, a plain request still gets 200.
  EXPECT_EQ(Fetch(server_->Url("/health")).status, 200);  // still serving
}

// The samples at /metrics, read with the Prometheus project's own parser:
// "type name labels" to value.
std::map<std::string, long> Metrics(const ServerProcess& server) {
  // Fetching /metrics is itself a request the server counts, as outcome "metrics".
  const Answer metrics = Fetch(server.Url("/metrics"));
  EXPECT_EQ(metrics.status, 200);
  // The 0.0.4 text exposition format, checked as a prefix of content-type.
  EXPECT_EQ(metrics.Header("content-type").rfind("text/plain; version=0.0.4", 0), 0u);
  // For each sample, the script prints its family type, name, labels sorted and joined by commas,
  // " = ", and its value cut to an int.
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(sys.stdin.read()):\n"
      "    for s in family.samples:\n"
      "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
      "        print(family.type, s.name, labels, '=', int(s.value))\n";
  const std::string file = ::testing::TempDir() + "render_server_metrics";
  std::ofstream(file) << metrics.body;
  // The shell gets the script as $0 and the file as $1, so the parser reads the metrics text from
  // its standard input.
  const Testing::ProgramRun parsed = Testing::RunProgram(
      {"/bin/sh", "-c", std::string(KUVO_SYSTEM_PYTHON3) + " -c \"$0\" < \"$1\"", script, file});
  std::remove(file.c_str());
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err << metrics.body;
  std::map<std::string, long> samples;
  std::istringstream lines(parsed.out);
  std::string line;
  // A line "counter render_server_requests_total outcome=page = 7" maps its text before the last "
  // = " to 7. Lines without " = " are skipped.
  while (std::getline(lines, line)) {
    const std::size_t equals = line.rfind(" = ");
    // An unlabelled sample keeps a trailing space in its key, as in "histogram
    // render_server_render_duration_seconds_count ".
    if (equals != std::string::npos) samples[line.substr(0, equals)] = std::stol(line.substr(equals + 3));
  }
  return samples;
}

TEST_F(RenderServerTest, MetricsCountOutcomesInPrometheusText) {
  // The first reading also counts itself, so by the second reading outcome "metrics" has grown by
  // one.
  const std::map<std::string, long> before = Metrics(*server_);
  const std::string page = Escape(site_->Url("/page"));
  EXPECT_EQ(Fetch(server_->Url("/render.html?url=" + page)).status, 200);
  EXPECT_EQ(Fetch(server_->Url("/render.png?url=" + page)).status, 200);
  // A site 404 is one render that ends as outcome site_error.
  EXPECT_EQ(Fetch(server_->Url("/render.html?url=" + Escape(site_->Url("/status/404")))).status, 502);
  // Without a url this is a bad request, and it never reaches a render.
  EXPECT_EQ(Fetch(server_->Url("/render.html")).status, 400);
  EXPECT_EQ(Fetch(server_->Url("/nothing")).status, 404);
  std::map<std::string, long> after = Metrics(*server_);
  // Render durations grow by 3: the two pages and the site 404. The bad request and the unknown
  // path are never taken in for rendering.
  const std::map<std::string, long> grown = {
      {"counter render_server_requests_total outcome=page", 2},
      {"counter render_server_requests_total outcome=site_error", 1},
      {"counter render_server_requests_total outcome=bad_request", 1},
      {"counter render_server_requests_total outcome=not_found", 1},
      {"counter render_server_requests_total outcome=metrics", 1},  // the first read
      {"histogram render_server_render_duration_seconds_count ", 3},  // renders taken in
      {"histogram render_server_render_duration_seconds_bucket le=+Inf", 3},
  };
  for (const auto& sample : grown) {
    const auto was = before.find(sample.first);
    // A key missing from the first reading counts as 0 there, since a counter may first appear
    // once it is used. after[] would add a 0 for a missing key, which is why `after` is not const.
    EXPECT_EQ(after[sample.first] - (was == before.end() ? 0 : was->second), sample.second) << sample.first;
  }
  // Gauges read after every request above has finished, for the webkit 800x600 pool: nothing
  // queued, nothing rendering, one host alive, no restarts.
  const std::map<std::string, long> now = {
      {"gauge render_server_queue_depth engine=webkit,viewport=800x600", 0},
      {"gauge render_server_renders_in_flight engine=webkit,viewport=800x600", 0},
      {"gauge render_server_hosts_alive engine=webkit,viewport=800x600", 1},
      {"counter render_server_host_restarts_total engine=webkit,viewport=800x600", 0},
  };
  for (const auto& sample : now) {
    // The presence check comes first, because after[] would otherwise insert 0, and a missing
    // gauge would then pass for an expected 0.
    ASSERT_EQ(after.count(sample.first), 1u) << sample.first;
    EXPECT_EQ(after[sample.first], sample.second) << sample.first;
  }
}

}  // namespace
}  // namespace Kuvo
