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
// One loop per process: the constructor registers it as Current(), the
// destructor unregisters it. Not thread-safe, but Post may be called from
// any thread.
#ifndef KUVO_PLATFORM_MESSAGELOOP_H
#define KUVO_PLATFORM_MESSAGELOOP_H

#include <functional>

#include <boost/asio/io_context.hpp>

namespace Kuvo {
namespace Platform {

class MessageLoop {
 public:
  // Throws std::logic_error when the process already has a loop.
  MessageLoop();
  ~MessageLoop();

  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The process's loop; throws std::logic_error when there is none.
  static MessageLoop& Current();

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

 private:
  boost::asio::io_context context_;
  bool quitPosted_ = false;
  int exitCode_ = 0;
  int depth_ = 0;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
