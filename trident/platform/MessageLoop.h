// Kuvo::Platform::MessageLoop: the main thread's message loop, on a
// Boost.Asio io_context. Windows, their timers, the browser controls and
// their events all run as handlers of this one loop, on the thread that
// calls Run; nothing of theirs runs on another thread.
//
// PostQuitMessage(code) ends Run with that code once the handler that asked
// for it returns. RunUntil pumps the loop from inside a handler until a
// condition holds, for the platform's synchronous calls (as a modal loop
// does); it always ends by its time-out.
//
// A synchronous call into the browser (SynchronousCall) pumps the loop for
// its own replies only: the windows' timers that fall due meanwhile are
// delivered once the last such call has returned, so that no other
// window's handler runs (and waits) inside it.
//
// One loop per process: the constructor registers it as Current(), the
// destructor unregisters it. Not thread-safe, but Post may be called from
// any thread.
#ifndef KUVO_PLATFORM_MESSAGELOOP_H
#define KUVO_PLATFORM_MESSAGELOOP_H

#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace Kuvo {
namespace Platform {

class MessageLoop {
 public:
  // Marks a synchronous call for its life (see above); calls nest.
  class SynchronousCall {
   public:
    explicit SynchronousCall(MessageLoop* loop);
    ~SynchronousCall();
    SynchronousCall(const SynchronousCall&) = delete;
    SynchronousCall& operator=(const SynchronousCall&) = delete;

   private:
    MessageLoop* loop_;
  };

  // Throws std::logic_error when the process already has a loop.
  MessageLoop();
  ~MessageLoop();

  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The process's loop; throws std::logic_error when there is none.
  static MessageLoop& Current();
  // The same, or null when there is none.
  static MessageLoop* CurrentOrNull();

  boost::asio::io_context& Context() { return context_; }

  // Runs handlers until PostQuitMessage; returns its code. A loop whose
  // quit was posted before Run returns at once.
  int Run();

  // Asks Run (and any RunUntil) to return; the first code posted counts.
  void PostQuitMessage(int code);
  bool QuitPosted() const { return quitPosted_; }

  // Runs `task` on the loop's thread, after the handlers already queued.
  void Post(std::function<void()> task);

  // Runs handlers until `done()` holds (true), the quit is posted or
  // `timeoutMs` passes (false).
  bool RunUntil(const std::function<bool()>& done, int timeoutMs);

  // How many RunUntil calls are pumping the loop now: 0 in a handler run
  // by Run itself, when no synchronous call is on the stack below it.
  int NestingDepth() const { return depth_; }

  // Whether a SynchronousCall is under way.
  bool InSynchronousCall() const { return synchronousCalls_ > 0; }
  // Runs `task` from the loop outside every SynchronousCall: once none is
  // under way any more, and again later if one has begun by its turn.
  void DeferUntilCallsEnd(std::function<void()> task);

 private:
  boost::asio::io_context context_;
  bool quitPosted_ = false;
  int exitCode_ = 0;
  int depth_ = 0;
  int synchronousCalls_ = 0;
  std::vector<std::function<void()>> deferred_;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
