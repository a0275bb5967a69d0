#include "RenderQueue.h"

#include <algorithm>

namespace Kuvo {
namespace Server {

RenderQueue::RenderQueue(std::size_t slots, std::size_t maxWaiting) : slots_(slots), maxWaiting_(maxWaiting) {}

RenderQueue::Entry RenderQueue::Enter(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (inFlight_ < slots_ && line_.empty()) {
    ++inFlight_;
    return Entry::Admitted;
  }
  if (line_.size() >= maxWaiting_) {
    return Entry::Full;
  }
  Waiter waiter;
  line_.push_back(&waiter);
  if (admitted_.wait_for(lock, timeout, [&waiter] { return waiter.admitted; })) {
    return Entry::Admitted;  // Leave counted the slot as taken
  }
  line_.erase(std::find(line_.begin(), line_.end(), &waiter));
  return Entry::TimedOut;
}

void RenderQueue::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (line_.empty()) {
    --inFlight_;
    return;
  }
  // The slot passes straight to the first waiter, so a newcomer cannot
  // take it ahead of the line.
  line_.front()->admitted = true;
  line_.pop_front();
  admitted_.notify_all();
}

std::size_t RenderQueue::InFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inFlight_;
}

std::size_t RenderQueue::Waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_.size();
}

}  // namespace Server
}  // namespace Kuvo
