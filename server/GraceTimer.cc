/*
 * A single worker thread waits on the condition variable for either flag or the time-out.
 */
#include "GraceTimer.h"

#include <chrono>

namespace Kuvo {
namespace Server {

void GraceTimer::Start(int seconds, std::function<void()> onExpiry) {
  thread_ = std::thread([this, seconds, onExpiry = std::move(onExpiry)] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is false only when the time runs out.
    const bool ended = changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_ || cut_; });
    // A cut still calls onExpiry, but the destructor's flag alone does not.
    if (!ended || cut_) {
      // Unlocking lets Cut and the destructor take the mutex while onExpiry runs.
      lock.unlock();
      onExpiry();
    }
  });
}

void GraceTimer::Cut() { Set(cut_); }

GraceTimer::~GraceTimer() {
  Set(done_);
  if (thread_.joinable()) thread_.join();
}

void GraceTimer::Set(bool& flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  flag = true;
  changed_.notify_all();
}

}  // namespace Server
}  // namespace Kuvo
