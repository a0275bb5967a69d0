#include "PendingRequest.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>

#include <boost/interprocess/shared_memory_object.hpp>

#include "ClientError.h"

namespace Kuvo {
namespace Client {

namespace {

std::atomic<unsigned long> nextResultNumber(0);

// A fresh result name. The pid makes it ours, so whatever still carries it
// was left by a crashed process with the same pid and may go.
std::string FreshResultName() {
  const std::string name =
      PendingRequest::kObjectPrefix + std::to_string(::getpid()) + "_" + std::to_string(nextResultNumber++);
  boost::interprocess::shared_memory_object::remove(name.c_str());
  return name;
}

// Deletes the files named by answers that were never taken.
void DeleteSpillFiles(PendingRequest::ResultChannel::List& queue) {
  for (const PendingRequest::ResultChannel::Ptr& record : queue) {
    if (!record) {
      continue;
    }
    for (const Interprocess::String* field : {&record->content, &record->snapshot}) {
      const std::string text(field->data(), field->size());
      if (PageResult::IsSpillUrl(text)) {
        ::unlink(Browser::ServerResult::FilePath(text).c_str());
      }
    }
  }
}

}  // namespace

PendingRequest::PendingRequest(pid_t hostPid, std::function<bool()> alive)
    : hostPid_(hostPid),
      alive_(alive ? std::move(alive) : [] { return true; }),
      name_(FreshResultName()),
      segment_(name_, kResultSegmentSize),
      channel_(ResultChannel::Create(segment_.Get(), name_.c_str())),
      answered_(false) {}

PendingRequest::~PendingRequest() {
  try {
    ResultChannel::Destroy(segment_.Get(), name_.c_str(), &DeleteSpillFiles, kDestroyLockTimeoutMs);
  } catch (...) {
    // The names of the mutex and the condition are removed below in any case.
  }
  channel_.reset();
  boost::interprocess::named_mutex::remove(ResultChannel::MutexName(name_.c_str()).c_str());
  boost::interprocess::named_condition::remove(ResultChannel::ConditionName(name_.c_str()).c_str());
  // segment_ removes the segment.
}

void PendingRequest::DiscardLeftOverAnswers(const std::string& name) {
  // Only result segments, "Kuvo_Client_<pid>_<n>": the files behind the
  // channels' conditions share the prefix but are no managed segments.
  static const std::regex kResultName("Kuvo_Client_[0-9]+_[0-9]+");
  if (!std::regex_match(name, kResultName)) {
    return;
  }
  try {
    Interprocess::Segment segment(boost::interprocess::open_only, name.c_str());
    ResultChannel::Destroy(segment, name.c_str(), &DeleteSpillFiles, kDestroyLockTimeoutMs);
  } catch (...) {
    // Not a result segment, or one without a channel: nothing to release.
  }
}

bool PendingRequest::TakeWithin(ResultChannel::Ptr& record, int timeoutMs) {
  try {
    channel_->Take(record, std::max(timeoutMs, 1));
  } catch (const Interprocess::TimeOutException&) {
    return false;
  }
  return static_cast<bool>(record);
}

PageResult PendingRequest::Wait(int timeoutMs, const std::function<void()>& beforeReading) {
  if (answered_) {
    throw ClientError("the answer to " + name_ + " was already taken");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 1));
  ResultChannel::Ptr record = ResultChannel::NullPtr(segment_.Get());
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (TakeWithin(record, static_cast<int>(std::min<long long>(std::max<long long>(left, 1), kWaitSliceMs)))) {
      break;
    }
    if (!alive_()) {
      // The host may have answered just before it ended.
      if (TakeWithin(record, 1)) {
        break;
      }
      throw HostExitedError("host " + std::to_string(hostPid_) + " exited before it answered " + name_);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw ResultTimeOutError("no answer from host " + std::to_string(hostPid_) + " for " + name_ + " within " +
                               std::to_string(timeoutMs) + " ms");
    }
  }
  answered_ = true;
  if (beforeReading) {
    beforeReading();
  }
  return PageResult::FromRecord(*record);
}

}  // namespace Client
}  // namespace Kuvo
