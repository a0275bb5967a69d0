// Kuvo::Server::RenderQueue: admits renders to a fixed number of slots
// (hosts × renders per host) and keeps a bounded line of the requests that
// wait for one, first come first served.
//
// A request that finds the line full is turned away at once, so that a
// burst costs a 503 rather than a thread and a result segment per request
// without bound. A waiter whose time runs out leaves the line.
//
// Thread safety: every member may be called from several threads at once.
#ifndef KUVO_SERVER_RENDERQUEUE_H
#define KUVO_SERVER_RENDERQUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace Kuvo {
namespace Server {

class RenderQueue {
 public:
  enum class Entry { Admitted, Full, TimedOut };

  RenderQueue(std::size_t slots, std::size_t maxWaiting);

  RenderQueue(const RenderQueue&) = delete;
  RenderQueue& operator=(const RenderQueue&) = delete;

  // Takes a slot, waiting in line up to `timeout` for one. Every Admitted
  // must be followed by one Leave.
  Entry Enter(std::chrono::milliseconds timeout);
  // Gives the slot to the first in line, or back.
  void Leave();

  std::size_t InFlight() const;
  std::size_t Waiting() const;

 private:
  struct Waiter {
    bool admitted = false;
  };

  const std::size_t slots_;
  const std::size_t maxWaiting_;
  mutable std::mutex mutex_;
  std::condition_variable admitted_;
  std::deque<Waiter*> line_;  // each lives on its waiting thread's stack
  std::size_t inFlight_ = 0;
};

}  // namespace Server
}  // namespace Kuvo

#endif
