// The browser control against the fixture server: events in order for the
// kinds of page the engine logic tells apart, and what Navigate2 sends.
#include "WebBrowser.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChromiumHarness.h"
#include "ClosedPort.h"
#include "FixtureServer.h"

namespace Kuvo {
namespace Platform {
namespace {

// Writes each top-level event as one line; cancels every NavigateError.
class Recorder : public WebBrowserEvents {
 public:
  std::vector<std::string> lines;
  bool ended = false;

  void OnBeforeNavigate2(bool topLevel, const std::string& url, bool*) override {
    if (topLevel) lines.push_back("BeforeNavigate2 " + url);
  }
  void OnNavigateComplete2(bool topLevel, const std::string& url) override {
    if (topLevel) lines.push_back("NavigateComplete2 " + url);
  }
  void OnProgressChange(long progress, long) override {
    if (progress == -1) lines.push_back("ProgressChange -1");
  }
  void OnDocumentComplete(bool topLevel, const std::string& url) override {
    if (!topLevel) return;
    lines.push_back("DocumentComplete " + url);
    ended = true;
  }
  void OnNavigateError(bool topLevel, const std::string& url, long status, bool* cancel) override {
    if (!topLevel) return;
    lines.push_back("NavigateError " + std::to_string(status) + " " + url);
    *cancel = true;
    ended = true;
  }
};

class WebBrowserTest : public Testing::ChromiumHarness {
 protected:
  // Navigates a fresh control and answers the events up to the end of the
  // load (and a short while after, so that late events show).
  std::vector<std::string> Events(const std::string& url, const std::string& post = std::string(),
                                  const std::string& headers = std::string()) {
    Recorder recorder;
    WebBrowser browser(*pipe_, &recorder);
    EXPECT_EQ(recorder.lines, (std::vector<std::string>{"ProgressChange -1", "DocumentComplete about:blank"}))
        << "the initial page";
    recorder.lines.clear();
    recorder.ended = false;
    EXPECT_TRUE(browser.Navigate2(url, WebBrowser::navNoReadFromCache, post, headers));
    EXPECT_TRUE(loop_.RunUntil([&recorder] { return recorder.ended; }, kTimeoutMs)) << url;
    loop_.RunUntil([] { return false; }, 200);
    if (recorder.lines.back().rfind("DocumentComplete", 0) == 0) {
      EXPECT_FALSE(browser.Busy());
      EXPECT_EQ(browser.GetReadyState(), WebBrowser::READYSTATE_COMPLETE);
      content_ = Evaluate(browser.SessionId(), "document.body ? document.body.textContent : ''");
    }
    location_ = browser.LocationURL();
    return recorder.lines;
  }

  Testing::FixtureServer server_;
  nlohmann::json content_;
  std::string location_;
};

TEST_F(WebBrowserTest, EventsInThePlatformsOrder) {
  const std::string page = server_.Url("/page");
  EXPECT_EQ(Events(page), (std::vector<std::string>{"BeforeNavigate2 " + page, "NavigateComplete2 " + page,
                                                   "ProgressChange -1", "DocumentComplete " + page}));
  EXPECT_EQ(location_, page);

  const std::vector<std::string> redirect = Events(server_.Url("/redirect/2"));
  ASSERT_GE(redirect.size(), 3u);
  EXPECT_EQ(redirect.front(), "BeforeNavigate2 " + server_.Url("/redirect/2"));
  EXPECT_EQ(std::vector<std::string>(redirect.end() - 3, redirect.end()),
            (std::vector<std::string>{"NavigateComplete2 " + server_.Url("/redirect/0"), "ProgressChange -1",
                                      "DocumentComplete " + server_.Url("/redirect/0")}));

  const std::string missing = server_.Url("/status/404");
  EXPECT_EQ(Events(missing), (std::vector<std::string>{"BeforeNavigate2 " + missing, "NavigateError 404 " + missing}));

  const std::string label(60, 'h');
  const std::string unresolvable = "http://" + label + "." + label + "." + label + "." + label + "." + label + ".invalid/";
  EXPECT_EQ(Events(unresolvable).back(), "NavigateError -2146697211 " + unresolvable);
  const Testing::ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/";
  EXPECT_EQ(Events(refused).back(), "NavigateError -2146697212 " + refused);
}

// Post bytes and extra header lines reach the top-level request.
TEST_F(WebBrowserTest, Navigate2SendsPostBytesAndHeaderLines) {
  Events(server_.Url("/post"), "a=1&b=2",
         "Authorization: Basic dTpw\r\nContent-Type: application/x-www-form-urlencoded\r\n");
  const std::string body = content_.get<std::string>();
  EXPECT_NE(body.find("POST"), std::string::npos) << body;
  EXPECT_NE(body.find("application/x-www-form-urlencoded"), std::string::npos) << body;
  EXPECT_NE(body.find("a=1&b=2"), std::string::npos) << body;

  Events(server_.Url("/headers"), std::string(), "X-Kuvo-Probe: 1\r\n");
  EXPECT_NE(content_.get<std::string>().find("X-Kuvo-Probe: 1"), std::string::npos) << content_;
}

// Script dialogs never wait: a page full of them and of pop-ups completes.
TEST_F(WebBrowserTest, DialogsAreAnsweredAtOnce) {
  const std::string page = server_.Url("/dialogs");
  EXPECT_EQ(Events(page).back(), "DocumentComplete " + page);
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
