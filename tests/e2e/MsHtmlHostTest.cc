// render_host_mshtml's own behaviour end to end (the shared road suite has
// what both programs do): its frames, the request options as the site sees
// them, its overrides of the page's dialogs, its idle end and the end of
// its browser.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <thread>

#include "HostRoadFixture.h"

namespace Kuvo {
namespace Client {
namespace {

class MsHtmlHostTest : public HostRoadTest {
 protected:
  // The number in the fixture's /counted?key=`key` page, which counts the
  // requests for it (this request included).
  std::string Count(const std::string& key) {
    const PageResult page = Fetch(server_.Url("/counted?key=" + key), With([](RequestOptions&) {}));
    const std::string::size_type start = page.content.find("<p id=\"hits\">");
    if (start == std::string::npos) return page.content;
    const std::string::size_type from = start + 13;
    return page.content.substr(from, page.content.find('<', from) - from);
  }

  // Chromium's main process: the host's child that leads its own group.
  pid_t ChromiumPid() {
    const std::string children =
        Testing::ReadAll("/proc/" + std::to_string(host_->Pid()) + "/task/" + std::to_string(host_->Pid()) +
                         "/children");
    return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
  }
};

TEST_P(MsHtmlHostTest, TheMainFrameServesTheFirstRequestAndChildFramesTheRest) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(server_.Url("/page")).kind, PageResult::Kind::Page);
  }
  const std::string log = StopAndReadLog();
  const std::string::size_type main = log.find("MainThread => ProcessRequest");
  const std::string::size_type first = log.find("Spawn 1 => ProcessRequest");
  const std::string::size_type second = log.find("Spawn 2 => ProcessRequest");
  ASSERT_NE(main, std::string::npos);
  EXPECT_TRUE(first != std::string::npos && main < first && first < second && second != std::string::npos);
  EXPECT_EQ(log.find("MainThread => ProcessRequest", main + 1), std::string::npos);
}

// What the site sees of `disable`: the image requests it gets (counted by
// the fixture) and whether the page's scripts ran.
TEST_P(MsHtmlHostTest, DisableWordsSwitchImagesAndScriptsOffAtTheSite) {
  struct Case {
    const char* disable;
    bool imageRequested;
    const char* script;
  };
  const Case cases[] = {
      {"images,javascript", false, "script pending"},
      {"images", false, "script ran"},
      {"flash, sound, unknown", true, "script ran"},  // no word touches images or scripts
      {"", true, "script ran"},                        // nothing installed
  };
  int hits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disable);
    const RequestOptions options = With([&c](RequestOptions& o) { o.disable = c.disable; });
    EXPECT_EQ(Fetch(server_.Url("/files/counted-image.html"), options).kind, PageResult::Kind::Page);
    hits += c.imageRequested ? 2 : 1;  // the count's own request counts too
    EXPECT_EQ(Count("image"), std::to_string(hits));
    const PageResult page = Fetch(server_.Url("/images"), options);
    EXPECT_TRUE(Contains(page.content, c.script)) << page.content;
  }
}

TEST_P(MsHtmlHostTest, CredentialsAndPostDataReachTheSiteAsSent) {
  const std::pair<const char*, const char*> credentials[] = {{"a", "Basic YQ=="}, {"abc", "Basic YWJj"},
                                                             {"user:pa ss", "Basic dXNlcjpwYSBzcw=="}};
  for (const auto& credential : credentials) {
    SCOPED_TRACE(credential.first);
    const PageResult page = Fetch(server_.Url("/auth"), With([&](RequestOptions& o) { o.auth = credential.first; }));
    EXPECT_TRUE(Contains(page.content, std::string(">") + credential.second + "<")) << page.content;
  }

  const RequestOptions both = With([](RequestOptions& o) {
    o.auth = "abc";
    o.post = "a=1&b=%20&c";
  });
  const PageResult headers = Fetch(server_.Url("/headers"), both);
  const std::string::size_type auth = headers.content.find("Authorization: Basic YWJj");
  const std::string::size_type type = headers.content.find("Content-Type: application/x-www-form-urlencoded");
  ASSERT_NE(auth, std::string::npos) << headers.content;
  ASSERT_NE(type, std::string::npos) << headers.content;
  EXPECT_LT(auth, type) << "the authorization line comes first";

  const PageResult post = Fetch(server_.Url("/post"), both);
  EXPECT_TRUE(Contains(post.content, ">POST<")) << post.content;
  EXPECT_TRUE(Contains(post.content, "a=1&amp;b=%20&amp;c")) << post.content;
  const PageResult get = Fetch(server_.Url("/post"), With([](RequestOptions& o) { o.auth = "abc"; }));
  EXPECT_TRUE(Contains(get.content, ">GET<")) << get.content;
  EXPECT_TRUE(Contains(StopAndReadLog(), "POST => a=1&b=%20&c"));
}

TEST_P(MsHtmlHostTest, ThePagesDialogAndWindowFunctionsAnswerAtOnce) {
  const PageResult page = Fetch(server_.Url("/files/overrides.html"));
  ASSERT_EQ(page.kind, PageResult::Kind::Page);
  EXPECT_TRUE(Contains(page.content, "<p id=\"answers\">true,true,,true,true</p>")) << page.content;
  EXPECT_TRUE(Contains(page.content, "<p id=\"windows\">0</p>")) << page.content;
}

// The idle checks run at the main frame's keep time; a child's keep does
// not count.
TEST_P(MsHtmlHostTest, TheHostEndsAtTheMainFramesKeepTime) {
  EXPECT_EQ(Fetch(server_.Url("/page"), With([](RequestOptions& o) { o.keep = 300; })).kind,
            PageResult::Kind::Page);
  EXPECT_EQ(Fetch(server_.Url("/page"), With([](RequestOptions& o) { o.keep = 600000; })).kind,
            PageResult::Kind::Page);
  const auto end = host_->WaitForExit(30000);
  ASSERT_TRUE(end) << "the host did not end at the main frame's keep time";
  EXPECT_EQ(end->code, 0);
  EXPECT_TRUE(Contains(Log(), "PostQuitMessage"));
}

// A host whose browser is killed answers what it holds as dead, ends with
// its own exit code and leaves no browser process and no profile behind.
TEST_P(MsHtmlHostTest, AHostWhoseBrowserDiesAnswersDeadAndEnds) {
  expectedExitCode_ = 4;
  std::unique_ptr<PendingRequest> never = connection_->Submit(server_.Url("/never"), RequestOptions());
  for (int i = 0; i < 100 && !Contains(Log(), "OnBeforeNavigate2"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const pid_t chromium = ChromiumPid();
  ASSERT_GT(chromium, 0);
  ASSERT_EQ(::kill(chromium, SIGKILL), 0);
  EXPECT_EQ(never->Wait(30000).kind, PageResult::Kind::Dead);
  const auto end = host_->WaitForExit(30000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 4);
  for (int i = 0; i < 100 && ::kill(-chromium, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(::kill(-chromium, 0), 0) << "a browser process outlived its host";
}

// A host that cannot start its browser ends with exit code 1 at once and
// removes its named objects.
TEST(MsHtmlHostStartTest, AHostWithoutBrowserEndsWithOne) {
  Testing::PrivateTemp temp("road");
  const Testing::ScopedEnv tmpDir("TMPDIR", temp.Path());
  const Testing::ScopedEnv browser("KUVO_CHROMIUM", temp.Path() + "/no-such-browser");
  const std::string log = temp.Path() + "/host.log";
  std::ofstream(temp.Path() + "/host.ini") << "[Kuvo.browser.trident.Server]\nlogFile=" << log << "\n";
  HostProcess host(KUVO_MSHTML_HOST_PATH, {"-c", temp.Path() + "/host.ini"});
  const auto end = host.WaitForExit(30000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1);
  EXPECT_TRUE(Contains(Testing::ReadAll(log), "FATAL - Thread: ")) << Testing::ReadAll(log);
  EXPECT_TRUE(Contains(Testing::ReadAll(log), "Failed to AtlAxWinInit."));
  EXPECT_EQ(Testing::HostObjects(host.Pid()), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Engine, MsHtmlHostTest, ::testing::Values(Engine::MsHtml),
                         [](const ::testing::TestParamInfo<Engine>&) { return "MsHtml"; });

}  // namespace
}  // namespace Client
}  // namespace Kuvo
