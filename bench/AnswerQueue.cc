/*
 * Each added request gets a waiter thread that waits on it, stamps begin and end times and queues
 * its result or exception under the mutex. Take hands these out in arrival order, joins the waiter
 * and drops its request.
 */
#include "AnswerQueue.h"

#include <stdexcept>
#include <utility>

namespace Kuvo {
namespace Bench {

AnswerQueue::~AnswerQueue() { JoinAll(); }

void AnswerQueue::Add(std::unique_ptr<Client::PendingRequest> request, std::size_t index) {
  // Taken before the move; requests_ keeps the object alive until Take has joined this thread.
  Client::PendingRequest* waited = request.get();
  requests_[index] = std::move(request);
  const Clock::time_point begin = Clock::now();
  waiters_[index] = std::thread([this, waited, index, begin] {
    Answer answer;
    answer.index = index;
    answer.begin = begin;
    try {
      answer.result = waited->Wait(kAnswerTimeoutMs);
    } catch (...) {
      answer.failure = std::current_exception();
    }
    answer.end = Clock::now();
    const std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(std::move(answer));
    arrived_.notify_one();
  });
}

AnswerQueue::Answer AnswerQueue::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Bounded by one page's time-out plus the grace, so a waiter that never reports raises an error
  // instead of hanging.
  if (!arrived_.wait_for(lock, std::chrono::milliseconds(kAnswerTimeoutMs + kReportGraceMs),
                         [this] { return !answers_.empty(); })) {
    throw std::runtime_error("no waiter reported within its page's time-out");
  }
  Answer answer = std::move(answers_.front());
  answers_.pop_front();
  lock.unlock();
  // Joined before its request is erased, so the request outlives its thread.
  waiters_[answer.index].join();
  waiters_.erase(answer.index);
  requests_.erase(answer.index);
  if (answer.failure) {
    // Other waiters are joined before the rethrow.
    JoinAll();
    std::rethrow_exception(answer.failure);
  }
  return answer;
}

void AnswerQueue::JoinAll() {
  for (auto& waiter : waiters_) waiter.second.join();
  waiters_.clear();
}

}  // namespace Bench
}  // namespace Kuvo
