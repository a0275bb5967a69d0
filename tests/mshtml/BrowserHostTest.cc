// The control host: controls it made ahead go to their new owner alone.
#include "BrowserHost.h"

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

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
