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
  void OnNewWindow2(bool* cancel) override { *cancel = true; }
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
                                  const std::string& headers = std::string(),
                                  unsigned long downloadControl = WebBrowser::kDefaultDownloadControl) {
    Recorder recorder;
    WebBrowser browser(*pipe_, &recorder);
    EXPECT_TRUE(browser.SetDownloadControl(downloadControl));
    EXPECT_EQ(recorder.lines, (std::vector<std::string>{"ProgressChange -1", "DocumentComplete about:blank"}))
        << "the initial page";
    recorder.lines.clear();
    recorder.ended = false;
    EXPECT_TRUE(browser.Navigate2(url, WebBrowser::navNoReadFromCache, post, headers));
    // A bound, not a measure: /popups alone keeps Chromium busy for seconds,
    // longer on a loaded machine.
    EXPECT_TRUE(loop_.RunUntil([&recorder] { return recorder.ended; }, 3 * kTimeoutMs)) << url;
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
  // Pages of the browser that some page opened.
  int OpenedPages() {
    int opened = 0;
    const nlohmann::json targets = MustCall("Target.getTargets", nlohmann::json::object());
    for (const nlohmann::json& target : targets.value("targetInfos", nlohmann::json::array())) {
      opened += target.value("type", "") == "page" && !target.value("openerId", "").empty();
    }
    return opened;
  }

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

// Nothing waits for a user: script dialogs are answered, no window the
// page opens stays (the browser's pop-up blocker stops a window.open
// without a user's gesture; a window that opens all the same is offered as
// NewWindow2, cancelled and closed), an authentication challenge is refused
// (its 401 answer is the error).
TEST_F(WebBrowserTest, NothingWaitsForAUser) {
  for (const char* path : {"/dialogs", "/popups"}) {  // /popups: 200 rounds of window.open and dialogs
    const std::string page = server_.Url(path);
    EXPECT_EQ(Events(page).back(), "DocumentComplete " + page);
    EXPECT_TRUE(loop_.RunUntil([this] { return OpenedPages() == 0; }, kTimeoutMs));
  }

  const std::string challenge = server_.Url("/auth-required");
  EXPECT_EQ(Events(challenge).back(), "NavigateError 401 " + challenge);
}

// Each flag word switches images and scripts as its bits say.
TEST_F(WebBrowserTest, DownloadControlSwitchesImagesAndScripts) {
  const unsigned long all = WebBrowser::kDefaultDownloadControl;
  const struct {
    const char* name;
    unsigned long flags;
    const char* image;
    const char* script;
  } cases[] = {
      {"everything", all, "image loaded", "script ran"},
      {"no images", all & ~WebBrowser::DLCTL_DLIMAGES, "image failed", "script ran"},
      {"no scripts", all | WebBrowser::DLCTL_NO_SCRIPTS, "image pending", "script pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events(server_.Url("/images"), std::string(), std::string(), c.flags);
    const std::string text = content_.get<std::string>();
    EXPECT_NE(text.find(c.image), std::string::npos) << text;
    EXPECT_NE(text.find(c.script), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
