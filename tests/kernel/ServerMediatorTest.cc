#include "ServerMediator.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/gil/typedefs.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/future.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "FaultCleaner.h"
#include "HostObjects.h"
#include "LogCapture.h"
#include "ResultBox.h"
#include "ShmTest.h"
#include "SnapshotReader.h"
#include "StringHolder.h"
#include "TestImage.h"
#include "ViewHolder.h"

namespace Kuvo {
namespace Browser {
namespace {

using Kuvo::Testing::HostObjects;
using Kuvo::Testing::RemoveHostObjects;
using Kuvo::Testing::ResultBox;

typedef StringHolder<std::string> Text;
typedef ViewHolder<Kuvo::Testing::TestImage, boost::gil::rgb8c_view_t> Image;

Text MakeText(const std::string& text) { return Text(new std::string(text)); }

boost::shared_ptr<ServerRequest> MakeRequest(const std::string& url, const std::string& resultName) {
  Interprocess::ScopedSegment scratch(Kuvo::Testing::UniqueName("scratch"), 65536);
  const Interprocess::String u(url.c_str(), scratch.Get().get_segment_manager());
  const Interprocess::String r(resultName.c_str(), scratch.Get().get_segment_manager());
  return boost::make_shared<ServerRequest>(u, r, nullptr);
}

class ServerMediatorTest : public Kuvo::Testing::ShmTest {
 protected:
  ServerMediatorTest()
      : pid_(::getpid()),
        server_(new Server(pid_, Server::SegmentName(pid_).c_str(), ProgramKind::WebKit)),
        mediator_(boost::make_shared<ServerMediator>(server_)) {}

  ~ServerMediatorTest() override {
    mediator_->StopServer(true, false);
    mediator_.reset();
    server_.reset();
    EXPECT_EQ(HostObjects(pid_), std::vector<std::string>());
  }

  void Put(const std::string& url, const std::string& resultName) {
    Interprocess::Segment segment(boost::interprocess::open_only, Server::SegmentName(pid_).c_str());
    Kuvo::Testing::PutRequest(segment, Server::SegmentName(pid_), url, resultName);
  }

  // Polls as an engine's main thread does, for up to five seconds.
  boost::shared_ptr<ServerRequest> Poll() {
    for (int i = 0; i < 500; ++i) {
      if (boost::shared_ptr<ServerRequest> request = mediator_->GetRequest(0)) {
        return request;
      }
      boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
    }
    return boost::shared_ptr<ServerRequest>();
  }

  // Fills the hand-over slot as the serve thread would.
  void FillSlot(const boost::shared_ptr<ServerRequest>& request) {
    boost::thread serveSide([this, request] { mediator_->ProcessRequest(request); });
    serveSide.join();
  }

  bool WaitUntilFinished() {
    for (int i = 0; i < 500 && mediator_->HasUnfinishedRequest(); ++i) {
      boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
    }
    return !mediator_->HasUnfinishedRequest();
  }

  const int pid_;
  boost::shared_ptr<Server> server_;
  boost::shared_ptr<ServerMediator> mediator_;
};

TEST_F(ServerMediatorTest, ARequestTravelsToTheMainThreadAndItsAnswerBack) {
  mediator_->StartServer();
  ResultBox box(Name("r1"));
  Put("http://127.0.0.1/page", box.Name());
  const boost::shared_ptr<ServerRequest> request = Poll();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url, "http://127.0.0.1/page");
  EXPECT_TRUE(mediator_->HasUnfinishedRequest()) << "taken but not answered";

  Image image;
  image.image.reset(new Kuvo::Testing::TestImage(2, 2, 8));
  mediator_->SendResponse(MakeText(box.Name()), MakeText("http://127.0.0.1/final"),
                          MakeText("12/01/2026 10:00:00"), MakeText("<html></html>"), image);
  image.image.reset();  // the engine drops its copies at once

  auto record = box.Take(5000);
  ASSERT_TRUE(record);
  EXPECT_EQ(Interprocess::ToStdString(record->url), "http://127.0.0.1/final");
  EXPECT_EQ(Interprocess::ToStdString(record->lastModified), "12/01/2026 10:00:00");
  EXPECT_EQ(Interprocess::ToStdString(record->content), "<html></html>");
  const std::string bitmap = SnapshotReader().Unpack(Interprocess::ToStdString(record->snapshot));
  EXPECT_EQ(bitmap.size(), 54u + 2 * 8);
  EXPECT_TRUE(WaitUntilFinished());
}

TEST_F(ServerMediatorTest, AnIdlePollOnlySaysSo) {
  mediator_->StartServer();
  Kuvo::Testing::LogCapture log;
  EXPECT_FALSE(mediator_->GetRequest(0));
  // The serve thread may still be logging its start.
  EXPECT_EQ(log.Matching("DEBUG ServerMediator"), std::vector<std::string>{"DEBUG ServerMediator::GetRequest"});
  EXPECT_FALSE(mediator_->GetRequest(30));
  EXPECT_FALSE(mediator_->HasUnfinishedRequest());
}

TEST_F(ServerMediatorTest, AnEqualResultNameReplacesTheMapEntryAndOnlyOneAnswerIsWritten) {
  mediator_->StartServer();
  ResultBox box(Name("r1"));
  const auto first = MakeRequest("http://127.0.0.1/1", box.Name());
  const auto second = MakeRequest("http://127.0.0.1/2", box.Name());
  ASSERT_TRUE(mediator_->PutToServerRequestMap(first));
  ASSERT_TRUE(mediator_->PutToServerRequestMap(second));
  EXPECT_EQ(mediator_->GetServerRequestMapSize(), 1u);
  EXPECT_EQ(mediator_->GetFromServerRequestMap(box.Name()), second);

  Kuvo::Testing::LogCapture log;
  mediator_->DoSendResponse(MakeText(box.Name()), MakeText("u1"), MakeText(""), MakeText("a"), Image());
  mediator_->DoSendResponse(MakeText(box.Name()), MakeText("u2"), MakeText(""), MakeText("b"), Image());
  EXPECT_TRUE(log.Has("DEBUG ServerMediator::SendResponse => ERROR: Response sent?"));
  EXPECT_EQ(box.Queued(), 1u);
  EXPECT_EQ(Interprocess::ToStdString(box.Take(100)->url), "u1");
}

// An engine may end only once nothing is being served, also after a stop;
// before a stop it waits its keep time after the last answer as well.
TEST_F(ServerMediatorTest, IdleOnlyWithNothingBeingServed) {
  mediator_->StartServer();
  EXPECT_FALSE(mediator_->IdleFor(600000)) << "nothing answered for the keep time yet";
  EXPECT_TRUE(mediator_->IdleFor(0));
  ResultBox box(Name("r1"));
  const auto request = MakeRequest("http://127.0.0.1/", box.Name());
  ASSERT_TRUE(mediator_->PutToServerRequestMap(request));
  server_->Stop(true, false);
  EXPECT_FALSE(mediator_->HasUnfinishedRequest()) << "a stopped server counts no map entry here";
  EXPECT_FALSE(mediator_->IdleFor(0)) << "the page being served is answered first";
  ASSERT_TRUE(mediator_->RemoveFromServerRequestMap(box.Name()));
  EXPECT_TRUE(mediator_->IdleFor(600000)) << "after a stop no keep time is waited";
}

TEST_F(ServerMediatorTest, StoppingWithoutForceLeavesTheWaitingRequestUnanswered) {
  mediator_->StartServer();
  ResultBox box(Name("r1"));
  const auto request = MakeRequest("http://127.0.0.1/", box.Name());
  ASSERT_TRUE(mediator_->PutToServerRequestMap(request));
  FillSlot(request);
  EXPECT_TRUE(mediator_->HasUnfinishedRequest());

  Kuvo::Testing::LogCapture log;
  mediator_->StopServer(false, true);
  EXPECT_TRUE(log.Has("ERROR ServerMediator::StopServer => UnhandledRequestException"));
  EXPECT_TRUE(server_->IsStopped());
  EXPECT_FALSE(box.Take(200));
  EXPECT_THROW(mediator_->GetRequest(0), ServerStoppedException);
  EXPECT_FALSE(mediator_->HasUnfinishedRequest());
}

TEST_F(ServerMediatorTest, ForcedStopAnswersAMappedWaitingRequestAsDead) {
  mediator_->StartServer();
  ResultBox mapped(Name("r1"));
  const auto request = MakeRequest("http://127.0.0.1/mapped", mapped.Name());
  ASSERT_TRUE(mediator_->PutToServerRequestMap(request));
  FillSlot(request);
  mediator_->StopServer(true, true);
  auto record = mapped.Take(5000);
  ASSERT_TRUE(record);
  EXPECT_EQ(Interprocess::ToStdString(record->url), "http://127.0.0.1/mapped");
  EXPECT_EQ(Interprocess::ToStdString(record->content), "DEAD");
  EXPECT_EQ(mediator_->GetServerRequestMapSize(), 0u);
}

TEST_F(ServerMediatorTest, ForcedStopDropsAnUnmappedWaitingRequest) {
  mediator_->StartServer();
  ResultBox unmapped(Name("r1"));
  FillSlot(MakeRequest("http://127.0.0.1/unmapped", unmapped.Name()));
  mediator_->StopServer(true, true);
  EXPECT_FALSE(unmapped.Take(200));
}

// Waits for the 180 s lock time-out of a response.
TEST_F(ServerMediatorTest, SlowAResponseThreadOutlivesALockedResultChannel) {
  mediator_->StartServer();
  Kuvo::Testing::ResultBox box(Name("r1"));
  ASSERT_TRUE(mediator_->PutToServerRequestMap(MakeRequest("http://127.0.0.1/", box.Name())));
  boost::interprocess::named_mutex channelMutex(
      boost::interprocess::open_only, Kuvo::Testing::ResultChannel::MutexName(box.Name().c_str()).c_str());
  channelMutex.lock();  // a client that hangs while holding its channel

  Kuvo::Testing::LogCapture log;
  mediator_->SendResponse(MakeText(box.Name()), MakeText("u"), MakeText(""), MakeText("doc"), Image());
  for (int i = 0; i < 2100 && mediator_->GetServerRequestMapSize() != 0; ++i) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
  }
  channelMutex.unlock();
  EXPECT_TRUE(log.Has("DEBUG Server::SendResponse => TIMEOUT"));
  EXPECT_TRUE(log.Has("ERROR ServerMediator::DoSendResponse => Exception: TIMEOUT"));
  EXPECT_FALSE(mediator_->HasUnfinishedRequest()) << "the lost answer must not keep the process alive";
  EXPECT_EQ(box.Queued(), 0u);
}

TEST_F(ServerMediatorTest, StoppingANeverStartedMediatorOnlyLogs) {
  Kuvo::Testing::LogCapture log;
  mediator_->StopServer(true, true);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"DEBUG ServerMediator::StopServer"});
  EXPECT_FALSE(server_->IsStopped());
  // Without a serve loop nobody takes the segment down; this test does.
  boost::interprocess::shared_memory_object::remove(Server::SegmentName(pid_).c_str());
}

// Holds the request channel's lock for `ms` on a thread of its own, as a
// client that stalls inside the channel would; returns once it is held.
boost::thread HoldChannelLock(int pid, int ms) {
  boost::promise<void> held;
  boost::unique_future<void> isHeld = held.get_future();
  boost::thread holder([pid, ms, &held] {
    boost::interprocess::named_mutex mutex(boost::interprocess::open_only,
                                           (Server::SegmentName(pid) + "_Channel_Mutex").c_str());
    mutex.lock();
    held.set_value();
    boost::this_thread::sleep_for(boost::chrono::milliseconds(ms));
    mutex.unlock();
  });
  isHeld.wait();
  return holder;
}

// The idle check and the shutdown wait up to 180 s for the request channel's
// lock. Those waits end by their own time-outs, so the watchdog (300 ms here)
// must not take them for a blocked main thread: the host ends with 0, not 3.
TEST(ServerMediatorWatchdog, BoundedKernelWaitsAreNotABlockedMainThread) {
  if (Kuvo::Testing::kThreadSanitizer) {
    GTEST_SKIP() << "threads in a forked child";
  }
  int childPid = 0;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const Kuvo::Testing::ChildEnd end = Kuvo::Testing::RunInChild([&]() -> int {
    const int pid = ::getpid();
    ::write(pipeFds[1], &pid, sizeof(pid));
    boost::shared_ptr<Server> server(new Server(pid, Server::SegmentName(pid).c_str(), ProgramKind::WebKit));
    boost::shared_ptr<ServerMediator> mediator = boost::make_shared<ServerMediator>(server);
    mediator->StartServer();
    mediator->StartWatchdog(300);
    mediator->GetRequest(0);

    boost::thread idleCheckHolder = HoldChannelLock(pid, 1200);
    const bool unfinished = mediator->HasUnfinishedRequest();
    idleCheckHolder.join();
    mediator->GetRequest(0);

    boost::thread shutdownHolder = HoldChannelLock(pid, 1200);
    mediator->StopServer(true, false);  // its stop request waits for the lock
    shutdownHolder.join();
    return unfinished ? 2 : 0;
  });
  ::read(pipeFds[0], &childPid, sizeof(childPid));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << "3: the watchdog ended the host";
  EXPECT_EQ(HostObjects(childPid), std::vector<std::string>());
  RemoveHostObjects(childPid);  // what a failed child may have left
}

// The program's exit clean-up (a host's browser and its profile) runs on
// every end that destroys none of the main thread's objects, on whichever
// thread ends the process, and never on a normal stop. Each child is a fresh
// copy of this program, so that its exit handlers find the threads they
// expect; its main thread never returns, and the clean-up says on standard
// error that it ran.
TEST(ServerMediatorExitCleanup, RunsOnEveryEndThatSkipsTheMainThreadsObjects) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  typedef std::function<void(ServerMediator&, Server&, const std::atomic<int>& ran)> End;
  const auto blockMainThread = [] {
    for (;;) {
      boost::this_thread::sleep_for(boost::chrono::seconds(1));
    }
  };
  struct Case {
    const char* name;
    End end;
    std::function<bool(int)> ended;
    const char* stderrPattern;
  };
  const Case cases[] = {
      {"the serve loop's grace exit",
       [&](ServerMediator& mediator, Server& server, const std::atomic<int>&) {
         server.SetGracePeriod(boost::chrono::milliseconds(50));
         mediator.StartServer();
         server.Stop(false, false);  // the loop ends and its grace period runs out
         blockMainThread();
       },
       ::testing::ExitedWithCode(0), "exit clean-up ran"},
      {"the watchdog's exit",
       [&](ServerMediator& mediator, Server&, const std::atomic<int>&) {
         mediator.StartServer();
         mediator.StartWatchdog(300);
         blockMainThread();  // polls no more
       },
       ::testing::ExitedWithCode(kWatchdogExitCode), "exit clean-up ran"},
      {"the terminate path",
       [](ServerMediator& mediator, Server&, const std::atomic<int>&) {
         mediator.StartServer();
         boost::thread([] { throw std::runtime_error("nobody catches this"); }).join();
       },
       ::testing::KilledBySignal(SIGABRT), "exit clean-up ran"},
      {"a failed start",
       [](ServerMediator& mediator, Server&, const std::atomic<int>&) {
         try {
           for (;;) {
             FaultCleaner::Register([] {});  // until no slot is left for the server's own clean-up
           }
         } catch (const std::runtime_error&) {
         }
         mediator.StartServer();
       },
       ::testing::ExitedWithCode(1), "exit clean-up ran"},
      {"a normal stop (8: the clean-up ran)",
       [](ServerMediator& mediator, Server&, const std::atomic<int>& ran) {
         mediator.StartServer();
         mediator.StopServer(true, false);
         std::exit(ran.load() == 0 ? 7 : 8);
       },
       ::testing::ExitedWithCode(7), ""},
  };
  // A child also runs this body up to its own case, so nothing between the
  // cases may assert; the parent checks after the last.
  std::vector<int> childPids;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string pidFile = "/tmp/KuvoTest_pid_" + std::to_string(::getpid());
    EXPECT_EXIT(
        {
          std::ofstream("/tmp/KuvoTest_pid_" + std::to_string(::getppid())) << ::getpid();
          const int pid = ::getpid();
          boost::shared_ptr<Server> server(new Server(pid, Server::SegmentName(pid).c_str(), ProgramKind::WebKit));
          const boost::shared_ptr<ServerMediator> mediator = boost::make_shared<ServerMediator>(server);
          std::atomic<int> ran(0);
          mediator->SetExitCleanup([&ran] {
            ++ran;
            std::fputs("exit clean-up ran\n", stderr);
          });
          test.end(*mediator, *server, ran);
        },
        test.ended, test.stderrPattern);
    int childPid = 0;
    std::ifstream(pidFile) >> childPid;
    ::unlink(pidFile.c_str());
    childPids.push_back(childPid);
  }
  for (const int childPid : childPids) {
    EXPECT_NE(childPid, 0);
    RemoveHostObjects(childPid);  // the terminate path leaves the segment's names
  }
}

// The host clears its clean-up before it destroys what the clean-up uses:
// clearing must wait for a clean-up that is running on another thread. A
// clean-up runs once however often the process's ends ask for it.
TEST_F(ServerMediatorTest, ClearingTheExitCleanupWaitsForItsRunAndItRunsOnce) {
  mediator_->StartServer();
  boost::promise<void> started;
  boost::promise<void> release;
  boost::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs(0);
  std::atomic<bool> finished(false);
  mediator_->SetExitCleanup([&] {
    ++runs;
    started.set_value();
    released.wait();
    finished = true;
  });
  boost::thread exiting([this] { server_->RunExitCleanup(); });
  started.get_future().wait();
  std::atomic<bool> finishedWhenCleared(false);
  boost::thread clearing([&] {
    mediator_->SetExitCleanup(nullptr);
    finishedWhenCleared = finished.load();
  });
  release.set_value();
  clearing.join();
  exiting.join();
  EXPECT_TRUE(finishedWhenCleared) << "cleared while the clean-up still ran";
  server_->RunExitCleanup();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
