// Benchmark support: the answers of the requests a benchmark has in flight
// on one host, each waited for on a thread of its own. A page's slot is
// refilled as soon as its answer is there, whatever the pages sent before
// it are doing, as a puppeteer tab takes the next page once its own is
// done.
//
// One object is used from one thread. A waiter thread touches only its own
// request and, under the mutex, the list of answers; a request goes only
// once its waiter has been joined.
#ifndef KUVO_BENCH_ANSWERQUEUE_H
#define KUVO_BENCH_ANSWERQUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "PageResult.h"
#include "PendingRequest.h"

namespace Kuvo {
namespace Bench {

class AnswerQueue {
 public:
  typedef std::chrono::steady_clock Clock;

  // One page's answer, as its waiter took it.
  struct Answer {
    std::size_t index = 0;
    Clock::time_point begin;
    Clock::time_point end;
    Client::PageResult result;
    std::exception_ptr failure;  // the wait's own error, if any
  };

  // How long one page may take; a waiter reports within this and a moment.
  static constexpr int kAnswerTimeoutMs = 330000;
  static constexpr int kReportGraceMs = 10000;

  AnswerQueue() = default;
  // Joins the waiters still running: each ends within its page's time-out.
  ~AnswerQueue();

  AnswerQueue(const AnswerQueue&) = delete;
  AnswerQueue& operator=(const AnswerQueue&) = delete;

  // Waits for `request`, the page at `index`, on a thread of its own.
  void Add(std::unique_ptr<Client::PendingRequest> request, std::size_t index);

  std::size_t InFlight() const { return waiters_.size(); }

  // The next answer to arrive; its request is gone once it is taken. A
  // failed wait is rethrown once every other request has ended too.
  Answer Take();

 private:
  void JoinAll();

  std::map<std::size_t, std::unique_ptr<Client::PendingRequest>> requests_;
  std::map<std::size_t, std::thread> waiters_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Answer> answers_;
};

}  // namespace Bench
}  // namespace Kuvo

#endif
