// Kuvo::Server::GraceTimer: the time the server gives its requests in
// flight after a stop signal.
//
// Start runs `onExpiry` on a thread of its own once `seconds` have passed,
// or at once on Cut (a second signal). The destructor ends the wait without
// calling it (the server finished in time) and joins the thread.
#ifndef KUVO_SERVER_GRACETIMER_H
#define KUVO_SERVER_GRACETIMER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Kuvo {
namespace Server {

class GraceTimer {
 public:
  GraceTimer() = default;
  ~GraceTimer();

  GraceTimer(const GraceTimer&) = delete;
  GraceTimer& operator=(const GraceTimer&) = delete;

  // Call once.
  void Start(int seconds, std::function<void()> onExpiry);
  void Cut();

 private:
  void Set(bool& flag);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool cut_ = false;
  std::thread thread_;
};

}  // namespace Server
}  // namespace Kuvo

#endif
