/*
 * Hands requests from the serve thread to the engine's main thread through a single atomically
 * read slot, and answers them as dead when the server stops or the main thread is judged blocked.
 * ProcessRequest fills the slot under `mutex` and then `requestMutex`; GetRequest records the
 * request in the request map before emptying the slot; RemoveFromServerRequestMap ends a request's
 * life and stamps lastActivityMs for IdleFor. The `started` flag is read by every thread: once it
 * is false, ProcessRequest answers its request dead instead of leaving it in the slot. The
 * watchdog never fires while `started` is false, and StopServer waits a bounded time for both
 * threads before it returns.
 */
#include "ServerMediator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/chrono.hpp>

namespace Kuvo {
namespace Browser {

// Empty until the first Create; Create returns a reference to this pointer, so a caller can reset
// or replace the process's mediator through the result.
boost::shared_ptr<ServerMediator> ServerMediator::instance;

namespace {

// Bounds for the timed locks below: the long one for the wait on the slot's owner, the short ones
// so that a busy slot costs at most 100 ms and a busy map 50 ms per try.
const boost::chrono::milliseconds kLongLock(kRequestTakeTimeoutMs);
const boost::chrono::milliseconds kSlotLock(100);
const boost::chrono::milliseconds kMapLock(50);

}  // namespace

boost::shared_ptr<ServerMediator>& ServerMediator::Create(int pid, ProgramKind kind) {
  LOG4CPLUS_DEBUG(log4cplus::Logger::getRoot(), "ServerMediator::Create => PID: " << pid);
  if (!instance) {
    instance.reset(new ServerMediator(pid, kind));
  }
  return instance;
}

// The other constructor keeps a reference to the shared_ptr, not a copy, so Server::Create must
// return a pointer that outlives the mediator, and a later reset of it is seen here.
ServerMediator::ServerMediator(int pid, ProgramKind kind) : ServerMediator(Server::Create(pid, kind)) {}

ServerMediator::ServerMediator(boost::shared_ptr<Server>& server)
    : logger(log4cplus::Logger::getInstance("ServerMediator")),
      lastPollMs(NowMs()),
      lastActivityMs(NowMs()),
      boundedWaits(0),
      server(server),
      started(false),
      parentPid(::getppid()) {
  LOG4CPLUS_DEBUG(logger, "ServerMediator => PID: " << (server ? server->Pid() : 0));
}

ServerMediator::~ServerMediator() {
  if (started) {
    // A forced, silent stop, so a request left in the slot is taken out rather than left behind.
    StopServer(true, false);
  }
  // Interrupted even when never started: Watch keeps looping while `started` is false, so only
  // this interrupt ends it.
  watchdogThread.interrupt();
  watchdogThread.try_join_for(boost::chrono::seconds(kStopWaitSeconds));
}

std::int64_t ServerMediator::NowMs() {
  return boost::chrono::duration_cast<boost::chrono::milliseconds>(
             boost::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ServerMediator::StartWatchdog(int timeoutMs) {
  // A second call while a watchdog thread exists changes nothing, not even its time-out.
  if (watchdogThread.joinable()) {
    return;
  }
  // Resets the heartbeat so that time before the watchdog started is not taken for a blocked main
  // thread.
  lastPollMs = NowMs();
  watchdogThread = boost::thread([this, timeoutMs] { Watch(timeoutMs); });
}

void ServerMediator::Watch(int timeoutMs) {
  // The step is a quarter of the time-out kept between 10 ms and 1 s: 2000 ms gives 500 ms, 60000
  // ms gives 1000 ms, 20 ms gives 10 ms.
  const boost::chrono::milliseconds step(std::max(10, std::min(1000, timeoutMs / 4)));
  try {
    bool parentGone = false;
    // Ends only when all three hold: the last poll is older than the time-out, the server is
    // started, and no BoundedWait is open.
    while (NowMs() - lastPollMs.load() <= timeoutMs || !started || boundedWaits.load() > 0) {
      boost::this_thread::sleep_for(step);
      // Checked once per step; `parentGone` makes the stop happen only once.
      if (!parentGone && ParentGone()) {
        parentGone = true;
        StopForGoneParent();
      }
    }
  } catch (const boost::thread_interrupted&) {
    return;  // a normal shutdown
  }
  // Reached only when the loop ended on its own, not by interruption.
  LOG4CPLUS_FATAL(logger, "ServerMediator::Watchdog => main thread blocked");
  AnswerHeldRequestsAsDead();
  if (server) {
    server->RunExitCleanup();
  }
  // _exit skips the flushing of standard streams, so buffered output is written here first.
  std::cout.flush();
  std::fflush(nullptr);
  // The main thread is stuck; running exit handlers beside it could hang.
  ::_exit(kWatchdogExitCode);
}

void ServerMediator::SetExitCleanup(std::function<void()> cleanup) {
  if (server) {
    server->SetExitCleanup(std::move(cleanup));
  }
}

// Reparented: the process that started this host has ended.
bool ServerMediator::ParentGone() const { return parentPid > 1 && ::getppid() != parentPid; }

// Nobody is left to send requests or a stop: the server stops as it would
// at its client's stop request, and the host ends once idle.
void ServerMediator::StopForGoneParent() {
  LOG4CPLUS_INFO(logger, "ServerMediator::Watchdog => parent " << parentPid << " gone, stopping");
  try {
    server->Stop(false, true);
  } catch (const std::exception& error) {
    LOG4CPLUS_ERROR(logger, "ServerMediator::Watchdog => Exception: " << error.what());
  }
}

void ServerMediator::AbandonRequests() {
  LOG4CPLUS_INFO(logger, "ServerMediator::AbandonRequests");
  if (!started) {
    return;
  }
  // The joins below may take up to twice kStopWaitSeconds; the BoundedWait keeps the watchdog from
  // treating that as a blocked main thread.
  const BoundedWait wait(*this);
  // Requests are answered before the threads are ended, so nothing held is left without an answer
  // when they go.
  AnswerHeldRequestsAsDead();
  watchdogThread.interrupt();
  watchdogThread.try_join_for(boost::chrono::seconds(kStopWaitSeconds));
  serverThread.interrupt();
  serverThread.try_join_for(boost::chrono::seconds(kStopWaitSeconds));
}

// Takes the server down as a normal shutdown would (queued requests are
// answered by the serve loop) and answers what the blocked main thread
// holds: the request in the slot and every request in the map.
void ServerMediator::AnswerHeldRequestsAsDead() {
  started = false;  // the serve thread now answers its request itself
  {
    // The lock may not be obtained within 100 ms; the atomic exchange empties the slot either way,
    // and only one caller can receive the held request.
    boost::unique_lock<boost::timed_mutex> lock(mutex, kSlotLock);
    if (const boost::shared_ptr<ServerRequest> request =
            boost::atomic_exchange(&pendingRequest, boost::shared_ptr<ServerRequest>())) {
      server->SendDeadResponse(request);
    }
    // Wakes a serve thread waiting in ProcessRequest; it finds the slot empty and `started` false
    // and answers its own request dead.
    requestTaken.notify_all();
  }
  try {
    // Stop's exceptions are logged so that the request map is still drained.
    server->Stop(true, true);
  } catch (const std::exception& error) {
    LOG4CPLUS_ERROR(logger, "ServerMediator::Watchdog => Exception: " << error.what());
  }
  RequestMap held;
  // Up to 20 tries of 50 ms, about one second; if none gets the lock, the map's requests are left
  // where they are.
  for (int attempt = 0; attempt < 20 && held.empty(); ++attempt) {
    boost::unique_lock<boost::timed_mutex> lock(serverRequestMapMutex, kMapLock);
    if (lock.owns_lock()) {
      held.swap(serverRequestMap);
      break;
    }
  }
  // Answered after the map lock is released, each failure logged on its own so one failed send
  // does not stop the rest.
  for (const RequestMap::value_type& entry : held) {
    try {
      server->SendDeadResponse(entry.second);
    } catch (const std::exception& error) {
      LOG4CPLUS_ERROR(logger, "ServerMediator::Watchdog => Exception: " << error.what());
    }
  }
}

// A lock-free read, so GetRequest's idle poll with waitMs 0 takes no lock.
boost::shared_ptr<ServerRequest> ServerMediator::Slot() const { return boost::atomic_load(&pendingRequest); }

void ServerMediator::StartServer() {
  if (started) {
    return;
  }
  LOG4CPLUS_INFO(logger, "ServerMediator::StartServer");
  // The callback holds a raw `this`, so the serve thread must end before the mediator does;
  // StopServer and the destructor wait for it.
  const Server::Callback callback = boost::bind(&ServerMediator::ProcessRequest, this, boost::placeholders::_1);
  server->Initialize();
  // Set only after Initialize returns and before the serve thread exists, so the serve thread's
  // first request is not dropped by ProcessRequest's opening check.
  started = true;
  serverThread = boost::thread(boost::bind(&Server::Start, server.get(), callback));
}

void ServerMediator::ProcessRequest(boost::shared_ptr<ServerRequest> request) {
  if (!started) {
    return;
  }
  LOG4CPLUS_INFO(logger, "ServerMediator::ProcessRequest: " << request->url);
  {
    boost::unique_lock<boost::timed_mutex> lock(mutex);
    // Loops on each wake-up; it throws only when a whole 180 s wait times out with the slot still
    // full.
    while (Slot()) {
      if (requestTaken.wait_for(lock, kLongLock) == boost::cv_status::timeout && Slot()) {
        LOG4CPLUS_DEBUG(logger, "ServerMediator::ProcessRequest => TIMEOUT");
        throw TimeOutException();
      }
    }
  }
  LOG4CPLUS_DEBUG(logger, "ServerMediator::ProcessRequest => GET");
  // Checked again because a stop may have come during the wait; requestMutex is taken only after
  // `mutex` was released, keeping the lock order.
  if (started) {
    boost::unique_lock<boost::timed_mutex> lock(requestMutex, kLongLock);
    if (lock.owns_lock()) {
      boost::atomic_store(&pendingRequest, request);
      requestPut.notify_all();
    } else {
      LOG4CPLUS_DEBUG(logger, "ServerMediator::ProcessRequest => lock2 timeout");
    }
  }
  // A stop seen after the hand-over makes the serve thread answer this request dead itself.
  if (!started) {
    server->SendDeadResponse(request);
  }
}

boost::shared_ptr<ServerRequest> ServerMediator::GetRequest(int waitMs) {
  // The heartbeat is stamped before anything can throw, so even a poll of a stopped server counts.
  lastPollMs = NowMs();
  LOG4CPLUS_DEBUG(logger, "ServerMediator::GetRequest");
  if (!server || server->IsStopped()) {
    LOG4CPLUS_DEBUG(logger, "ServerMediator => ServerStoppedException");
    throw ServerStoppedException();
  }
  if (waitMs == 0) {
    if (!Slot()) {
      return boost::shared_ptr<ServerRequest>();
    }
  } else {
    // `waitMs` bounds the lock wait and then the condition wait, so a poll can last about twice
    // it: 100 ms may take up to about 200 ms.
    boost::unique_lock<boost::timed_mutex> lock(requestMutex, boost::chrono::milliseconds(waitMs));
    if (!lock.owns_lock()) {
      LOG4CPLUS_DEBUG(logger, "ServerMediator::GetRequest => requestMutex timeout");
      return boost::shared_ptr<ServerRequest>();
    }
    if (!Slot()) {
      // A single wait; an early or spurious wake returns empty and the next poll tries again.
      requestPut.wait_for(lock, boost::chrono::milliseconds(waitMs));
    }
    if (!Slot()) {
      return boost::shared_ptr<ServerRequest>();
    }
  }
  try {
    LOG4CPLUS_DEBUG(logger, "ServerMediator::GetRequest => GET");
    boost::unique_lock<boost::timed_mutex> lock(mutex, kSlotLock);
    if (!lock.owns_lock()) {
      LOG4CPLUS_DEBUG(logger, "ServerMediator::GetRequest => lock timeout");
      return boost::shared_ptr<ServerRequest>();
    }
    const boost::shared_ptr<ServerRequest> request = Slot();
    // The request enters the map before the slot is cleared, so it is always in the slot or in the
    // map; if the map's lock times out, it stays in the slot for the next poll.
    if (!request || !PutToServerRequestMap(request)) {
      return boost::shared_ptr<ServerRequest>();
    }
    boost::atomic_store(&pendingRequest, boost::shared_ptr<ServerRequest>());
    LOG4CPLUS_DEBUG(logger, "ServerMediator::GetRequest => GET: " << request->url);
    // Wakes the serve thread waiting in ProcessRequest for the free slot.
    requestTaken.notify_one();
    return request;
  } catch (const std::exception& error) {
    LOG4CPLUS_ERROR(logger, "ServerMediator::GetRequest => Exception: " << error.what());
  } catch (...) {
    LOG4CPLUS_ERROR(logger, "ServerMediator::GetRequest => EXCEPTION");
  }
  return boost::shared_ptr<ServerRequest>();
}

bool ServerMediator::HasUnfinishedRequest() {
  if (!started) {
    return false;
  }
  // The lock wait of up to 180 s is announced to the watchdog as a bounded wait.
  const BoundedWait wait(*this);
  try {
    boost::unique_lock<boost::timed_mutex> lock(mutex, kLongLock);
    if (!lock.owns_lock()) {
      LOG4CPLUS_DEBUG(logger, "ServerMediator::HasUnfinishedRequest => lock timeout");
      // Caught below like every other exception, so a lock time-out yields false.
      throw std::runtime_error("Lock timeout.");
    }
    if (!server || server->IsStopped()) {
      // With the server stopped, only the slot is checked here.
      return Slot() != nullptr;
    }
    // In the order a request travels backwards: queued, taken by the serve
    // thread, in the slot, being served. Each step is read after the one
    // before it, so a request moving on while we look is seen once at least.
    if (const boost::shared_ptr<Server::RequestChannel> channel = server->RequestChannelHandle()) {
      if (channel->Length(kRequestTakeTimeoutMs) != 0) {
        return true;
      }
    }
    if (server->HasRequestInHand() || Slot()) {
      return true;
    }
    // A map whose lock is busy counts as one entry, so it reads as unfinished.
    return GetServerRequestMapSize() != 0;
  } catch (const std::exception& error) {
    LOG4CPLUS_DEBUG(logger, "ServerMediator::HasUnfinishedRequest => Exception " << error.what());
  } catch (...) {
    LOG4CPLUS_DEBUG(logger, "ServerMediator::HasUnhandledRequest => EXCEPTION");
  }
  return false;
}

bool ServerMediator::IdleFor(int keepMs) {
  // A stopped server takes nothing more, but the pages being served are
  // still answered before the engine ends.
  if (HasUnfinishedRequest() || GetServerRequestMapSize() != 0) {
    return false;
  }
  // With keepMs 5000 and the last removal at 10000 ms, a check at 13000 ms gives 3000 < 5000 and
  // returns false while the server still takes requests.
  return !server || server->IsStopped() || NowMs() - lastActivityMs.load() >= keepMs;
}

void ServerMediator::StopServer(bool force, bool verbose) {
  if (verbose) {
    LOG4CPLUS_DEBUG(logger, "ServerMediator::StopServer");
  }
  if (!started) {
    return;
  }
  // Up to 180 s for the lock plus the two bounded joins; the BoundedWait keeps the watchdog quiet
  // meanwhile.
  const BoundedWait wait(*this);
  try {
    boost::unique_lock<boost::timed_mutex> lock(mutex, kLongLock);
    if (!lock.owns_lock()) {
      if (verbose) {
        LOG4CPLUS_DEBUG(logger, "ServerMediator::StopServer => lock timeout");
      }
      throw std::runtime_error("Lock timeout.");
    }
    // Without `force` the exception is caught below and the stop still goes on, leaving the
    // request in the slot.
    if (Slot()) {
      if (!force) {
        throw UnhandledRequestException();
      }
      started = false;
      const boost::shared_ptr<ServerRequest> request =
          boost::atomic_exchange(&pendingRequest, boost::shared_ptr<ServerRequest>());
      // The request is answered and removed only when the map has an entry under its result name;
      // otherwise it leaves the slot unanswered.
      if (GetFromServerRequestMap(request->resultName)) {
        server->SendDeadResponse(request);
        RemoveFromServerRequestMap(request->resultName);
      }
      // Lets a serve thread waiting in ProcessRequest find the slot free.
      requestTaken.notify_one();
    }
  } catch (const UnhandledRequestException&) {
    if (verbose) {
      LOG4CPLUS_ERROR(logger, "ServerMediator::StopServer => UnhandledRequestException");
    }
  } catch (...) {
    if (verbose) {
      LOG4CPLUS_ERROR(logger, "ServerMediator::StopServer => TIMEOUT");
    }
  }
  try {
    server->Stop(true, verbose);
  } catch (const std::exception& error) {
    // The server is marked stopped even when its sentinel could not be put.
    LOG4CPLUS_ERROR(logger, "ServerMediator::StopServer => Exception: " << error.what());
  }
  // Each join waits at most kStopWaitSeconds; a thread still running then is not waited for
  // further.
  watchdogThread.interrupt();
  watchdogThread.try_join_for(boost::chrono::seconds(kStopWaitSeconds));
  serverThread.interrupt();
  // The serve thread uses the server; do not let it outlive the stop.
  serverThread.try_join_for(boost::chrono::seconds(kStopWaitSeconds));
  // Cleared even on the path that left a request in the slot, so a second call returns at once.
  started = false;
}

bool ServerMediator::PutToServerRequestMap(const boost::shared_ptr<ServerRequest>& request) {
  boost::unique_lock<boost::timed_mutex> lock(serverRequestMapMutex, kMapLock);
  if (!lock.owns_lock()) {
    LOG4CPLUS_DEBUG(logger, "ServerMediator::PutToServerRequestMap => lock timeout");
    return false;
  }
  // A second request under the same result name replaces the first entry.
  serverRequestMap[request->resultName] = request;
  return true;
}

boost::shared_ptr<ServerRequest> ServerMediator::GetFromServerRequestMap(const std::string& resultName) {
  boost::unique_lock<boost::timed_mutex> lock(serverRequestMapMutex, kMapLock);
  if (!lock.owns_lock()) {
    LOG4CPLUS_DEBUG(logger, "ServerMediator::GetFromServerRequestMap => lock timeout");
    return boost::shared_ptr<ServerRequest>();
  }
  const RequestMap::const_iterator found = serverRequestMap.find(resultName);
  // Empty both when the name is absent and when the lock timed out; callers cannot tell the two
  // apart.
  return found == serverRequestMap.end() ? boost::shared_ptr<ServerRequest>() : found->second;
}

std::size_t ServerMediator::GetServerRequestMapSize() {
  boost::unique_lock<boost::timed_mutex> lock(serverRequestMapMutex, kMapLock);
  if (!lock.owns_lock()) {
    LOG4CPLUS_DEBUG(logger, "ServerMediator::GetServerRequestMapSize => lock timeout");
    return 1;  // the map is busy, so work is outstanding
  }
  return serverRequestMap.size();
}

bool ServerMediator::RemoveFromServerRequestMap(const std::string& resultName) {
  boost::unique_lock<boost::timed_mutex> lock(serverRequestMapMutex, kMapLock);
  if (!lock.owns_lock()) {
    LOG4CPLUS_DEBUG(logger, "ServerMediator::RemoveFromServerRequestMap => lock timeout");
    return false;
  }
  // lastActivityMs is stamped only on a real removal, so IdleFor measures time since the last
  // answered request.
  if (serverRequestMap.erase(resultName) == 0) {
    LOG4CPLUS_DEBUG(logger, "ServerMediator::RemoveFromServerRequestMap => ERROR: removed?");
    return false;
  }
  lastActivityMs = NowMs();
  return true;
}

}  // namespace Browser
}  // namespace Kuvo
