#include "HostPool.h"

#include <signal.h>

#include <exception>

namespace Kuvo {
namespace Client {

namespace {
constexpr int kStopPollMs = 100;
}

HostPool::HostPool(Settings settings, std::size_t count) : settings_(std::move(settings)), slots_(count) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    for (Slot& slot : slots_) {
      StartLocked(slot);
    }
  } catch (...) {
    for (Slot& slot : slots_) {
      slot.connection.reset();
      slot.process.reset();  // killed and reaped
    }
    throw;
  }
}

HostPool::~HostPool() { Stop(30000); }

void HostPool::StartLocked(Slot& slot) {
  slot.connection.reset();
  slot.process = std::make_shared<HostProcess>(settings_.hostPath, settings_.hostArgs, settings_.memoryLimitBytes);
  slot.connection.reset(new HostConnection(*slot.process, settings_.engine, settings_.readyTimeoutMs));
  slot.inFlight = 0;
  slot.usable = true;
}

// Answers whether the slot's host can take requests, starting it again
// when it has ended.
bool HostPool::ReplaceIfEndedLocked(Slot& slot) {
  if (!slot.usable || !slot.process) {
    return false;
  }
  if (slot.process->Running() && HostConnection::IsReady(slot.process->Pid())) {
    return true;
  }
  slot.connection.reset();
  slot.process.reset();  // waiters still holding it keep it
  try {
    StartLocked(slot);
    return true;
  } catch (const std::exception& error) {
    if (settings_.onReplaceFailed) settings_.onReplaceFailed(error.what());
    slot.connection.reset();
    slot.process.reset();
    slot.usable = false;
    return false;
  }
}

HostPool::Submitted HostPool::Submit(const std::string& url, const RequestOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* best = nullptr;
  for (Slot& slot : slots_) {
    if (ReplaceIfEndedLocked(slot) && (best == nullptr || slot.inFlight < best->inFlight)) {
      best = &slot;
    }
  }
  if (best == nullptr) {
    throw NoHostError("no host could be started");
  }
  Submitted submitted;
  submitted.host = static_cast<std::size_t>(best - slots_.data());
  submitted.request = best->connection->Submit(url, options);
  submitted.process = best->process;
  ++best->inFlight;
  return submitted;
}

void HostPool::Release(std::size_t host) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (host < slots_.size() && slots_[host].inFlight > 0) {
    --slots_[host].inFlight;
  }
}

bool HostPool::AnyReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot& slot : slots_) {
    if (slot.usable && slot.process && slot.process->Running() && HostConnection::IsReady(slot.process->Pid())) {
      return true;
    }
  }
  return false;
}

void HostPool::RequestStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot& slot : slots_) {
    if (slot.connection && slot.process && slot.process->Running()) {
      try {
        slot.connection->RequestStop();
      } catch (const std::exception&) {
      }
    }
  }
}

void HostPool::Kill(int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot& slot : slots_) {
    if (slot.process) slot.process->Kill(signal);
  }
}

// An empty request ends a host's serving; then it ends itself. Hosts that
// do not end in time, or that `killNow` is for, are killed.
void HostPool::Stop(int timeoutMs, const std::function<bool()>& killNow) {
  RequestStop();
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot& slot : slots_) {
    if (slot.process) {
      for (int waited = 0; waited < timeoutMs && !slot.process->WaitForExit(kStopPollMs); waited += kStopPollMs) {
        if (killNow && killNow()) slot.process->Kill(SIGKILL);
      }
    }
    slot.connection.reset();
    slot.process.reset();
    slot.usable = false;
  }
}

}  // namespace Client
}  // namespace Kuvo
