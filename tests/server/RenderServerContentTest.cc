// render_server rendering documents its callers send as content, on both
// engines, against the fixture site: relative links through base_url, what
// the answer shows in place of the loopback address, the parameter errors
// and the body cap.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include "FixtureServer.h"
#include "RenderServerFixture.h"

namespace Kuvo {
namespace {

class RenderServerContentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Testing::FixtureServer();
    server_ = new ServerProcess({"--engine", "webkit,mshtml"});
  }
  static void TearDownTestSuite() {
    delete site_;
    delete server_;
  }

  // A POST of `json` (an object's members, without braces) to `path`.
  static Answer Post(const std::string& path, const std::string& json) {
    return Fetch(server_->Url(path),
                 {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{" + json + "}"});
  }

  // A JSON string of `text`.
  static std::string Quoted(const std::string& text) {
    const QJsonDocument document(QJsonObject{{"s", QString::fromStdString(text)}});
    const std::string object = document.toJson(QJsonDocument::Compact).toStdString();
    return object.substr(5, object.size() - 6);  // {"s":...}
  }

  static Testing::FixtureServer* site_;
  static ServerProcess* server_;
};

Testing::FixtureServer* RenderServerContentTest::site_ = nullptr;
ServerProcess* RenderServerContentTest::server_ = nullptr;

// The sent document is rendered with the request's other options; its
// relative links load from base_url; its doctype keeps the page out of
// quirks mode; the loopback address it was loaded from is shown nowhere
// and serves nothing once the answer is back.
TEST_F(RenderServerContentTest, SentDocumentRendersOnBothEngines) {
  for (const std::string engine : {"webkit", "mshtml"}) {
    SCOPED_TRACE(engine);
    const std::string base = site_->Url("/");
    const std::string document =
        "<!DOCTYPE html><html><head><link rel=stylesheet href=\"counted?key=css-" + engine +
        "\"></head><body><p id=marker>Sent marker</p><img src=\"counted?key=img-" + engine +
        "\"><p id=address></p><p id=mode></p><script>"
        "document.getElementById('address').textContent = location.href;"
        "document.getElementById('mode').textContent = document.compatMode;</script></body></html>";
    const Answer json = Post("/render.json", "\"engine\": \"" + engine + "\", \"html\": true, \"png\": true, " +
                                                 "\"content\": " + Quoted(document) + ", \"base_url\": \"" + base +
                                                 "\", \"script\": \"document.title = 'scripted';\"");
    ASSERT_EQ(json.status, 200) << json.body;
    const QJsonObject about = json.Json();
    EXPECT_EQ(about["url"].toString().toStdString(), base);
    EXPECT_EQ(about["finalUrl"].toString().toStdString(), base);
    const std::string html = about["html"].toString().toStdString();
    EXPECT_NE(html.find("Sent marker"), std::string::npos) << html;
    EXPECT_NE(html.find("<title>scripted</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("<p id=\"mode\">CSS1Compat</p>"), std::string::npos) << html;
    QImage image;
    image.loadFromData(QByteArray::fromBase64(about["png"].toString().toLatin1()), "PNG");
    EXPECT_EQ(image.size(), QSize(800, 600));
    // The page asked the site once for each (this request is the second).
    for (const std::string kind : {"css-", "img-"}) {
      EXPECT_NE(Fetch(site_->Url("/counted?key=" + kind + engine)).body.find("<p id=\"hits\">2</p>"),
                std::string::npos)
          << kind;
    }
    const std::size_t at = html.find("<p id=\"address\">");
    ASSERT_NE(at, std::string::npos) << html;
    const std::string address = html.substr(at + 16, html.find('<', at + 16) - at - 16);
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    EXPECT_EQ(Fetch(address).status, 404) << address;

    // Without base_url: about:blank; the snapshot is the document's.
    const Answer png = Post("/render.png", "\"engine\": \"" + engine +
                                               "\", \"content\": \"<body style='background: #00ff00'>green</body>\"");
    ASSERT_EQ(png.status, 200) << png.body;
    EXPECT_EQ(png.Header("x-final-url"), "about:blank");
    const QImage green = Decode(png);
    ASSERT_EQ(green.size(), QSize(800, 600));
    EXPECT_EQ(green.pixelColor(700, 500), QColor(0, 255, 0));
  }
  // The access log names no sent text.
  const std::string log = server_->Out();
  EXPECT_NE(log.find("\"POST /render.json HTTP/1.1\" 200 "), std::string::npos) << log;
  EXPECT_EQ(log.find("marker"), std::string::npos) << log;
  EXPECT_EQ(log.find("green"), std::string::npos) << log;
}

TEST_F(RenderServerContentTest, BadRequestsNameTheParameter) {
  const std::string page = site_->Url("/page");
  const struct {
    const char* name;
    std::string path;
    std::string json;  // members of a POST body; none: a GET of `path`
    std::string parameter;
  } cases[] = {
      {"url and content", "/render.json", "\"url\": \"" + page + "\", \"content\": \"<p>x</p>\"", "content"},
      {"neither", "/render.json", "\"html\": true", "url"},
      {"content in a query", "/render.html?content=%3Cp%3Ex%3C%2Fp%3E", "", "content"},
      {"base_url not absolute", "/render.json", "\"content\": \"x\", \"base_url\": \"pages/\"", "base_url"},
      {"base_url not http", "/render.json", "\"content\": \"x\", \"base_url\": \"file:///etc/\"", "base_url"},
      {"base_url without content", "/render.json", "\"url\": \"" + page + "\", \"base_url\": \"" + page + "\"",
       "base_url"},
      {"content not a string", "/render.json", "\"content\": [\"<p>\"]", "content"},
      {"post with content", "/render.json", "\"content\": \"x\", \"post\": \"a=1\"", "post"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = c.json.empty() ? Fetch(server_->Url(c.path)) : Post(c.path, c.json);
    ASSERT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.Json()["parameter"].toString().toStdString(), c.parameter) << answer.body;
  }
}

// The body cap (1 MiB) is the cap of a sent document: one just below it
// renders, one above is 413.
TEST_F(RenderServerContentTest, TheBodyCapBoundsTheDocument) {
  const std::string file = ::testing::TempDir() + "render_server_content_body";
  for (const auto& c : {std::make_pair(1000 * 1000, 200), std::make_pair(1100 * 1000, 413)}) {
    SCOPED_TRACE(c.first);
    std::ofstream(file) << "{\"content\": \"<p>" << std::string(static_cast<std::size_t>(c.first), 'a') << "</p>\"}";
    const Answer answer = Fetch(server_->Url("/render.json"), {"-X", "POST", "--data-binary", "@" + file});
    EXPECT_EQ(answer.status, c.second) << answer.body.substr(0, 200);
  }
  std::remove(file.c_str());
}

}  // namespace
}  // namespace Kuvo
