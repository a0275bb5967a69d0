// Kuvo::Browser::Server: the process's endpoint towards its clients.
//
// It owns the request segment "Kuvo_Browser_<pid>_Request", the request
// channel of the same name inside it and the ready marker
// "Kuvo_Browser_<pid>_Ready", a named mutex of which only the name remains
// and which exists exactly while the server accepts requests.
//
// Threads: Create, the constructor and Initialize run on the thread that
// builds the mediator; Start/Serve on the one serve thread; Stop on the
// mediator's thread or on the serve thread; SendResponse and
// SendDeadResponse on any thread (they use no member but the logger);
// SetExitCleanup and RunExitCleanup on any thread.
// `stopped` is atomic; `requestChannel` is guarded by `mutex` wherever a
// thread other than the serve thread reads it.
#ifndef KUVO_KERNEL_SERVER_H
#define KUVO_KERNEL_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/chrono/duration.hpp>
#include <boost/function.hpp>
#include <boost/interprocess/creation_tags.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "Channel.h"
#include "Constants.h"
#include "Exceptions.h"
#include "ProgramKind.h"
#include "Request.h"
#include "ServerRequest.h"
#include "ServerResult.h"
#include "SharedMemory.h"

namespace Kuvo {
namespace Browser {

class Server {
 public:
  typedef Interprocess::Segment Segment;
  typedef Interprocess::Channel<Segment, Request> RequestChannel;
  typedef Interprocess::Channel<Segment, ServerResult> ResultChannel;
  typedef boost::function<void(boost::shared_ptr<ServerRequest>)> Callback;

  // The process's server for program `kind`, created by the first call
  // (later arguments are ignored). A stale segment of the same name is
  // removed first.
  static boost::shared_ptr<Server>& Create(int pid, ProgramKind kind);

  // Every named object of a host begins with this and its pid.
  static constexpr const char* kObjectPrefix = "Kuvo_Browser_";

  static std::string SegmentName(int pid);
  static std::string ReadyName(int pid);

  // Creates the request segment `name` (create-only, owner-only).
  Server(int pid, const char* name, ProgramKind kind);

  // Stops a server that is still serving and waits for its loop.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the request channel and the ready marker and registers the
  // marker's removal with the fault cleaner. On failure: the marker is
  // removed, queued requests are answered as dead, and the process ends
  // with exit code 1.
  void Initialize();

  // Removes the ready marker of `pid`; the fault cleaner's clean-up.
  static void Destroy(int pid);

  // The serve thread's entry: runs Serve; nothing escapes it.
  void Start(Callback callback);

  // Takes requests and hands each to `callback` until the server stops, an
  // empty request arrives, no request comes for 180 s, or anything fails;
  // then answers what is queued as dead, removes the channel and the
  // segment, notifies Stop, and ends the process after a 300 s grace period
  // (running the exit clean-up first) unless the thread is interrupted
  // first.
  void Serve(Callback callback);

  // The grace period of Serve (kServeGraceSeconds); tests shorten it. Set
  // it before Start.
  void SetGracePeriod(boost::chrono::milliseconds grace) { gracePeriod = grace; }

  // What the program must undo when the process ends on a path that
  // destroys none of its main thread's objects: the grace period's exit,
  // the failed Initialize's exit, the mediator's watchdog exit and the
  // terminate path. It runs on whichever thread ends the process, while the
  // main thread may still run; never on a normal stop (an interrupted serve
  // thread). It runs at most once. An empty function clears it; clearing
  // waits up to kStopWaitSeconds for a clean-up that is running, so that
  // what it refers to may be destroyed afterwards.
  void SetExitCleanup(std::function<void()> cleanup);

  // Runs the exit clean-up if one is set; never throws.
  void RunExitCleanup() { exitCleanup->Run(); }

  // Takes one request, waiting at most 180 s (per wait for MsHtml).
  void GetRequest(RequestChannel::Ptr& request);

  // Marks the server stopped, removes the ready marker and wakes the serve
  // loop with the stop sentinel; with `wait`, waits up to 15 s for the loop
  // to close down. `verbose` turns its log lines on. Only the first call
  // does anything.
  void Stop(bool wait, bool verbose);

  // Writes one answer into the client's result channel `resultName`.
  // Throws TimeOutException when the channel stays locked for 180 s; other
  // failures (no such segment or channel, no room) are logged at DEBUG and
  // the answer is dropped. A view too large to pack is answered without
  // snapshot, with a WARN line saying why.
  template <class View>
  void SendResponse(const char* resultName, const char* url, const char* lastModified, const char* content,
                    const View& view) const;
  // The same with the snapshot field from `file` (a printed answer), which
  // the record keeps when it names it.
  void SendResponse(const char* resultName, const char* url, const char* lastModified, const char* content,
                    AnswerFile& file) const {
    LOG4CPLUS_INFO(logger, "Server::SendResponse => " << url);
    PutResult(resultName, url, lastModified, content, file);
  }

  // The answer "DEAD" for a request that will not be served.
  void SendDeadResponse(const boost::shared_ptr<ServerRequest>& request) const;

  // Dead answers for the requests left in the request channel, in order.
  void SendDeadResponses(RequestChannel::List& queue);

  bool IsStopped() const { return stopped.load(); }

  // True while the serve loop holds a request it has taken from the channel
  // and not yet handed on: such a request is in neither the channel nor the
  // mediator's slot, and an idle check must not miss it. Read the channel's
  // length before this, the mediator's slot after it.
  bool HasRequestInHand();

  // A handle to the request channel, or null once the serve loop closed it.
  boost::shared_ptr<RequestChannel> RequestChannelHandle();

  int Pid() const { return pid; }
  ProgramKind Kind() const { return kind; }

  static boost::shared_ptr<Server> instance;

 private:
  // The exit clean-up and its lock. Shared with the fault cleaner's
  // handler, which may run after the server is gone.
  class ExitCleanup {
   public:
    // Takes the function out and runs it, holding the lock meanwhile.
    void Run();
    // Replaces the function once no Run is in progress (waits at most
    // kStopWaitSeconds); false on time-out.
    bool Set(std::function<void()> cleanup);

   private:
    // Recursive: the terminate path may come back in from inside Run.
    boost::recursive_timed_mutex mutex;
    std::function<void()> function;
  };

  // Writes one record made of the texts and `snapshot` (a view or a file)
  // into the result channel; failures as for SendResponse.
  template <class Snapshot>
  void PutResult(const char* resultName, const char* url, const char* lastModified, const char* content,
                 Snapshot&& snapshot) const;

  bool ServePass(const Callback& callback);
  void CloseDown();
  void StopAfterFailure();

  log4cplus::Logger logger;
  int pid;
  ProgramKind kind;
  Segment segment;
  std::string name;
  boost::shared_ptr<RequestChannel> requestChannel;
  std::string readyName;
  boost::mutex mutex;
  boost::condition_variable condition;
  std::atomic<bool> stopped;
  // The channel's Taken() count when the serve loop last finished a pass:
  // every record taken up to then has been handed on or answered.
  std::atomic<std::uint64_t> handedOn;
  boost::chrono::milliseconds gracePeriod;
  const std::shared_ptr<ExitCleanup> exitCleanup;
  std::atomic<bool> exitCleanupOnTerminate;  // registered with the fault cleaner
};

template <class View>
void Server::SendResponse(const char* resultName, const char* url, const char* lastModified, const char* content,
                          const View& view) const {
  LOG4CPLUS_INFO(logger, "Server::SendResponse => " << url);
  const std::string snapshotProblem = ServerResult::SnapshotProblem(view);
  if (!snapshotProblem.empty()) {
    LOG4CPLUS_WARN(logger, "Server::SendResponse => snapshot dropped: " << snapshotProblem);
  }
  PutResult(resultName, url, lastModified, content, snapshotProblem.empty() ? view : View());
}

template <class Snapshot>
void Server::PutResult(const char* resultName, const char* url, const char* lastModified, const char* content,
                       Snapshot&& snapshot) const {
  try {
    Segment resultSegment(boost::interprocess::open_only, resultName);
    boost::shared_ptr<ResultChannel> channel = ResultChannel::Get(resultSegment, resultName);
    ResultChannel::Ptr record = ResultChannel::CreateValuePtr(resultSegment, resultSegment, url, lastModified,
                                                              content, std::forward<Snapshot>(snapshot));
    try {
      channel->Put(record, kResponsePutTimeoutMs);
    } catch (...) {
      // The record never reaches its reader, so nobody would delete its files.
      record->DiscardSpillFiles();
      throw;
    }
  } catch (const Interprocess::TimeOutException&) {
    LOG4CPLUS_DEBUG(logger, "Server::SendResponse => TIMEOUT");
    throw TimeOutException();
  } catch (const std::exception& error) {
    LOG4CPLUS_DEBUG(logger, "Server::SendResponse => Exception: " << error.what());
  } catch (...) {
    LOG4CPLUS_DEBUG(logger, "Server::SendResponse => EXCEPTION");
  }
}

}  // namespace Browser
}  // namespace Kuvo

#endif
