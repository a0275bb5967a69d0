#include "Server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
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
#include "ServerOptionGetter.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Browser {
namespace {

using Kuvo::Testing::HostObjects;
using Kuvo::Testing::RemoveHostObjects;
using Kuvo::Testing::ResultBox;

bool Exists(const std::string& shmName) {
  return !Kuvo::Testing::EntriesContaining("/dev/shm", shmName).empty();
}

// A server of this process, initialised, with its serve loop on a thread
// that the fixture interrupts and joins.
class ServerTest : public Kuvo::Testing::ShmTest {
 protected:
  ServerTest() : pid_(::getpid()) { RemoveHostObjects(pid_); }

  ~ServerTest() override {
    if (thread_.joinable()) {
      thread_.interrupt();
      thread_.join();
    }
    server_.reset();
    EXPECT_EQ(HostObjects(pid_), std::vector<std::string>()) << "server objects left behind";
    RemoveHostObjects(pid_);
  }

  Server& MakeServer(ProgramKind kind = ProgramKind::WebKit) {
    server_.reset(new Server(pid_, Server::SegmentName(pid_).c_str(), kind));
    server_->Initialize();
    return *server_;
  }

  void StartServing(Server::Callback callback) {
    thread_ = boost::thread(boost::bind(&Server::Start, server_.get(), callback));
  }

  // Stops the server, ends its serve thread and forgets both.
  void EndServer() {
    server_->Stop(true, false);
    thread_.interrupt();
    thread_.join();
    requestSegment_.reset();
    server_.reset();
  }

  // Starts serving and returns the first request that reaches the callback.
  boost::unique_future<boost::shared_ptr<ServerRequest>> ServeFirst() {
    auto received = boost::make_shared<boost::promise<boost::shared_ptr<ServerRequest>>>();
    auto taken = boost::make_shared<bool>(false);
    StartServing([received, taken](boost::shared_ptr<ServerRequest> request) {
      if (!*taken) {
        *taken = true;
        received->set_value(request);
      }
    });
    return received->get_future();
  }

  Interprocess::Segment& RequestSegment() {
    if (!requestSegment_) {
      requestSegment_.reset(new Interprocess::Segment(boost::interprocess::open_only,
                                                       Server::SegmentName(pid_).c_str()));
    }
    return *requestSegment_;
  }

  void Put(const std::string& url, const std::string& resultName) {
    Kuvo::Testing::PutRequest(RequestSegment(), Server::SegmentName(pid_), url, resultName);
  }

  const int pid_;
  boost::shared_ptr<Server> server_;
  boost::thread thread_;
  std::unique_ptr<Interprocess::Segment> requestSegment_;
};

TEST(ServerNames, FollowTheProcessId) {
  EXPECT_EQ(Server::SegmentName(42), "Kuvo_Browser_42_Request");
  EXPECT_EQ(Server::ReadyName(42), "Kuvo_Browser_42_Ready");
  EXPECT_EQ(Server::SegmentName(-1), "Kuvo_Browser_4294967295_Request");
}

TEST_F(ServerTest, InitializeAnnouncesTheServer) {
  MakeServer();
  EXPECT_TRUE(Exists(Server::ReadyName(pid_)));
  EXPECT_TRUE(Exists(Server::SegmentName(pid_) + "_Channel_Mutex"));
  EXPECT_NE(server_->RequestChannelHandle(), nullptr);
  StartServing([](boost::shared_ptr<ServerRequest>) {});
  server_->Stop(true, false);
}

// Requests and results carry URLs, post bodies, cookies and pages: every
// named object is for its owner only.
TEST_F(ServerTest, NamedObjectsAreOwnerOnly) {
  MakeServer();
  Kuvo::Testing::ResultBox box(Name("r1"));
  const std::string segment = Server::SegmentName(pid_);
  for (const std::string& entry :
       {segment, "sem." + Server::ReadyName(pid_), "sem." + segment + "_Channel_Mutex",
        segment + "_Channel_Condition", box.Name(), "sem." + box.Name() + "_Channel_Mutex",
        box.Name() + "_Channel_Condition"}) {
    struct stat info;
    ASSERT_EQ(::stat(("/dev/shm/" + entry).c_str(), &info), 0) << entry;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry;
  }
  StartServing([](boost::shared_ptr<ServerRequest>) {});
  server_->Stop(true, false);
}

TEST_F(ServerTest, StopLogsItsStepsAndASecondStopChangesNothing) {
  MakeServer();
  Kuvo::Testing::LogCapture log;
  StartServing([](boost::shared_ptr<ServerRequest>) {});
  // Let the loop reach its wait for a request, so that the sentinel wakes it.
  for (int i = 0; i < 100 && !log.Has("DEBUG Server::Serve => START"); ++i) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
  }
  boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
  log.Clear();
  server_->Stop(true, true);

  const std::vector<std::string> stopLines = log.Matching("DEBUG Server::Stop");
  EXPECT_EQ(stopLines, (std::vector<std::string>{"DEBUG Server::Stop {", "DEBUG Server::Stop => LOCK",
                                                 "DEBUG Server::Stop }"}));
  EXPECT_TRUE(log.Has("INFO Server::Stopped"));
  EXPECT_TRUE(log.Has("DEBUG Server::Serve => EMPTY"));
  EXPECT_TRUE(log.Has("DEBUG Server::Serve => NOTIFY"));
  EXPECT_FALSE(Exists(Server::ReadyName(pid_)));
  EXPECT_FALSE(Exists(Server::SegmentName(pid_)));
  EXPECT_EQ(server_->RequestChannelHandle(), nullptr);

  log.Clear();
  server_->Stop(true, true);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"DEBUG Server::Stop => STOPPED"});

  thread_.interrupt();
  thread_.join();
  EXPECT_TRUE(log.Has("DEBUG Server::Serve => INTERRUPTTED"));
  EXPECT_TRUE(log.Has("DEBUG Server::Serve => STOP 2"));
}

TEST_F(ServerTest, RequestsReachTheCallbackAndAnEmptyRequestEndsServing) {
  MakeServer();
  std::vector<ServerRequest> received;
  boost::mutex receivedMutex;
  StartServing([&](boost::shared_ptr<ServerRequest> request) {
    boost::lock_guard<boost::mutex> lock(receivedMutex);
    received.push_back(*request);
  });
  Kuvo::Testing::PutRequest(RequestSegment(), Server::SegmentName(pid_), "http://127.0.0.1/a", Name("r1"),
                   {{"delay", 5}});
  Put("", "");  // a client's empty request

  // The loop closes down by itself: the marker and the segment go.
  for (int i = 0; i < 250 && server_->RequestChannelHandle(); ++i) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(20));
  }
  EXPECT_EQ(server_->RequestChannelHandle(), nullptr);
  // Once its loop has ended the server serves nothing more: it says so, and
  // the engine's main thread ends at its idle check instead of after the
  // grace period (a host stopped before its first request did not end
  // for 300 s).
  EXPECT_TRUE(server_->IsStopped());
  EXPECT_FALSE(Exists(Server::ReadyName(pid_)));
  EXPECT_FALSE(Exists(Server::SegmentName(pid_)));
  boost::lock_guard<boost::mutex> lock(receivedMutex);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].url, "http://127.0.0.1/a");
  EXPECT_EQ(received[0].resultName, Name("r1"));
  EXPECT_EQ(received[0].options.at("delay"), "5");
}

// Between leaving the channel and reaching the engine's slot a request is
// nowhere else: an idle check in that gap ended the host under it.
TEST_F(ServerTest, ARequestIsInHandFromItsTakeUntilTheCallbackReturns) {
  MakeServer();
  boost::promise<void> entered, release;
  boost::shared_future<void> released = release.get_future().share();
  StartServing([&entered, released](boost::shared_ptr<ServerRequest>) {
    entered.set_value();
    released.wait_for(boost::chrono::seconds(10));
  });
  EXPECT_FALSE(server_->HasRequestInHand());
  Put("http://127.0.0.1/a", Name("r1"));
  ASSERT_EQ(entered.get_future().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
  EXPECT_EQ(server_->RequestChannelHandle()->Length(), 0u);
  EXPECT_TRUE(server_->HasRequestInHand());
  release.set_value();
  bool inHand = true;
  for (int i = 0; i < 250 && inHand; ++i) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(20));
    inHand = server_->HasRequestInHand();
  }
  EXPECT_FALSE(inHand);
  EndServer();
}

TEST_F(ServerTest, ARequestWhoseOptionMapIsGoneIsServedWithoutOptions) {
  MakeServer();
  Kuvo::Testing::PutRequest(RequestSegment(), Server::SegmentName(pid_), "http://127.0.0.1/a", Name("r1"),
                            {{"delay", 5}});
  RequestSegment().destroy<Request::OptionMap>((Name("r1") + "OptionMap").c_str());
  boost::unique_future<boost::shared_ptr<ServerRequest>> future = ServeFirst();
  ASSERT_EQ(future.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
  const boost::shared_ptr<ServerRequest> request = future.get();
  EXPECT_EQ(request->url, "http://127.0.0.1/a");
  EXPECT_TRUE(request->options.empty());
  server_->Stop(true, false);
}

// A hand-written client can send a result name longer than any answer can
// reach. That request alone is dropped, its option map with it.
TEST_F(ServerTest, ARequestWithAnOverlongResultNameIsDroppedAlone) {
  MakeServer();
  const std::string longName = Name("r") + std::string(500, 'x');
  {
    Kuvo::Testing::RequestChannel::Ptr request =
        Kuvo::Testing::RequestChannel::CreateValuePtr(RequestSegment(), RequestSegment());
    request->url = "http://127.0.0.1/long";
    request->resultName = longName.c_str();
    request->options =
        RequestSegment().construct<Request::OptionMap>((longName + "OptionMap").c_str())(RequestSegment());
    Kuvo::Testing::RequestChannel::Get(RequestSegment(), Server::SegmentName(pid_).c_str())->Put(request, 1000);
  }
  Put("http://127.0.0.1/next", Name("r2"));

  Kuvo::Testing::LogCapture log;
  boost::unique_future<boost::shared_ptr<ServerRequest>> served = ServeFirst();
  ASSERT_EQ(served.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
  EXPECT_EQ(served.get()->url, "http://127.0.0.1/next");
  EXPECT_FALSE(server_->IsStopped());
  EXPECT_TRUE(log.Has("ERROR Server::Serve => Result name over 491 characters, request dropped: "
                      "http://127.0.0.1/long"));
  EXPECT_EQ(RequestSegment().find<Request::OptionMap>((longName + "OptionMap").c_str()).first, nullptr);
  EndServer();
}

// One kernel serves both programs, each with its own option list; both
// carry the credentials and the options added to the system's own.
TEST_F(ServerTest, EachProgramKindServesItsOwnOptionList) {
  for (ProgramKind kind : {ProgramKind::WebKit, ProgramKind::MsHtml}) {
    SCOPED_TRACE(kind == ProgramKind::MsHtml ? "mshtml" : "webkit");
    MakeServer(kind);
    EXPECT_EQ(server_->Kind(), kind);
    boost::unique_future<boost::shared_ptr<ServerRequest>> served = ServeFirst();
    Kuvo::Testing::PutRequest(RequestSegment(), Server::SegmentName(pid_), "http://127.0.0.1/a", Name("r1"),
                              {{"auth", std::string("user:secret")}, {"keep", 7},
                               {"user_agent", std::string("Agent/1")}}, kind);
    ASSERT_EQ(served.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    const ServerRequest::Options options = served.get()->options;
    EndServer();

    EXPECT_EQ(options.at("keep"), "7");
    if (kind == ProgramKind::MsHtml) {
      ServerOptionGetter<Option::TridentOptions>::Record record;
      ServerOptionGetter<Option::TridentOptions>::InitValue(record);
      ServerOptionGetter<Option::TridentOptions>::GetOption(record, options);
      EXPECT_EQ(Option::Get<Option::Auth>(record), "user:secret");
      EXPECT_EQ(Option::Get<Option::UserAgent>(record), "Agent/1");
    } else {
      ServerOptionGetter<Option::WebKitOptions>::Record record;
      ServerOptionGetter<Option::WebKitOptions>::InitValue(record);
      ServerOptionGetter<Option::WebKitOptions>::GetOption(record, options);
      EXPECT_EQ(Option::Get<Option::Auth>(record), "user:secret");
      EXPECT_EQ(Option::Get<Option::UserAgent>(record), "Agent/1");
    }
  }
}

TEST_F(ServerTest, QueuedRequestsGetDeadAnswersInOrder) {
  MakeServer();
  ResultBox first(Name("r1")), second(Name("r2")), third(Name("r3"));
  Put("http://127.0.0.1/1", first.Name());
  Put("http://127.0.0.1/2", second.Name());
  Put("http://127.0.0.1/3", third.Name());
  server_->Stop(false, false);  // queues the stop sentinel behind them

  Kuvo::Testing::LogCapture log;
  bool called = false;
  StartServing([&called](boost::shared_ptr<ServerRequest>) { called = true; });
  for (ResultBox* box : {&first, &second, &third}) {
    auto record = box->Take(5000);
    ASSERT_TRUE(record);
    EXPECT_EQ(Interprocess::ToStdString(record->lastModified), "DEAD");
    EXPECT_EQ(Interprocess::ToStdString(record->content), "DEAD");
    EXPECT_TRUE(record->snapshot.empty());
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(log.Matching("INFO Server::SendResponse => "),
            (std::vector<std::string>{"INFO Server::SendResponse => http://127.0.0.1/1",
                                      "INFO Server::SendResponse => http://127.0.0.1/2",
                                      "INFO Server::SendResponse => http://127.0.0.1/3"}));
}

TEST_F(ServerTest, AnswersToAVanishedClientAreDroppedWithOneDebugLine) {
  MakeServer();
  StartServing([](boost::shared_ptr<ServerRequest>) {});
  Kuvo::Testing::LogCapture log;
  server_->SendResponse(Name("gone").c_str(), "http://127.0.0.1/", "", "", boost::gil::rgb8c_view_t());
  std::vector<std::string> lines;  // the serve loop may log beside us
  for (const std::string& line : log.Lines()) {
    if (line.find("Server::Serve") == std::string::npos && line.find("Server::GetRequest") == std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO Server::SendResponse => http://127.0.0.1/");
  EXPECT_EQ(lines[1].rfind("DEBUG Server::SendResponse => Exception: ", 0), 0u) << lines[1];

  // A segment without the channel: "Unable to find <name>".
  Interprocess::ScopedSegment bare(Name("bare"), 65536);
  log.Clear();
  server_->SendResponse(bare.Name().c_str(), "http://127.0.0.1/", "", "", boost::gil::rgb8c_view_t());
  EXPECT_TRUE(log.Has("DEBUG Server::SendResponse => Exception: Unable to find " + bare.Name()));
  server_->Stop(true, false);
}

// Pages whose bitmap the record cannot carry are still answered, with the
// three texts and no snapshot. The views repeat one row (a row step of 0),
// so no pixel memory of that size exists; none may be read.
TEST_F(ServerTest, AnImageTooLargeToPackIsAnsweredWithoutSnapshot) {
  MakeServer();
  const std::vector<unsigned char> row(3 * 50000, 7);
  const auto* pixels = reinterpret_cast<const boost::gil::rgb8_pixel_t*>(row.data());
  const struct {
    const char* name;
    boost::gil::rgb8c_view_t view;
    const char* problem;
  } cases[] = {
      {"over 4 GB", boost::gil::interleaved_view(50000, 30000, pixels, 0), "does not fit the 32-bit size field"},
      {"over 2 GB", boost::gil::interleaved_view(30000, 25000, pixels, 0), "is too large to pack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultBox box(Name("big"));
    Kuvo::Testing::LogCapture log;
    server_->SendResponse(box.Name().c_str(), "http://127.0.0.1/big", "12/01/2026 10:00:00", "<html/>", c.view);
    auto record = box.Take(1000);
    ASSERT_TRUE(record);
    EXPECT_EQ(Interprocess::ToStdString(record->url), "http://127.0.0.1/big");
    EXPECT_EQ(Interprocess::ToStdString(record->lastModified), "12/01/2026 10:00:00");
    EXPECT_EQ(Interprocess::ToStdString(record->content), "<html/>");
    EXPECT_TRUE(record->snapshot.empty());
    const std::vector<std::string> warnings = log.Matching("WARN Server::SendResponse => snapshot dropped: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.problem), std::string::npos) << warnings[0];
  }
  StartServing([](boost::shared_ptr<ServerRequest>) {});
  server_->Stop(true, false);
}

TEST(ServerProcess, CreateReplacesStaleObjectsOfItsPid) {
  if (Kuvo::Testing::kThreadSanitizer) {
    GTEST_SKIP() << "threads in a forked child";
  }
  const Kuvo::Testing::ChildEnd end = Kuvo::Testing::RunInChild([] {
    const int pid = ::getpid();
    // Left by a crashed process with the same id.
    { Interprocess::Segment stale(boost::interprocess::create_only, Server::SegmentName(pid).c_str(), 4096); }
    { boost::interprocess::named_mutex marker(boost::interprocess::create_only, Server::ReadyName(pid).c_str()); }
    boost::shared_ptr<Server>& server = Server::Create(pid, ProgramKind::WebKit);
    if (&Server::Create(pid + 1, ProgramKind::WebKit) != &server || server->Pid() != pid) {
      return 2;
    }
    server->Initialize();
    boost::thread loop(boost::bind(&Server::Start, server.get(), [](boost::shared_ptr<ServerRequest>) {}));
    server->Stop(true, false);
    loop.interrupt();
    loop.join();
    return HostObjects(pid).empty() ? 0 : 3;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(ServerProcess, FailedInitializeExitsWithOneAndLeavesNothing) {
  // The child runs in a freshly started copy of this program, so that its
  // exit handlers find the threads they expect.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child reruns this test's body up to the statement, so nothing may be
  // created before it; it tells its id through a file named after us.
  const std::string pidFile = "/tmp/KuvoTest_pid_" + std::to_string(::getpid());
  EXPECT_EXIT(
      {
        std::ofstream("/tmp/KuvoTest_pid_" + std::to_string(::getppid())) << ::getpid();
        try {
          for (;;) {
            FaultCleaner::Register([] {});  // until no slot is left for the server's clean-up
          }
        } catch (const std::runtime_error&) {
        }
        Server::Create(::getpid(), ProgramKind::WebKit)->Initialize();
      },
      ::testing::ExitedWithCode(1), "");
  int childPid = 0;
  std::ifstream(pidFile) >> childPid;
  ::unlink(pidFile.c_str());
  ASSERT_NE(childPid, 0);
  EXPECT_EQ(HostObjects(childPid), std::vector<std::string>());
  RemoveHostObjects(childPid);
}

TEST(ServerProcess, AnUncaughtExceptionRemovesTheReadyMarker) {
  int childPid = 0;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const Kuvo::Testing::ChildEnd end = Kuvo::Testing::RunInChild([&]() -> int {
    const int pid = ::getpid();
    Server::Create(pid, ProgramKind::WebKit)->Initialize();
    ::write(pipeFds[1], &pid, sizeof(pid));
    boost::thread([] { throw std::runtime_error("nobody catches this"); }).join();
    return 0;
  });
  ::read(pipeFds[0], &childPid, sizeof(childPid));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.signal, SIGABRT);
  EXPECT_FALSE(Exists(Server::ReadyName(childPid)));
  EXPECT_TRUE(Exists(Server::SegmentName(childPid)));  // the segment and channel names stay
  RemoveHostObjects(childPid);
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
