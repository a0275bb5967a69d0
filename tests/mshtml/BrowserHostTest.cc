// The control host: controls it made ahead go to their new owner alone, and
// are handed out without waiting.
#include "BrowserHost.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FixtureServer.h"
#include "MessageLoop.h"
#include "PrivateTemp.h"
#include "ScopedEnv.h"
#include "WebBrowser.h"

namespace Kuvo {
namespace Platform {
namespace {

constexpr int kTimeoutMs = 10000;

class Completions : public WebBrowserEvents {
 public:
  std::vector<std::string> urls;
  void OnDocumentComplete(bool topLevel, const std::string& url) override {
    if (topLevel) urls.push_back(url);
  }
};

TEST(BrowserHostTest, AControlMadeAheadRaisesItsEventsAtItsNewOwnerOnly) {
  Testing::PrivateTemp temp("browserhost");
  Testing::ScopedEnv tmpdir("TMPDIR", temp.Path());
  Testing::FixtureServer server;
  MessageLoop loop;
  {
    BrowserHost host;
    std::string error;
    ASSERT_TRUE(host.Init(&error)) << error;
    Completions first;
    Completions second;
    std::unique_ptr<WebBrowser> made = host.CreateControl(&first, &error);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(first.urls, std::vector<std::string>{"about:blank"}) << "a control made on request";
    // The loop gets time to make the next control ahead.
    loop.RunUntil([] { return false; }, 2000);
    std::unique_ptr<WebBrowser> ahead = host.CreateControl(&second, &error);
    ASSERT_TRUE(ahead) << error;
    EXPECT_NE(ahead->SessionId(), made->SessionId());
    EXPECT_EQ(second.urls, std::vector<std::string>()) << "its about:blank went to nobody";

    ASSERT_TRUE(ahead->Navigate(server.Url("/page"), WebBrowser::navNoReadFromCache, std::string()));
    EXPECT_TRUE(loop.RunUntil([&second] { return !second.urls.empty(); }, kTimeoutMs));
    EXPECT_EQ(second.urls, std::vector<std::string>{server.Url("/page")});
    EXPECT_EQ(first.urls, std::vector<std::string>{"about:blank"});
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path())) << "Chromium left files in its TMPDIR";
}

// A request for a control must not wait inside another handler while the
// browser makes a page: the spares made ahead come without pumping the
// loop (a posted task stays unrun); only once they are used up is a control
// made while the caller waits.
TEST(BrowserHostTest, SparesMadeAheadAreHandedOutWithoutWaiting) {
  Testing::PrivateTemp temp("browserhost");
  Testing::ScopedEnv tmpdir("TMPDIR", temp.Path());
  MessageLoop loop;
  BrowserHost host;
  std::string error;
  ASSERT_TRUE(host.Init(&error)) << error;
  loop.RunUntil([] { return false; }, 2000);
  std::vector<std::unique_ptr<WebBrowser>> controls;
  std::vector<std::string> sessions;
  for (std::size_t i = 0; i <= BrowserHost::kSpareControls; ++i) {
    bool pumped = false;
    loop.Post([&pumped] { pumped = true; });
    controls.push_back(host.CreateControl(nullptr, &error));
    ASSERT_TRUE(controls.back()) << error;
    EXPECT_EQ(pumped, i == BrowserHost::kSpareControls) << "control " << i;
    EXPECT_EQ(controls.back()->GetReadyState(), WebBrowser::READYSTATE_COMPLETE);
    sessions.push_back(controls.back()->SessionId());
    loop.RunUntil([&pumped] { return pumped; }, kTimeoutMs);
  }
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(std::unique(sessions.begin(), sessions.end()), sessions.end()) << "a page handed out twice";
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
