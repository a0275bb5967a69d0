#include "MessageLoop.h"

#include <chrono>
#include <stdexcept>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace Kuvo {
namespace Platform {

namespace {

MessageLoop* current = nullptr;

}  // namespace

MessageLoop::MessageLoop() {
  if (current != nullptr) {
    throw std::logic_error("MessageLoop: the process already has a loop");
  }
  current = this;
}

MessageLoop::~MessageLoop() { current = nullptr; }

MessageLoop* MessageLoop::CurrentOrNull() { return current; }

MessageLoop::SynchronousCall::SynchronousCall(MessageLoop* loop) : loop_(loop) {
  if (loop_ != nullptr) ++loop_->synchronousCalls_;
}

MessageLoop::SynchronousCall::~SynchronousCall() {
  if (loop_ == nullptr || --loop_->synchronousCalls_ > 0) return;
  std::vector<std::function<void()>> tasks;
  tasks.swap(loop_->deferred_);
  for (std::function<void()>& task : tasks) loop_->DeferUntilCallsEnd(std::move(task));
}

// A posted task may still come up inside a call that began after it was
// posted (the call pumps the loop): it waits for that call's end too.
void MessageLoop::DeferUntilCallsEnd(std::function<void()> task) {
  if (synchronousCalls_ > 0) {
    deferred_.push_back(std::move(task));
    return;
  }
  Post([this, task = std::move(task)]() mutable {
    if (synchronousCalls_ > 0) return DeferUntilCallsEnd(std::move(task));
    task();
  });
}

MessageLoop& MessageLoop::Current() {
  if (current == nullptr) {
    throw std::logic_error("MessageLoop: no loop");
  }
  return *current;
}

int MessageLoop::Run() {
  // Idle windows have no pending handler; the loop waits for the next one.
  auto work = boost::asio::make_work_guard(context_);
  while (!quitPosted_) {
    context_.run_one();
  }
  return exitCode_;
}

void MessageLoop::PostQuitMessage(int code) {
  if (!quitPosted_) {
    quitPosted_ = true;
    exitCode_ = code;
  }
  // Wakes a run_one that waits for the next handler.
  boost::asio::post(context_, [] {});
}

void MessageLoop::Post(std::function<void()> task) { boost::asio::post(context_, std::move(task)); }

bool MessageLoop::RunUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto work = boost::asio::make_work_guard(context_);
  struct Nesting {
    int& depth;
    ~Nesting() { --depth; }
  } nesting{++depth_};
  while (!done()) {
    if (quitPosted_) {
      return false;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return false;
    }
    context_.run_one_for(left);
  }
  return true;
}

}  // namespace Platform
}  // namespace Kuvo
