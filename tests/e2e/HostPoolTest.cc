// HostPool over real processes of the browserless test host.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClientError.h"
#include "HostPool.h"
#include "PrivateTemp.h"
#include "ScopedEnv.h"

namespace Kuvo {
namespace Client {
namespace {

class HostPoolTest : public ::testing::Test {
 protected:
  HostPoolTest() : tmpDir_("TMPDIR", temp_.Path()), runtimeDir_("XDG_RUNTIME_DIR", temp_.Path()) {}

  static HostPool::Settings Settings() {
    HostPool::Settings settings;
    settings.hostPath = KUVO_TEST_HOST_PATH;
    settings.readyTimeoutMs = 10000;
    return settings;
  }

  static RequestOptions Delayed(int ms) {
    RequestOptions options;
    options.delay = ms;
    options.keep = 60000;  // the hosts stay until stopped
    return options;
  }

  Testing::PrivateTemp temp_;
  Testing::ScopedEnv tmpDir_;
  Testing::ScopedEnv runtimeDir_;
};

// Requests go to the least-loaded host; a host that ended is started again
// in its slot, while the request it held reports the host's end.
TEST_F(HostPoolTest, SpreadsRequestsAndReplacesAnEndedHost) {
  HostPool pool(Settings(), 2);
  HostPool::Submitted first = pool.Submit("http://127.0.0.1:9/a", Delayed(2000));
  HostPool::Submitted second = pool.Submit("http://127.0.0.1:9/b", Delayed(0));
  EXPECT_NE(first.host, second.host);
  EXPECT_EQ(second.request->Wait(10000).kind, PageResult::Kind::Page);
  pool.Release(second.host);
  // The other host is idle now, so it takes the next request too.
  HostPool::Submitted third = pool.Submit("http://127.0.0.1:9/c", Delayed(0));
  EXPECT_EQ(third.host, second.host);
  EXPECT_EQ(third.request->Wait(10000).kind, PageResult::Kind::Page);
  pool.Release(third.host);

  const pid_t killed = first.process->Pid();
  first.process->Kill(SIGKILL);
  EXPECT_THROW(first.request->Wait(10000), HostExitedError);
  pool.Release(first.host);

  std::set<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    HostPool::Submitted next = pool.Submit("http://127.0.0.1:9/d", Delayed(0));
    EXPECT_EQ(next.request->Wait(10000).kind, PageResult::Kind::Page);
    pids.insert(next.process->Pid());
    // Held until both are sent, so the second goes to the other slot.
    if (i == 0) first = std::move(next);
  }
  EXPECT_EQ(pids.size(), 2u);
  EXPECT_EQ(pids.count(killed), 0u);
  EXPECT_TRUE(pool.AnyReady());
}

TEST_F(HostPoolTest, StopEndsTheHostsInOrderAndRefusesLaterRequests) {
  HostPool pool(Settings(), 2);
  HostPool::Submitted pending = pool.Submit("http://127.0.0.1:9/a", Delayed(500));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // taken by the host's 50 ms loop
  pool.Stop(10000);
  // The host answered what it held before it ended.
  EXPECT_EQ(pending.request->Wait(10000).kind, PageResult::Kind::Page);
  const std::optional<HostProcess::ExitStatus> end = pending.process->WaitForExit(0);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  EXPECT_FALSE(pool.AnyReady());
  EXPECT_THROW(pool.Submit("http://127.0.0.1:9/b", RequestOptions()), NoHostError);
}

// A pool that keeps its hosts started replaces one that ended without
// waiting for a request, and tries a slot whose start failed again later.
TEST_F(HostPoolTest, AKeptPoolStartsEndedHostsByItself) {
  const std::string wrapper = temp_.Path() + "/host.sh";
  const std::string failMark = temp_.Path() + "/fail";
  std::ofstream(wrapper) << "#!/bin/sh\n[ -e '" << failMark << "' ] && exit 1\nexec '" << KUVO_TEST_HOST_PATH
                         << "' \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  HostPool::Settings settings = Settings();
  settings.hostPath = wrapper;
  settings.keepStartedMs = 50;
  HostPool pool(settings, 1);
  const auto waitFor = [&pool](bool ready, std::size_t restarts) {
    for (int i = 0; i < 200 && (pool.AnyReady() != ready || pool.Restarts() != restarts); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pool.AnyReady() == ready && pool.Restarts() == restarts;
  };
  HostPool::Submitted first = pool.Submit("http://127.0.0.1:9/a", Delayed(0));
  EXPECT_EQ(first.request->Wait(10000).kind, PageResult::Kind::Page);
  pool.Release(first.host);

  std::ofstream(failMark) << "";
  first.process->Kill(SIGKILL);
  EXPECT_TRUE(waitFor(false, 0)) << "the start fails while the mark is there";
  EXPECT_EQ(pool.Alive(), 0u);
  std::filesystem::remove(failMark);
  EXPECT_TRUE(waitFor(true, 1)) << "tried again without a request";
  HostPool::Submitted next = pool.Submit("http://127.0.0.1:9/b", Delayed(0));
  EXPECT_NE(next.process->Pid(), first.process->Pid());
  EXPECT_EQ(next.request->Wait(10000).kind, PageResult::Kind::Page);
  pool.Release(next.host);
}

TEST_F(HostPoolTest, AProgramThatCannotStartIsAnError) {
  HostPool::Settings settings = Settings();
  settings.hostPath = "/nonexistent/render_host";
  EXPECT_THROW(HostPool(settings, 1), ClientError);
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
