// Kuvo::Browser::ServerMediator: where the serve thread, the engine's main
// thread and the response threads meet.
//
// The serve thread hands requests over through a one-place slot
// (ProcessRequest); the main thread polls the slot (GetRequest) and records
// every request it takes in the request map under its result name until
// its answer has been written by a detached response thread (SendResponse).
//
// Locks, always in this order: `mutex` before `serverRequestMapMutex`;
// `requestMutex` is never held together with `mutex`. The slot itself is
// read and written atomically, so the main thread's idle poll takes no lock.
// Every response thread holds a share of the mediator, so the mediator
// outlives them.
//
// Watchdog: each GetRequest is the main thread's heartbeat. Once started,
// the watchdog thread ends a process whose main thread has not polled for
// its time-out (a page script that never yields): it stops the server as a
// normal shutdown would, answers every request the mediator holds as dead,
// runs the server's exit clean-up (Server::SetExitCleanup) and exits with
// kWatchdogExitCode. The main thread's own bounded waits in the kernel (the
// idle check and the shutdown, up to 180 s each) do not count as blocked:
// they end by their own time-outs. The watchdog also stops the server, as a
// client's stop request would, once the process that started the host has
// ended, so that no host outlives its client.
#ifndef KUVO_KERNEL_SERVERMEDIATOR_H
#define KUVO_KERNEL_SERVERMEDIATOR_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/unordered_map.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "Exceptions.h"
#include "Server.h"
#include "ServerRequest.h"

namespace Kuvo {
namespace Browser {

class ServerMediator : public boost::enable_shared_from_this<ServerMediator> {
 public:
  // The process's mediator, created by the first call with the process's
  // own id and the program's kind; later calls return it unchanged.
  static boost::shared_ptr<ServerMediator>& Create(int pid, ProgramKind kind);

  // Builds the mediator over the process's server (Server::Create).
  ServerMediator(int pid, ProgramKind kind);

  // Builds the mediator over a given server slot; for tests that run
  // several servers in one process.
  explicit ServerMediator(boost::shared_ptr<Server>& server);

  // Stops a still-started mediator without logging.
  ~ServerMediator();

  ServerMediator(const ServerMediator&) = delete;
  ServerMediator& operator=(const ServerMediator&) = delete;

  // Initialises the server on the calling thread and starts the serve
  // thread. An initialisation failure ends the process (exit code 1).
  void StartServer();

  // Starts the watchdog (see above); the engines call it after StartServer.
  void StartWatchdog(int timeoutMs = kWatchdogTimeoutMs);

  // Sets the server's exit clean-up (Server::SetExitCleanup): it runs
  // before the grace period's exit, the watchdog's exit and on the terminate
  // path, never on a normal stop. An empty function clears it. Any thread.
  void SetExitCleanup(std::function<void()> cleanup);

  // Stops the server and interrupts the serve thread. With `force`, a
  // request waiting in the slot is taken out (and answered as dead if the
  // map knows its name); without, it stays there unanswered. Never throws.
  void StopServer(bool force, bool verbose);

  // Main thread, when the engine can serve nothing more (its browser went
  // away): stops the server (the serve loop answers what is still queued
  // as dead), answers the request in the slot and every request in the map
  // as dead, and ends the serve and watchdog threads. Never throws.
  void AbandonRequests();

  // Serve thread: waits (up to 180 s per wait) for the slot to be free and
  // fills it. Throws TimeOutException and boost::thread_interrupted.
  void ProcessRequest(boost::shared_ptr<ServerRequest> request);

  // Main thread: the next request, or empty. With `waitMs` 0 an empty slot
  // is seen without taking a lock. Throws ServerStoppedException once the
  // server has stopped.
  boost::shared_ptr<ServerRequest> GetRequest(int waitMs);

  // Main thread: whether anything is in the slot, in the request channel or
  // in the request map. Never throws.
  bool HasUnfinishedRequest();

  // Main thread, at an engine's idle check: whether the engine may end
  // itself. Nothing may be unfinished or still being served (also after a
  // stop), and, while the server still takes requests, no request may have
  // been answered for `keepMs`: a client that sends its next request right
  // after an answer must not meet a host that is just closing down. Never
  // throws.
  bool IdleFor(int keepMs);

  // Main thread: writes the answer on a detached response thread. The four
  // texts are the result name, the final URL, the last-modified time (or
  // the error status) and the document. `Text` is a StringHolder, `Image`
  // a ViewHolder of the engine.
  template <class Text, class Image>
  void SendResponse(const Text& resultName, const Text& url, const Text& lastModified, const Text& document,
                    const Image& image);

  // Response thread: writes the answer if the request is still in the map.
  template <class Text, class Image>
  void DoSendResponse(const Text& resultName, const Text& url, const Text& lastModified, const Text& document,
                      const Image& image);

  bool PutToServerRequestMap(const boost::shared_ptr<ServerRequest>& request);
  boost::shared_ptr<ServerRequest> GetFromServerRequestMap(const std::string& resultName);
  std::size_t GetServerRequestMapSize();
  bool RemoveFromServerRequestMap(const std::string& resultName);


  static boost::shared_ptr<ServerMediator> instance;

 private:
  typedef boost::unordered_map<std::string, boost::shared_ptr<ServerRequest>> RequestMap;

  // Marks a bounded wait of the main thread inside the mediator for the
  // watchdog; its end counts as a poll.
  class BoundedWait {
   public:
    explicit BoundedWait(ServerMediator& mediator) : mediator_(mediator) { ++mediator_.boundedWaits; }
    ~BoundedWait() {
      mediator_.lastPollMs = NowMs();
      --mediator_.boundedWaits;
    }
    BoundedWait(const BoundedWait&) = delete;
    BoundedWait& operator=(const BoundedWait&) = delete;

   private:
    ServerMediator& mediator_;
  };

  boost::shared_ptr<ServerRequest> Slot() const;
  void Watch(int timeoutMs);
  bool ParentGone() const;
  void StopForGoneParent();
  void AnswerHeldRequestsAsDead();
  static std::int64_t NowMs();

  log4cplus::Logger logger;
  boost::thread serverThread;
  boost::thread watchdogThread;
  std::atomic<std::int64_t> lastPollMs;
  std::atomic<std::int64_t> lastActivityMs;
  std::atomic<int> boundedWaits;
  boost::shared_ptr<Server>& server;
  std::atomic<bool> started;
  const pid_t parentPid;  // at construction
  boost::shared_ptr<ServerRequest> pendingRequest;  // accessed only atomically
  RequestMap serverRequestMap;
  boost::timed_mutex mutex;
  boost::condition_variable_any requestTaken;
  boost::timed_mutex requestMutex;
  boost::condition_variable_any requestPut;
  boost::timed_mutex serverRequestMapMutex;
};

template <class Text, class Image>
void ServerMediator::SendResponse(const Text& resultName, const Text& url, const Text& lastModified,
                                  const Text& document, const Image& image) {
  LOG4CPLUS_DEBUG(logger, "ServerMediator::SendResponse => " << url.Data());
  const boost::shared_ptr<ServerMediator> self = shared_from_this();
  boost::thread([self, resultName, url, lastModified, document, image] {
    self->DoSendResponse(resultName, url, lastModified, document, image);
  }).detach();
}

template <class Text, class Image>
void ServerMediator::DoSendResponse(const Text& resultName, const Text& url, const Text& lastModified,
                                    const Text& document, const Image& image) {
  const auto view = image.GetView();
  LOG4CPLUS_DEBUG(logger, "ServerMediator::DoSendResponse => " << url.Data());
  if (!GetFromServerRequestMap(resultName.Data())) {
    LOG4CPLUS_DEBUG(logger, "ServerMediator::SendResponse => ERROR: Response sent?");
    return;
  }
  try {
    if (image.printed) {
      server->SendResponse(resultName.Data(), url.Data(), lastModified.Data(), document.Data(), *image.printed);
    } else {
      server->SendResponse(resultName.Data(), url.Data(), lastModified.Data(), document.Data(), view);
    }
  } catch (const std::exception& error) {
    // A client that keeps its result channel locked loses its answer; the
    // process and the other answers go on.
    LOG4CPLUS_ERROR(logger, "ServerMediator::DoSendResponse => Exception: " << error.what());
  }
  RemoveFromServerRequestMap(resultName.Data());
}

}  // namespace Browser
}  // namespace Kuvo

#endif
