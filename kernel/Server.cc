/*
 * Runs the process's request server. Create makes the single instance after clearing stale
 * objects, and Initialize publishes the request channel and ready marker. Start then drives the
 * serve loop on its own thread, handing each taken request to the callback. Stop and the loop meet
 * through the atomic stopped flag, the stop sentinel, and the condition that CloseDown signals
 * after clearing requestChannel under mutex. Requests that will not be served get a DEAD answer
 * through their result channel. The process ends through std::exit after the grace period or a
 * failed start, running the exit clean-up first.
 */
#include "Server.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/chrono.hpp>
#include <boost/gil/image_view_factory.hpp>
#include <boost/gil/typedefs.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "FaultCleaner.h"
#include "StaleObjects.h"

namespace Kuvo {
namespace Browser {

// Set by the first successful Create; later Create calls hand back this same pointer.
boost::shared_ptr<Server> Server::instance;

namespace {

std::string NameFor(const char* format, int pid) {
  char name[64];
  // The pid is printed as an unsigned 32-bit number, so -1 yields 4294967295, not a minus sign.
  // The longest name, "Kuvo_Browser_4294967295_Request", is 31 characters and fits the 64-byte
  // buffer.
  std::snprintf(name, sizeof(name), format, static_cast<unsigned long>(static_cast<std::uint32_t>(pid)));
  return name;
}

}  // namespace

std::string Server::SegmentName(int pid) { return NameFor("Kuvo_Browser_%lu_Request", pid); }

std::string Server::ReadyName(int pid) { return NameFor("Kuvo_Browser_%lu_Ready", pid); }

boost::shared_ptr<Server>& Server::Create(int pid, ProgramKind kind) {
  LOG4CPLUS_DEBUG(log4cplus::Logger::getRoot(), "Server::Create => PID: " << pid);
  if (instance) {
    return instance;
  }
  // Hosts killed without clean-up left their objects under their own ids.
  for (const std::string& stale : Interprocess::StaleObjects::RemoveDead(kObjectPrefix)) {
    LOG4CPLUS_DEBUG(log4cplus::Logger::getRoot(), "Server::Create => removed stale " << stale);
  }
  const std::string name = SegmentName(pid);
  try {
    // The segment is created create-only below, so a leftover of this pid must go first. A failed
    // removal is only logged; the constructor then throws if the name is still taken.
    boost::interprocess::shared_memory_object::remove(name.c_str());
  } catch (...) {
    LOG4CPLUS_DEBUG(log4cplus::Logger::getRoot(), "Server::Create => SegmentRemove EXCEPTION");
  }
  // If the constructor throws, reset is never reached, instance stays empty and the exception goes
  // to the caller.
  instance.reset(new Server(pid, name.c_str(), kind));
  return instance;
}

Server::Server(int pid, const char* name, ProgramKind kind)
    : logger(log4cplus::Logger::getInstance("Server")),
      pid(pid),
      kind(kind),
      segment(boost::interprocess::create_only, name, kRequestSegmentSize, nullptr, Interprocess::OwnerOnly()),
      name(name),
      readyName(ReadyName(pid)),
      stopped(false),
      handedOn(0),
      gracePeriod(boost::chrono::seconds(kServeGraceSeconds)),
      exitCleanup(std::make_shared<ExitCleanup>()),
      exitCleanupOnTerminate(false) {
  LOG4CPLUS_DEBUG(logger, "Server => PID: " << pid);
}

Server::~Server() {
  try {
    // Stop without log lines, waiting for the loop's signal. If CloseDown or a failed Initialize
    // already set stopped, nothing more is done.
    if (!stopped) {
      Stop(true, false);
    }
  } catch (...) {
    // A destructor must not throw; the process is ending anyway.
  }
}

void Server::Initialize() {
  try {
    // The channel exists before the marker appears, so a client that finds the marker can put
    // requests.
    requestChannel = RequestChannel::Create(segment, name.c_str());
    // A marker left under this name would make the create-only creation throw. The mutex object is
    // closed at once, because only its name serves as the signal.
    boost::interprocess::named_mutex::remove(readyName.c_str());
    { boost::interprocess::named_mutex marker(boost::interprocess::create_only, readyName.c_str(),
                                              Interprocess::OwnerOnly()); }
    // Destroy is static and bound to the pid alone, so the fault cleaner can call it whether or
    // not this object still exists.
    FaultCleaner::Register(boost::bind(&Server::Destroy, pid));
    return;
  } catch (const std::exception& error) {
    LOG4CPLUS_FATAL(logger, "Server::Initialize => ERROR: " << error.what());
  } catch (...) {
    LOG4CPLUS_FATAL(logger, "Server::Initialize => ERROR");
  }
  boost::interprocess::named_mutex::remove(readyName.c_str());
  // Setting stopped here makes the destructor's Stop return at once.
  stopped = true;
  // Null when RequestChannel::Create itself threw; then there is no queue to answer.
  if (requestChannel) {
    RequestChannel::Destroy(segment, name.c_str(),
                            boost::bind(&Server::SendDeadResponses, this, boost::placeholders::_1), 0);
  }
  // Nobody will serve from the segment any more; do not leave it behind.
  boost::interprocess::shared_memory_object::remove(name.c_str());
  LOG4CPLUS_DEBUG(logger, "Server::Initialize => std::exit(1)");
  RunExitCleanup();
  std::exit(1);
}

void Server::Destroy(int pid) {
  LOG4CPLUS_DEBUG(log4cplus::Logger::getRoot(), "Server::Serve::_D::Destory");
  boost::interprocess::named_mutex::remove(ReadyName(pid).c_str());
}

void Server::Start(Callback callback) {
  try {
    Serve(callback);
  } catch (const std::exception& error) {
    // A failure while closing down ends the serve thread, not the process.
    LOG4CPLUS_ERROR(logger, "Server::Serve => Exception: " << error.what());
  } catch (...) {
    LOG4CPLUS_ERROR(logger, "Server::Serve EXCEPTION");
  }
}

void Server::GetRequest(RequestChannel::Ptr& request) {
  // The wait mode comes from the program kind: one deadline for the whole take with WebKit, a
  // fresh one per wait with MsHtml.
  requestChannel->Take(request, kRequestTakeTimeoutMs, TakeDeadlineOf(kind));
  LOG4CPLUS_DEBUG(logger, "Server::GetRequest => GET");
}

// One pass of the serve loop; false when the loop is to end. The request
// record is destroyed through its pointer on every way out.
bool Server::ServePass(const Callback& callback) {
  // Whichever way the pass ends, the records it took are dealt with.
  struct HandOff {
    Server& server;
    // Runs on return and on throw. It catches handedOn up with the channel's Taken count, so
    // HasRequestInHand turns false once the pass has finished with what it took.
    ~HandOff() { server.handedOn.store(server.requestChannel->Taken()); }
  } handOff{*this};
  RequestChannel::Ptr request = RequestChannel::CreateValuePtr(segment, segment);
  // A stop that came after the loop condition is caught here, before waiting on the channel.
  if (stopped) {
    LOG4CPLUS_DEBUG(logger, "Server::Serve => break");
    return false;
  }
  GetRequest(request);
  // The stop sentinel from Stop is empty, as is any request with an empty url or resultName.
  // Either ends the loop, and its option map is destroyed.
  if (request->IsEmpty()) {
    LOG4CPLUS_DEBUG(logger, "Server::Serve => EMPTY");
    request->Destroy(segment);
    return false;
  }
  // A request whose option map has gone is served without options.
  request->AttachOptions(segment);
  if (request->resultName.size() > Interprocess::kMaxObjectNameLength) {
    // No answer can reach it (its channel's names would be cut): drop this
    // request alone and serve on.
    LOG4CPLUS_ERROR(logger, "Server::Serve => Result name over " << Interprocess::kMaxObjectNameLength
                                << " characters, request dropped: " << request->url.c_str());
    request->Destroy(segment);
    return true;
  }
  boost::shared_ptr<ServerRequest> serverRequest(
      new ServerRequest(request->url, request->resultName, request->options));
  // A stop that arrived during the take: the request is answered DEAD instead of being served.
  if (stopped) {
    LOG4CPLUS_DEBUG(logger, "Server::Serve => break2");
    SendDeadResponse(serverRequest);
    request->Destroy(segment);
    return false;
  }
  callback(serverRequest);
  // A stop that arrived during the callback also sends a DEAD answer before the loop ends.
  if (stopped) {
    LOG4CPLUS_DEBUG(logger, "Server::Serve => break2");
    SendDeadResponse(serverRequest);
    request->Destroy(segment);
    return false;
  }
  request->Destroy(segment);
  if (stopped) {
    LOG4CPLUS_DEBUG(logger, "Server::Serve => break");
    return false;
  }
  return true;
}

// Stop is called without waiting. Its wait is ended by CloseDown, which runs later on this same
// serve thread, so waiting here would only sit out kStopWaitSeconds.
void Server::StopAfterFailure() {
  try {
    Stop(false, true);
  } catch (const std::exception& error) {
    // The server is marked stopped all the same; close down without the
    // sentinel.
    LOG4CPLUS_ERROR(logger, "Server::Stop => Exception: " << error.what());
  }
}

void Server::Serve(Callback callback) {
  LOG4CPLUS_DEBUG(logger, "Server::Serve => START");
  try {
    // ServePass returns false on an empty request or a stop. Any exception leaves the loop through
    // the handlers below, and each of them stops the server so the ready marker goes.
    while (!stopped && ServePass(callback)) {
    }
  } catch (const Interprocess::TimeOutException&) {
    LOG4CPLUS_DEBUG(logger, "Server::Serve Interprocess::TimeOutException");
    StopAfterFailure();
  } catch (const TimeOutException&) {
    LOG4CPLUS_DEBUG(logger, "Server::Serve TimeOutException");
    StopAfterFailure();
  } catch (const std::exception& error) {
    LOG4CPLUS_ERROR(logger, "Server::Serve => Exception: " << error.what());
    StopAfterFailure();
  } catch (...) {
    LOG4CPLUS_ERROR(logger, "Server::Serve EXCEPTION");
    StopAfterFailure();
  }
  // Reached on every way out of the loop, so the channel, marker and segment are always removed.
  CloseDown();

  try {
    // sleep_for is an interruption point: interrupting the serve thread lands in the
    // thread_interrupted handler, and the process is not ended here.
    boost::this_thread::sleep_for(gracePeriod);
    LOG4CPLUS_DEBUG(logger, "Server::Serve => TIMEOUT => std::exit(0)");
    // std::exit destroys no object of the main thread, which may still run.
    RunExitCleanup();
    std::exit(0);
  } catch (const boost::thread_interrupted&) {
    LOG4CPLUS_DEBUG(logger, "Server::Serve => INTERRUPTTED");
  } catch (const std::exception& error) {
    LOG4CPLUS_ERROR(logger, "Server::Serve => Exception: " << error.what());
  } catch (...) {
    LOG4CPLUS_ERROR(logger, "Server::Serve => EXCEPTION");
  }
  LOG4CPLUS_DEBUG(logger, "Server::Serve => STOP 2");
}

// Answers what is queued as dead, removes the channel, the marker and the
// segment, and tells a waiting Stop that the loop is done.
void Server::CloseDown() {
  LOG4CPLUS_DEBUG(logger, "Server::Serve => STOP 0");
  // However the loop ended (an empty request included), nothing is served
  // any more: the engine's main thread learns it from GetRequest and ends
  // at its idle check instead of waiting out the grace period.
  stopped = true;
  if (logger.isEnabledFor(log4cplus::DEBUG_LOG_LEVEL)) {
    LOG4CPLUS_DEBUG(logger, "Server::Serve => len(requestChannel) = " << requestChannel->Length());
  }
  // The marker goes first, so new clients stop finding the server before the channel and segment
  // disappear.
  boost::interprocess::named_mutex::remove(readyName.c_str());
  RequestChannel::Destroy(segment, name.c_str(),
                          boost::bind(&Server::SendDeadResponses, this, boost::placeholders::_1), 0);
  boost::interprocess::shared_memory_object::remove(name.c_str());
  LOG4CPLUS_DEBUG(logger, "Server::Serve => STOP 1");
  try {
    {
      // requestChannel is cleared under mutex, so Stop's predicate and RequestChannelHandle see
      // the change consistently. The notify then wakes a Stop waiting for it.
      boost::lock_guard<boost::mutex> lock(mutex);
      requestChannel.reset();
    }
    LOG4CPLUS_DEBUG(logger, "Server::Serve => NOTIFY");
    condition.notify_one();
  } catch (const std::exception& error) {
    LOG4CPLUS_DEBUG(logger, "Server::Serve => NOTIFY => Exception: " << error.what());
  } catch (...) {
    LOG4CPLUS_DEBUG(logger, "Server::Serve => NOTIFY => EXCEPTION");
  }
}

void Server::SetExitCleanup(std::function<void()> cleanup) {
  // Read before the move, since a moved-from std::function has an unspecified state.
  const bool set = static_cast<bool>(cleanup);
  if (!exitCleanup->Set(std::move(cleanup))) {
    LOG4CPLUS_ERROR(logger, "Server::SetExitCleanup => TIMEOUT: the running clean-up did not end");
  }
  // Only the first non-empty function registers a handler, and the exchange keeps that to one
  // registration across threads. The handler calls whatever function is set when it runs.
  if (set && !exitCleanupOnTerminate.exchange(true)) {
    try {
      const std::shared_ptr<ExitCleanup> shared = exitCleanup;
      FaultCleaner::Register([shared] { shared->Run(); });
    } catch (const std::exception& error) {
      LOG4CPLUS_ERROR(logger, "Server::SetExitCleanup => not run on the terminate path: " << error.what());
    }
  }
}

void Server::ExitCleanup::Run() {
  // The wait for the lock is bounded, so a clean-up stuck in another thread cannot hold up the
  // exit beyond kStopWaitSeconds. On time-out the clean-up is skipped.
  boost::unique_lock<boost::recursive_timed_mutex> lock(mutex, boost::chrono::seconds(kStopWaitSeconds));
  if (!lock.owns_lock()) {
    return;
  }
  // Moving the function out and clearing it before the call means a second Run finds nothing to
  // do. That includes a recursive Run from the terminate path.
  const std::function<void()> cleanup = std::move(function);
  function = nullptr;
  if (!cleanup) {
    return;
  }
  try {
    cleanup();
  } catch (...) {
    // The process is ending; the clean-up did what it could.
  }
}

bool Server::ExitCleanup::Set(std::function<void()> cleanup) {
  // The same bounded wait as Run, so the function cannot be replaced while it runs. The recursive
  // mutex lets a Set made from inside the running clean-up, on the same thread, go through.
  boost::unique_lock<boost::recursive_timed_mutex> lock(mutex, boost::chrono::seconds(kStopWaitSeconds));
  if (!lock.owns_lock()) {
    return false;
  }
  function = std::move(cleanup);
  return true;
}

bool Server::HasRequestInHand() {
  // Taken grows when the loop takes a record, and handedOn catches up at the end of the pass. A
  // difference means a pass is between its take and its end. A null handle means the loop has
  // closed down.
  const boost::shared_ptr<RequestChannel> channel = RequestChannelHandle();
  return channel && channel->Taken() != handedOn.load();
}

boost::shared_ptr<Server::RequestChannel> Server::RequestChannelHandle() {
  // The copy keeps the channel alive for the caller even if CloseDown resets the member meanwhile.
  boost::lock_guard<boost::mutex> lock(mutex);
  return requestChannel;
}

void Server::Stop(bool wait, bool verbose) {
  // Only the first caller passes. A call after CloseDown, or after a failed Initialize set
  // stopped, also returns here.
  if (stopped.exchange(true)) {
    if (verbose) {
      LOG4CPLUS_DEBUG(logger, "Server::Stop => STOPPED");
    }
    return;
  }
  if (verbose) {
    LOG4CPLUS_DEBUG(logger, "Server::Stop {");
  }
  boost::interprocess::named_mutex::remove(readyName.c_str());

  if (const boost::shared_ptr<RequestChannel> channel = RequestChannelHandle()) {
    // The sentinel's url and resultName are empty, so the loop reads it as empty. It still gets an
    // option map, named from the empty resultName, which the loop destroys when it takes the
    // sentinel.
    RequestChannel::Ptr sentinel =
        RequestChannel::CreateValuePtr(segment, segment, std::string(), std::string(), Request::OptionTable(), kind);
    try {
      channel->Put(sentinel, kRequestTakeTimeoutMs);
    } catch (...) {
      sentinel->Destroy(segment);  // its option map would block later sentinels
      throw;
    }
  }

  if (wait) {
    boost::unique_lock<boost::mutex> lock(mutex);
    if (verbose) {
      LOG4CPLUS_DEBUG(logger, "Server::Stop => LOCK");
    }
    // The predicate also covers a CloseDown that finished before this wait began, since its notify
    // would otherwise be missed.
    const bool closed = condition.wait_for(lock, boost::chrono::seconds(kStopWaitSeconds),
                                           [this] { return !requestChannel; });
    if (!closed && verbose) {
      LOG4CPLUS_ERROR(logger, "Server::Stop => TIMEOUT");
    }
  }
  if (verbose) {
    LOG4CPLUS_DEBUG(logger, "Server::Stop }");
    LOG4CPLUS_INFO(logger, "Server::Stopped");
  }
}

void Server::SendDeadResponse(const boost::shared_ptr<ServerRequest>& request) const {
  LOG4CPLUS_DEBUG(logger, "Server::SendDeadResponse");
  // DEAD fills both the last-modified and content fields; the default-constructed view is the
  // snapshot.
  SendResponse(request->resultName.c_str(), request->url.c_str(), "DEAD", "DEAD", boost::gil::bgr8c_view_t());
}

void Server::SendDeadResponses(RequestChannel::List& queue) {
  LOG4CPLUS_DEBUG(logger, "Server::SendDeadResponses");
  for (RequestChannel::Ptr& request : queue) {
    // A queued empty record, such as a sentinel, has no result name to answer to, so it is
    // skipped.
    if (request->IsEmpty()) {
      continue;
    }
    // Each record has its own try, so one failing answer does not leave the rest unanswered. That
    // includes a TimeOutException from SendDeadResponse.
    try {
      request->AttachOptions(segment);
      const boost::shared_ptr<ServerRequest> serverRequest(
          new ServerRequest(request->url, request->resultName, request->options));
      SendDeadResponse(serverRequest);
      request->Destroy(segment);
    } catch (const std::exception& error) {
      LOG4CPLUS_DEBUG(logger, "Server::SendDeadResponses => Exception: " << error.what());
    } catch (...) {
      LOG4CPLUS_DEBUG(logger, "Server::SendDeadResponses => EXCEPTION");
    }
  }
}

}  // namespace Browser
}  // namespace Kuvo
