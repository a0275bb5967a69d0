// The whole road of a request through the kernel, across real processes:
// the client library in this process, render_host_test as the host.
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BitmapBytes.h"
#include "ClientError.h"
#include "HostConnection.h"
#include "HostProcess.h"
#include "PageResult.h"
#include "PendingRequest.h"
#include "RequestOptions.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Client {
namespace {

using Testing::At32;

class KernelRoadTest : public ::testing::Test {
 protected:
  explicit KernelRoadTest(const std::vector<std::string>& args = {})
      : host_(KUVO_TEST_HOST_PATH, args), connection_(host_, Engine::WebKit, 10000) {}

  ~KernelRoadTest() override {
    if (host_.Running()) {
      connection_.RequestStop();
    }
    const auto end = host_.WaitForExit(10000);
    EXPECT_TRUE(end && end->code == expectedExitCode_) << "the host did not end as expected";
    EXPECT_EQ(Testing::EntriesContaining("/dev/shm", "Kuvo_Browser_" + std::to_string(host_.Pid()) + "_"),
              std::vector<std::string>());
    EXPECT_EQ(Testing::EntriesContaining("/dev/shm", "Kuvo_Client_" + std::to_string(::getpid()) + "_"),
              std::vector<std::string>());
  }

  PageResult Fetch(const std::string& url, const RequestOptions& options = RequestOptions()) {
    return connection_.Submit(url, options)->Wait(10000);
  }

  HostProcess host_;
  HostConnection connection_;
  int expectedExitCode_ = 0;
};

TEST_F(KernelRoadTest, OnePageWithEveryField) {
  RequestOptions options;
  options.delay = 0;
  options.cookie = "a=1; b=2";
  options.vorn = true;
  const PageResult page = Fetch("http://127.0.0.1:9/page", options);
  ASSERT_EQ(page.kind, PageResult::Kind::Page);
  EXPECT_EQ(page.url, "http://127.0.0.1:9/page");
  EXPECT_EQ(page.lastModified, "12/01/2026 10:00:00");
  EXPECT_EQ(page.content,
            "<html><body><p>http://127.0.0.1:9/page</p><p>cookie=a=1; b=2</p><p>delay=0</p><p>vorn=1</p>"
            "</body></html>");
  // 3 x 2 pixels, rows of 12 bytes, bottom row first; pixel (x, y) is
  // red x, green y, blue 200.
  ASSERT_EQ(page.bitmap.size(), 54u + 2 * 12);
  EXPECT_EQ(At32(page.bitmap, 18), 3u);
  EXPECT_EQ(At32(page.bitmap, 22), 2u);
  EXPECT_EQ(page.bitmap.substr(54, 3), std::string("\xc8\x01\x00", 3));       // (0, 1)
  EXPECT_EQ(page.bitmap.substr(54 + 12 + 6, 3), std::string("\xc8\x00\x02", 3));  // (2, 0)
}

TEST_F(KernelRoadTest, ErrorAnswersAndPagesWithoutSnapshot) {
  const PageResult error = Fetch("http://127.0.0.1:9/error/503");
  EXPECT_EQ(error.kind, PageResult::Kind::Error);
  EXPECT_EQ(error.status, 503);
  EXPECT_TRUE(error.content.empty() && error.bitmap.empty());

  RequestOptions noSnapshot;
  noSnapshot.snapshot = false;
  const PageResult page = Fetch("http://127.0.0.1:9/plain", noSnapshot);
  EXPECT_EQ(page.kind, PageResult::Kind::Page);
  EXPECT_TRUE(page.bitmap.empty());
  EXPECT_NE(page.content.find("snapshot=0"), std::string::npos);
}

TEST_F(KernelRoadTest, TenRequestsInFlightAtOnce) {
  std::vector<std::unique_ptr<PendingRequest>> pending;
  for (int i = 0; i < 10; ++i) {
    RequestOptions options;
    options.delay = (i % 3) * 40;
    pending.push_back(connection_.Submit("http://127.0.0.1:9/page/" + std::to_string(i), options));
  }
  std::vector<PageResult> results(pending.size());
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    waiters.emplace_back([&, i] { results[i] = pending[i]->Wait(10000); });
  }
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string url = "http://127.0.0.1:9/page/" + std::to_string(i);
    EXPECT_EQ(results[i].kind, PageResult::Kind::Page);
    EXPECT_EQ(results[i].url, url);
    EXPECT_EQ(results[i].content.find("<p>" + url + "</p>"), 12u) << results[i].content;
    EXPECT_EQ(results[i].bitmap.size(), 54u + 2 * 12);
  }
}

TEST_F(KernelRoadTest, TheHostEndsItselfOnceIdleForItsKeepTime) {
  RequestOptions options;
  options.keep = 100;
  EXPECT_EQ(Fetch("http://127.0.0.1:9/page", options).kind, PageResult::Kind::Page);
  const auto end = host_.WaitForExit(10000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
}

class WatchdogRoadTest : public KernelRoadTest {
 protected:
  WatchdogRoadTest() : KernelRoadTest({"--watchdog-ms", "1000"}) { expectedExitCode_ = 3; }
};

TEST_F(WatchdogRoadTest, ABlockedMainThreadEndsTheHostWithDeadAnswers) {
  std::unique_ptr<PendingRequest> blocking = connection_.Submit("http://127.0.0.1:9/block/4000", RequestOptions());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // taken by the main thread first
  std::unique_ptr<PendingRequest> queued = connection_.Submit("http://127.0.0.1:9/queued", RequestOptions());
  const PageResult first = blocking->Wait(10000);
  const PageResult second = queued->Wait(10000);
  EXPECT_EQ(first.kind, PageResult::Kind::Dead);
  EXPECT_EQ(first.url, "http://127.0.0.1:9/block/4000");
  EXPECT_EQ(second.kind, PageResult::Kind::Dead);
  const auto end = host_.WaitForExit(10000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 3);
}

TEST(HostFaults, AKilledHostsObjectsAreRemovedByTheNextHost) {
  HostProcess first(KUVO_TEST_HOST_PATH, {});
  const std::string firstObjects = "Kuvo_Browser_" + std::to_string(first.Pid()) + "_";
  {
    HostConnection connection(first, Engine::WebKit, 10000);
    std::unique_ptr<PendingRequest> pending = connection.Submit("http://127.0.0.1:9/block/3000", RequestOptions());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // taken and being served
    first.Kill(SIGKILL);
    EXPECT_THROW(pending->Wait(10000), HostExitedError);
  }
  first.WaitForExit(10000);
  EXPECT_FALSE(Testing::EntriesContaining("/dev/shm", firstObjects).empty()) << "a killed host cleans nothing";

  HostProcess second(KUVO_TEST_HOST_PATH, {});
  HostConnection connection(second, Engine::WebKit, 10000);
  EXPECT_EQ(Testing::EntriesContaining("/dev/shm", firstObjects), std::vector<std::string>());
  RequestOptions briefKeep;
  briefKeep.keep = 100;
  EXPECT_EQ(connection.Submit("http://127.0.0.1:9/page", briefKeep)->Wait(10000).kind, PageResult::Kind::Page);
  const auto end = second.WaitForExit(10000);
  EXPECT_TRUE(end && end->code == 0);
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
