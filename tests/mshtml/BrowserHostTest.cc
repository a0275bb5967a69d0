// The control host: controls it made ahead go to their new owner alone, and
// are handed out without waiting.
#include "BrowserHost.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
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


// A page written to leave everything a control can leave behind; the
// reader reports what a page sees. Both are served from the test's folder.
constexpr char kWriterPage[] = R"(<!DOCTYPE html><title>writer</title><script>
sessionStorage.setItem('left', '1');
localStorage.setItem('shared', '1');
window.name = 'left';
history.pushState({}, '', '#one');
history.pushState({}, '', '#two');
navigator.serviceWorker.register('worker.js').then(() => { document.title = 'registered'; },
                                                  (e) => { document.title = 'failed ' + e; });
</script>)";
constexpr char kReaderPage[] = R"(<!DOCTYPE html><title>reader</title><img id="image" src="/pixel.png"><script>
onload = () => {
  const image = document.getElementById('image');
  const seen = {sessionStorage: sessionStorage.length, name: window.name, history: history.length,
                injected: typeof window.injectedByControl, width: innerWidth, height: innerHeight,
                controlled: !!navigator.serviceWorker.controller, shared: localStorage.getItem('shared'),
                image: image.complete && image.naturalWidth > 0, agent: navigator.userAgent};
  navigator.serviceWorker.getRegistrations().then((list) => {
    seen.workers = list.length;
    document.title = 'seen';
    document.body.setAttribute('data-seen', JSON.stringify(seen));
  });
};
</script>)";

// Loads `url` in `control` and runs the loop until its document holds
// `text` (or the time-out); answers the document's HTML.
std::string LoadUntil(MessageLoop& loop, WebBrowser& control, const std::string& url, const std::string& text) {
  if (!control.Navigate(url, WebBrowser::navNoReadFromCache, std::string())) return std::string();
  std::string html;
  loop.RunUntil(
      [&] {
        if (control.GetReadyState() != WebBrowser::READYSTATE_COMPLETE) return false;
        html = control.GetDocument().OuterHtml().value_or(std::string());
        return html.find(text) != std::string::npos;
      },
      kTimeoutMs);
  return html;
}

// The reader's report from `html`: the text of its data-seen attribute.
std::string Seen(const std::string& html) {
  const std::string marker = "data-seen=\"";
  const std::string::size_type start = html.find(marker);
  if (start == std::string::npos) return std::string();
  return html.substr(start + marker.size(), html.find('"', start + marker.size()) - start - marker.size());
}

// A released control's page serves the next request, and that request sees
// what it would see on a page never used: nothing of the last one's session
// storage, window name, history, new-document script, device metrics, user
// agent, switched-off scripts and images, or service worker; the process's local
// storage stays shared. The control is released with a navigation still on
// its way, or just after it asked for about:blank as the host's frames do
// (the reset waits for that page); either way the next control's events are
// its own page's only.
TEST(BrowserHostTest, AReleasedPageServesAgainWithNothingLeftBehind) {
  Testing::PrivateTemp temp("browserhost");
  Testing::ScopedEnv tmpdir("TMPDIR", temp.Path());
  const std::string root = temp.Path() + "/pages";
  std::filesystem::create_directories(root);
  std::ofstream(root + "/writer.html") << kWriterPage;
  std::ofstream(root + "/reader.html") << kReaderPage;
  std::ofstream(root + "/worker.js") << "self.addEventListener('fetch', () => {});\n";
  Testing::FixtureServer server(std::string(), {"--root", root});
  MessageLoop loop;
  for (const std::string& leftFor : {server.Url("/never"), std::string("about:blank")}) {
    SCOPED_TRACE("released after a navigation to " + leftFor);
    BrowserHost host;
    std::string error;
    ASSERT_TRUE(host.Init(&error)) << error;
    std::unique_ptr<WebBrowser> used = host.CreateControl(nullptr, &error);
    ASSERT_TRUE(used) << error;
    ASSERT_TRUE(used->SetNewDocumentScript("window.injectedByControl = 1;"));
    used->SetBounds(321, 123);
    used->SetUserAgent("KuvoLeftBehind/1.0");
    EXPECT_NE(LoadUntil(loop, *used, server.Url("/files/writer.html"), "registered"), std::string());
    ASSERT_TRUE(used->SetDownloadControl(WebBrowser::DLCTL_NO_SCRIPTS));
    ASSERT_TRUE(used->Navigate(leftFor, WebBrowser::navNoReadFromCache, std::string()));
    const std::string page = used->TargetId();
    used.reset();
    ASSERT_TRUE(loop.RunUntil([&host] { return host.ReadyPages() == 1; }, kTimeoutMs)) << "the page was not reset";

    Completions events;
    std::unique_ptr<WebBrowser> reused = host.CreateControl(&events, &error);
    ASSERT_TRUE(reused) << error;
    EXPECT_EQ(reused->TargetId(), page) << "a new page instead of the released one";
    const std::string seenAgain = Seen(LoadUntil(loop, *reused, server.Url("/files/reader.html"), "data-seen"));
    std::unique_ptr<WebBrowser> fresh = host.CreateControl(nullptr, &error);
    ASSERT_TRUE(fresh) << error;
    ASSERT_NE(fresh->TargetId(), page);
    const std::string seenFresh = Seen(LoadUntil(loop, *fresh, server.Url("/files/reader.html"), "data-seen"));
    ASSERT_NE(seenFresh, std::string());
    EXPECT_EQ(seenAgain, seenFresh);
    EXPECT_EQ(seenAgain.find("KuvoLeftBehind"), std::string::npos) << seenAgain;
    for (const char* nothing : {"&quot;sessionStorage&quot;:0,", "&quot;name&quot;:&quot;&quot;,",
                                "&quot;injected&quot;:&quot;undefined&quot;", "&quot;controlled&quot;:false",
                                "&quot;shared&quot;:&quot;1&quot;", "&quot;image&quot;:true", "&quot;workers&quot;:0"}) {
      EXPECT_NE(seenAgain.find(nothing), std::string::npos) << nothing << " in " << seenAgain;
    }
    EXPECT_EQ(events.urls, std::vector<std::string>{server.Url("/files/reader.html")});
  }
  std::filesystem::remove_all(root);
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path())) << "Chromium left files in its TMPDIR";
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
