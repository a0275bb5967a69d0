/*
 * Checks how RenderParams turns a request's query string or JSON body into render settings under a
 * given Limits. FromQuery and FromJson each decode the values, map other services' key names onto
 * the same fields, fill in defaults and apply caps. Bad input throws BadParameter, and its Name()
 * is the key to blame. Some cases depend on the timeout numbers that the Limits helper sets.
 */
#include <gtest/gtest.h>

#include "RenderParams.h"

namespace Kuvo {
namespace Server {
namespace {

// Default timeout 60 s, cap 120 s, local files refused unless asked for: a missing timeout comes
// back as 60 and timeout=100000 as 120.
RenderParams::Limits Limits(bool allowFile = false) {
  RenderParams::Limits limits;
  limits.defaultTimeoutSeconds = 60;
  limits.maxTimeoutSeconds = 120;
  limits.allowFile = allowFile;
  return limits;
}

// Query values are percent-decoded and a bare '+' becomes a space ("x%3D1%3B+y%3D2" gives "x=1;
// y=2"). The url keeps its upper-case scheme as sent. Flags take "on" and "FALSE". The viewport
// "01280X720" comes out as "1280x720": the leading zero is dropped and the X lower-cased.
TEST(RenderParamsTest, QueryValuesAreDecodedAndApplied) {
  const RenderParams params = RenderParams::FromQuery(
      "url=HTTPS%3A%2F%2Fexample.org%2Fa%3Fb%3Dc&engine=mshtml&post=a%3D1%26b%3D2&cookie=x%3D1%3B+y%3D2"
      "&disable=images&script=document.title%3D%22t%22&delay=0&vorn=on&coordinate=FALSE&timeout=30&viewport=01280X720",
      Limits());
  EXPECT_EQ(params.url, "HTTPS://example.org/a?b=c");
  EXPECT_EQ(params.engine, Client::Engine::MsHtml);
  EXPECT_EQ(params.request.post, "a=1&b=2");
  EXPECT_EQ(params.request.cookie, "x=1; y=2");
  EXPECT_EQ(params.request.disable, "images");
  EXPECT_EQ(params.request.script, "document.title=\"t\"");
  EXPECT_EQ(params.request.delay, 0);
  EXPECT_EQ(params.request.vorn, true);
  EXPECT_EQ(params.request.coordinate, false);
  EXPECT_EQ(params.timeoutSeconds, 30);
  EXPECT_EQ(params.viewport, "1280x720");
}

// The PDF keys, and the other services' names for them: sides in inches or
// with a unit, made into the hosts' options.
TEST(RenderParamsTest, PdfKeysAndTheirOtherNames) {
  const RenderParams ours = RenderParams::FromQuery(
      "url=http://a/&pdf_paper=A4&pdf_landscape=1&pdf_margins=1in&pdf_background=yes&pdf_scale=0.5&pdf_ranges=1-2"
      "&pdf_media=screen",
      Limits());
  EXPECT_EQ(ours.request.pdfPaper, "A4");
  EXPECT_EQ(ours.request.pdfLandscape, true);
  EXPECT_EQ(ours.request.pdfMargins, "1in");
  EXPECT_EQ(ours.request.pdfBackground, true);
  EXPECT_EQ(ours.request.pdfScale, "0.5");
  EXPECT_EQ(ours.request.pdfRanges, "1-2");
  EXPECT_EQ(ours.request.pdfMedia, "screen");
  EXPECT_EQ(ours.FirstPdfKey(), "pdf_paper");
  EXPECT_EQ(RenderParams::FromQuery("url=http://a/", Limits()).FirstPdfKey(), "");

  // A bare number is in inches and comes out in millimetres with four decimals: paperWidth 8.5 ×
  // 25.4 = 215.9000mm. A side given with a unit keeps its value, as with "279.4mm".
  const RenderParams theirs = RenderParams::FromJson(
      R"({"url":"http://a/","paperWidth":8.5,"paperHeight":"279.4mm","marginTop":0.5,"marginLeft":"72pt",)"
      R"("landscape":true,"printBackground":true,"nativePageRanges":"2-3","pdf_scale":0.75})",
      Limits());
  EXPECT_EQ(theirs.request.pdfPaper, "215.9000x279.4000mm");
  // marginTop 0.5 in gives 12.7000mm in first place, and marginLeft "72pt" (one inch) gives
  // 25.4000mm in last place; the two sides not given come out as 10.0000mm each.
  EXPECT_EQ(theirs.request.pdfMargins, "12.7000mm,10.0000mm,10.0000mm,25.4000mm");
  EXPECT_EQ(theirs.request.pdfLandscape, true);
  EXPECT_EQ(theirs.request.pdfBackground, true);
  EXPECT_EQ(theirs.request.pdfRanges, "2-3");
  EXPECT_EQ(theirs.request.pdfScale, "0.75");
}

// The delay in seconds, the JPEG quality, headers from a JSON object (or its
// text in a query), the user agent and the credentials.
TEST(RenderParamsTest, WaitQualityAndIdentity) {
  // wait is in seconds and delay in milliseconds, so 1.0005 s (1000.5 ms) comes out as 1000. 86400
  // s is accepted, while 86400.001 is rejected below.
  const struct {
    const char* query;
    int delay;
  } waits[] = {{"wait=2", 2000}, {"wait=0.5", 500}, {"wait=.25", 250}, {"wait=1.0005", 1000}, {"wait=86400", 86400000}};
  for (const auto& c : waits) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(RenderParams::FromQuery(std::string("url=http://a/&") + c.query, Limits()).request.delay, c.delay);
  }
  const RenderParams query = RenderParams::FromQuery(
      "url=http://a/&quality=5&user_agent=Agent%2F1&auth=u%3Ap&headers="
      "%7B%22X-A%22%3A%221%22%2C%22X-B%22%3A%22%202%20%22%7D",
      Limits());
  EXPECT_EQ(query.quality, 5);
  EXPECT_EQ(query.request.userAgent, "Agent/1");
  EXPECT_EQ(query.request.auth, "u:p");
  // The headers value is the text of a JSON object. Each member becomes a "Name: value\n" line and
  // keeps its spaces, so " 2 " gives "X-B:  2 ".
  EXPECT_EQ(query.request.headers, "X-A: 1\nX-B:  2 \n");
  const RenderParams json = RenderParams::FromJson(
      R"({"url":"http://a/","wait":1.5,"headers":{"X-A":"1"},"user_agent":"Agent/1"})", Limits());
  EXPECT_EQ(json.request.delay, 1500);
  EXPECT_EQ(json.request.headers, "X-A: 1\n");
  // With no quality given, the value stays at -1.
  EXPECT_EQ(json.quality, -1);

  // The waits; the handler bounds them by the time left when it submits.
  const RenderParams waiting = RenderParams::FromQuery(
      "url=http://a/&timeout=20&wait_for_selector=%23a%20b&wait_for=x%3D%3D1&network_idle=500", Limits());
  EXPECT_EQ(waiting.request.waitForSelector, "#a b");
  EXPECT_EQ(waiting.request.waitFor, "x==1");
  EXPECT_EQ(waiting.request.networkIdle, 500);
  // No wait timeout is given here, so waitTimeout stays unset.
  EXPECT_EQ(waiting.request.waitTimeout, std::nullopt);
}

// Values are bytes: a Latin-1 post body and a NUL arrive as sent, and only an
// unescaped '+' is a space.
TEST(RenderParamsTest, QueryValuesKeepTheirBytes) {
  // %2B decodes to '+' while the raw '+' is a space. %E9 stays a single byte, %00 a NUL, and
  // mixed-case hex such as %fF is accepted. That makes a, +, b, space, c, =, E9, 00, FF: nine
  // bytes, hence the explicit length.
  const RenderParams params =
      RenderParams::FromQuery("url=http://a/&post=a%2Bb+c%3D%E9%00%fF&cookie=%C3%A9%2b", Limits());
  EXPECT_EQ(params.request.post, std::string("a+b c=\xE9\0\xFF", 9));
  EXPECT_EQ(params.request.cookie, "\xC3\xA9+");
}

// regions in JSON turns coordinate on. A JSON delay is in milliseconds and taken as is. A post
// that was not sent stays empty as an optional, not an empty string.
TEST(RenderParamsTest, TimeoutDefaultsAndIsCappedRegionsImplyCoordinate) {
  EXPECT_EQ(RenderParams::FromQuery("url=http://a/", Limits()).timeoutSeconds, 60);
  EXPECT_EQ(RenderParams::FromQuery("url=http://a/&timeout=100000", Limits()).timeoutSeconds, 120);
  const RenderParams json = RenderParams::FromJson(R"({"url":"http://a/","regions":true,"delay":250})", Limits());
  EXPECT_EQ(json.request.coordinate, true);
  EXPECT_EQ(json.request.delay, 250);
  EXPECT_FALSE(json.request.post.has_value());
}

// A document sent as content takes the place of the url; the other
// options apply as for a url.
TEST(RenderParamsTest, ContentInAJsonBodyTakesThePlaceOfTheUrl) {
  const RenderParams params = RenderParams::FromJson(
      R"({"content":"<p>caf\u00e9</p>","base_url":"HTTPS://example.org/a/b?c","script":"1","wait":0.5})", Limits());
  EXPECT_EQ(params.content, "<p>caf\xC3\xA9</p>");
  EXPECT_EQ(params.baseUrl, "HTTPS://example.org/a/b?c");
  EXPECT_EQ(params.url, "");
  EXPECT_EQ(params.request.script, "1");
  EXPECT_EQ(params.request.delay, 500);
  // An empty content string still counts as content. Without base_url, baseUrl stays unset. A url
  // request has no content at all.
  const RenderParams empty = RenderParams::FromJson(R"({"content":""})", Limits());
  EXPECT_EQ(empty.content, "");
  EXPECT_FALSE(empty.baseUrl.has_value());
  EXPECT_FALSE(RenderParams::FromJson(R"({"url":"http://a/"})", Limits()).content.has_value());
}

TEST(RenderParamsTest, LocalUrlsOnlyWhenFilesAreAllowed) {
  for (const char* url : {"file%3A%2F%2F%2Fetc%2Fpasswd", "FILE:///etc/passwd", "about:blank", "%2Fetc%2Fpasswd"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(RenderParams::FromQuery(std::string("url=") + url, Limits()), BadParameter);
    EXPECT_NO_THROW(RenderParams::FromQuery(std::string("url=") + url, Limits(true)));
  }
  EXPECT_EQ(RenderParams::FromQuery("url=%2Ftmp%2Fa.html", Limits(true)).url, "file:///tmp/a.html");
}

// Each query must throw BadParameter naming the key at fault. When two keys clash, the table fixes
// which one is blamed: delay against wait, paperWidth against pdf_paper, marginTop against
// pdf_margins. A paperWidth sent alone names the missing paperHeight.
TEST(RenderParamsTest, BadInputNamesTheParameter) {
  const struct {
    const char* query;
    const char* name;
  } cases[] = {
      {"", "url"},
      {"url=", "url"},
      {"url=ftp://a/", "url"},
      {"url=example.org", "url"},
      {"url=http://", "url"},
      {"url=http://a/%0d%0aX:1", "url"},
      {"url=http://a/%zz", "url"},
      {"url=http://a/%2", "url"},
      {"url=http://a/&engine=gecko", "engine"},
      {"url=http://a/&delay=-1", "delay"},
      {"url=http://a/&delay=86400001", "delay"},
      {"url=http://a/&delay=1e3", "delay"},
      {"url=http://a/&timeout=0", "timeout"},
      {"url=http://a/&timeout=99999999999999999999", "timeout"},
      {"url=http://a/&vorn=maybe", "vorn"},
      {"url=http://a/&url=http://b/", "url"},
      {"url=http://a/&width=3", "width"},
      {"url=http://a/&viewport=800", "viewport"},
      {"url=http://a/&viewport=0x600", "viewport"},
      {"url=http://a/&viewport=800x16385", "viewport"},
      {"url=http://a/&viewport=x600", "viewport"},
      {"url=http://a/&wait=1&delay=5", "delay"},
      {"url=http://a/&wait=-1", "wait"},
      {"url=http://a/&wait=1.2.3", "wait"},
      {"url=http://a/&wait=86400.001", "wait"},
      {"url=http://a/&quality=101", "quality"},
      {"url=http://a/&network_idle=86400001", "network_idle"},
      {"url=http://a/&wait_for=", "wait_for"},
      {"url=http://a/&disable=images,imgaes", "disable"},
      {"url=http://a/&disable=sound", "disable"},
      {"url=http://a/&cookie=a%3D1%0d%0aX%3A1", "cookie"},
      {"url=http://a/&headers=%7B%22A%22%3A1%7D", "headers"},
      {"url=http://a/&user_agent=a%0d%0aX%3A1", "user_agent"},
      {"url=http://a/&auth=u%3Ap%00", "auth"},
      {"content=%3Cp%3Ex%3C%2Fp%3E", "content"},
      {"url=http://a/&content=x", "content"},
      {"url=http://a/&base_url=http://b/", "base_url"},
      {"url=http://a/&pdf_paper=B9", "pdf_paper"},
      {"url=http://a/&pdf_margins=200mm", "pdf_margins"},
      {"url=http://a/&pdf_ranges=3-1", "pdf_ranges"},
      {"url=http://a/&pdf_scale=3", "pdf_scale"},
      {"url=http://a/&paperWidth=8", "paperHeight"},
      {"url=http://a/&paperWidth=8&paperHeight=11&pdf_paper=A4", "paperWidth"},
      {"url=http://a/&landscape=1&pdf_landscape=0", "pdf_landscape"},
      {"url=http://a/&marginTop=-1", "marginTop"},
      {"url=http://a/&marginTop=1furlong", "marginTop"},
      {"url=http://a/&marginTop=1&pdf_margins=1", "marginTop"},
  };
  // ADD_FAILURE marks a query that parsed without error. An exception other than BadParameter is
  // not caught here, so gtest reports it as an error of the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    try {
      RenderParams::FromQuery(c.query, Limits());
      ADD_FAILURE() << "accepted";
    } catch (const BadParameter& error) {
      EXPECT_EQ(error.Name(), c.name) << error.what();
    }
  }
  // JSON bodies: anything other than an object is blamed on "body". A fractional or negative delay
  // is rejected. headers must be an object whose names have no spaces and whose values have no
  // line breaks. content cannot go with a url or a post, even with an empty url. base_url must be
  // an absolute http(s) URL with a host and no spaces or line breaks.
  const struct {
    const char* body;
    const char* name;
  } jsonCases[] = {
      {"url=http://a/", "body"},
      {"[1]", "body"},
      {R"({"url":"http://a/","delay":1.5})", "delay"},
      {R"({"url":"http://a/","delay":-5})", "delay"},
      {R"({"url":"http://a/","cookie":{"a":1}})", "cookie"},
      {R"({"url":"http://a/","post":null})", "post"},
      {R"({"url":"http://a/","wait":-0.5})", "wait"},
      {R"({"url":"http://a/","headers":{"A":"1\r\nB: 2"}})", "headers"},
      {R"({"url":"http://a/","headers":{"A B":"1"}})", "headers"},
      {R"({"url":"http://a/","headers":["A: 1"]})", "headers"},
      {"{}", "url"},
      {R"({"url":"http://a/","content":"x"})", "content"},
      {R"({"url":"","content":"x"})", "content"},
      {R"({"content":5})", "content"},
      {R"({"content":null})", "content"},
      {R"({"content":"x","post":"a=1"})", "post"},
      {R"({"url":"http://a/","base_url":"http://b/"})", "base_url"},
      {R"({"content":"x","base_url":true})", "base_url"},
      {R"({"content":"x","base_url":""})", "base_url"},
      {R"({"content":"x","base_url":"/relative/path"})", "base_url"},
      {R"({"content":"x","base_url":"ftp://a/"})", "base_url"},
      {R"({"content":"x","base_url":"javascript:void 0"})", "base_url"},
      {R"({"content":"x","base_url":"http://"})", "base_url"},
      {R"({"content":"x","base_url":"http://a b/"})", "base_url"},
      {R"({"content":"x","base_url":"http://a/\r\nX: 1"})", "base_url"},
  };
  // The same check on FromJson: the body must be rejected, and the error must name the expected
  // key.
  for (const auto& c : jsonCases) {
    SCOPED_TRACE(c.body);
    try {
      RenderParams::FromJson(c.body, Limits());
      ADD_FAILURE() << "accepted";
    } catch (const BadParameter& error) {
      EXPECT_EQ(error.Name(), c.name) << error.what();
    }
  }
}

}  // namespace
}  // namespace Server
}  // namespace Kuvo
