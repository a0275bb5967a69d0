// The whole road of a request through the kernel, across real processes:
// the client library in this process, render_host_test as the host.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BitmapBytes.h"
#include "ClientError.h"
#include "HostConnection.h"
#include "HostObjects.h"
#include "HostProcess.h"
#include "PageResult.h"
#include "PendingRequest.h"
#include "PrivateTemp.h"
#include "RunProgram.h"
#include "RequestOptions.h"
#include "ScopedEnv.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Client {
namespace {

using Testing::At32;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Answers waiting in the result channels whose names start with `prefix`.
std::size_t QueuedAnswers(const std::string& prefix) {
  std::size_t queued = 0;
  for (const std::string& name : Testing::EntriesContaining("/dev/shm", prefix)) {
    if (name.rfind(prefix, 0) != 0 || name.find("_Channel_") != std::string::npos) {
      continue;
    }
    try {
      Interprocess::Segment segment(boost::interprocess::open_only, name.c_str());
      queued += PendingRequest::ResultChannel::Get(segment, name.c_str())->Length(100);
    } catch (const std::exception&) {
    }
  }
  return queued;
}

// A host with a DEBUG log file and private temporary folders; at the end it
// must have ended as expected and left nothing of this process or of itself
// in /dev/shm, and no spilled answer in its temporary folder.
class KernelRoadTest : public ::testing::Test {
 protected:
  explicit KernelRoadTest(const std::vector<std::string>& args = {})
      : tmpDir_("TMPDIR", temp_.Path()),
        runtimeDir_("XDG_RUNTIME_DIR", temp_.Path()),
        host_(KUVO_TEST_HOST_PATH, WithLogging(args)),
        connection_(host_, Engine::WebKit, 10000) {}

  ~KernelRoadTest() override {
    if (host_.Running()) {
      connection_.RequestStop();
    }
    const auto end = host_.WaitForExit(10000);
    EXPECT_TRUE(end && end->code == expectedExitCode_) << "the host did not end as expected";
    EXPECT_EQ(Testing::HostObjects(host_.Pid()), std::vector<std::string>());
    EXPECT_EQ(Testing::ClientObjects(::getpid()), std::vector<std::string>());
    EXPECT_EQ(Testing::EntriesContaining(temp_.Path(), "_BWIMPL_"), std::vector<std::string>());
  }

  PageResult Fetch(const std::string& url, const RequestOptions& options = RequestOptions()) {
    return connection_.Submit(url, options)->Wait(10000);
  }

  // Stops the host, waits for its normal end and returns its log.
  std::string StopAndReadLog() {
    connection_.RequestStop();
    const auto end = host_.WaitForExit(10000);
    EXPECT_TRUE(end && end->code == 0);
    return Testing::ReadAll(temp_.Path() + "/host.log");
  }

  Testing::PrivateTemp temp_{"kernel"};
  Testing::ScopedEnv tmpDir_;
  Testing::ScopedEnv runtimeDir_;
  HostProcess host_;
  HostConnection connection_;
  int expectedExitCode_ = 0;

 private:
  std::vector<std::string> WithLogging(std::vector<std::string> args) const {
    const std::string ini = temp_.Path() + "/host.ini";
    std::ofstream(ini) << "[Kuvo.browser.webkit.Server]\nlogLevel=DEBUG\nlogFile=" << temp_.Path() << "/host.log\n";
    args.insert(args.end(), {"-c", ini});
    return args;
  }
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

// Careless clients: a request too large for the host's segment, and a
// result segment without room for the answer. The host drops what it cannot
// deliver, with one DEBUG line, and goes on serving.
TEST_F(KernelRoadTest, ClientsThatCannotBeServedLeaveTheHostServing) {
  RequestOptions tooLarge;
  tooLarge.post = std::string(1 << 20, 'p');
  EXPECT_THROW(connection_.Submit("http://127.0.0.1:9/too-large", tooLarge), ClientError);

  RequestOptions later;
  later.delay = 300;
  later.cookie = std::string(8192, 'c');  // echoed, so the answer needs over 8 KiB
  std::unique_ptr<PendingRequest> crowded = connection_.Submit("http://127.0.0.1:9/crowded", later);
  Interprocess::Segment& segment = crowded->ResultSegment();
  for (std::size_t chunk = 1 << 16; chunk >= 1024; chunk /= 2) {
    while (segment.allocate(chunk, std::nothrow) != nullptr) {
    }
  }
  EXPECT_THROW(crowded->Wait(2000), ResultTimeOutError);
  crowded.reset();

  EXPECT_EQ(Fetch("http://127.0.0.1:9/page").kind, PageResult::Kind::Page);
  const std::string log = StopAndReadLog();
  EXPECT_EQ(Count(log, "Server::SendResponse => Exception"), 1u) << log;
}

// Another client process is killed while the host serves its requests. The
// host answers everybody else and ends normally. The answer it sends before
// the next client library removes the dead one's objects lands in the dead
// segment, and its spill file goes with them; the answer it sends after
// that is dropped with one DEBUG line.
TEST_F(KernelRoadTest, AClientKilledMidRequestCostsOnlyItsOwnAnswers) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    try {
      HostConnection connection(host_.Pid(), Engine::WebKit, 10000);
      RequestOptions soon;
      soon.delay = 300;
      RequestOptions late;
      late.delay = 3000;
      std::unique_ptr<PendingRequest> spilled = connection.Submit("http://127.0.0.1:9/large/5000000", soon);
      std::unique_ptr<PendingRequest> dropped = connection.Submit("http://127.0.0.1:9/dropped", late);
      (void)!::write(ready[1], "s", 1);
      ::sleep(30);
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char submitted = 0;
  ASSERT_EQ(::read(ready[0], &submitted, 1), 1);
  ::close(ready[0]);

  RequestOptions options;
  options.delay = 3500;
  std::unique_ptr<PendingRequest> mine = connection_.Submit("http://127.0.0.1:9/mine", options);
  // Until it is reaped the killed client still counts as running, so no
  // client library (of any test running beside this one) clears its objects.
  ::kill(client, SIGKILL);
  const std::string clientObjects = Testing::ClientObjectPrefix(client);
  for (int i = 0; i < 100 && QueuedAnswers(clientObjects) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(QueuedAnswers(clientObjects), 1u);
  EXPECT_FALSE(Testing::EntriesContaining(temp_.Path(), "_BWIMPL_").empty()) << "the large answer was spilled";
  EXPECT_FALSE(Testing::ClientObjects(client).empty()) << "a killed client cleans nothing";
  ASSERT_EQ(::waitpid(client, nullptr, 0), client);

  HostConnection next(host_, Engine::WebKit, 10000);
  EXPECT_EQ(Testing::EntriesContaining("/dev/shm", clientObjects), std::vector<std::string>());
  EXPECT_EQ(Testing::EntriesContaining(temp_.Path(), "_BWIMPL_"), std::vector<std::string>());

  EXPECT_EQ(mine->Wait(10000).kind, PageResult::Kind::Page);
  EXPECT_EQ(Fetch("http://127.0.0.1:9/after").kind, PageResult::Kind::Page);
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("Server::SendResponse => http://127.0.0.1:9/dropped"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "Server::SendResponse => Exception"), 1u) << log;
}

// A host killed mid-request, or ended by an exception nobody catches: the
// client hears of its death and, once it has reaped the host, removes the
// objects the host left; a next host starts and serves as usual.
TEST(HostFaults, ADeadHostIsReportedAndItsObjectsGoWhenItIsReaped) {
  struct Case {
    const char* name;
    const char* url;
    bool kill;
  };
  for (const Case& c : {Case{"killed", "http://127.0.0.1:9/block/3000", true},
                        Case{"uncaught exception", "http://127.0.0.1:9/throw", false}}) {
    SCOPED_TRACE(c.name);
    HostProcess first(KUVO_TEST_HOST_PATH, {});
    {
      HostConnection connection(first, Engine::WebKit, 10000);
      std::unique_ptr<PendingRequest> pending = connection.Submit(c.url, RequestOptions());
      if (c.kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // taken and being served
        first.Kill(SIGKILL);
      }
      EXPECT_THROW(pending->Wait(10000), HostExitedError);
      EXPECT_FALSE(HostConnection::IsReady(first.Pid()));
      EXPECT_THROW(connection.Submit("http://127.0.0.1:9/page", RequestOptions()), ClientError);
    }
    const auto firstEnd = first.WaitForExit(10000);
    ASSERT_TRUE(firstEnd && firstEnd->Signaled());
    EXPECT_EQ(Testing::HostObjects(first.Pid()), std::vector<std::string>());

    HostProcess second(KUVO_TEST_HOST_PATH, {});
    HostConnection connection(second, Engine::WebKit, 10000);
    RequestOptions briefKeep;
    briefKeep.keep = 100;
    EXPECT_EQ(connection.Submit("http://127.0.0.1:9/page", briefKeep)->Wait(10000).kind, PageResult::Kind::Page);
    const auto end = second.WaitForExit(10000);
    EXPECT_TRUE(end && end->code == 0);
  }
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
