/*
 * Runs a fixed set of slots, each a started HostProcess with the HostConnection built on it, all
 * guarded by one mutex. Submit and the optional keeper thread call ReplaceIfEnded, which starts an
 * ended host again with the mutex released while its slot is marked starting. Stop sets stopped_,
 * joins the keeper, asks the hosts to stop and kills those that outlast the timeout.
 */
#include "HostPool.h"

#include <signal.h>

#include <exception>

namespace Kuvo {
namespace Client {

namespace {
// Stop checks each host this often. With the destructor's 30000 ms, it looks up to 300 times per
// host before killing it.
constexpr int kStopPollMs = 100;
constexpr int kKillWaitMs = 5000;
}

HostPool::HostPool(Settings settings, std::size_t count) : settings_(std::move(settings)), slots_(count) {
  // Connections are reset before processes because each connection refers to its process. Slots
  // the loop has not reached yet hold null pointers, which reset ignores.
  try {
    for (Slot& slot : slots_) {
      Start(slot.process, slot.connection);
    }
  } catch (...) {
    for (Slot& slot : slots_) {
      slot.connection.reset();
      slot.process.reset();  // killed and reaped
    }
    throw;
  }
  if (settings_.keepStartedMs > 0) {
    keeper_ = std::thread([this] { KeepStarted(); });
  }
}

void HostPool::KeepStarted() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The mutex is held through each round. Only ReplaceIfEnded, while it starts a host, and the
  // wait release it, and the predicate makes Stop's notify end the wait at once.
  while (!stopped_) {
    for (std::size_t i = 0; i < slots_.size() && !stopped_; ++i) {
      ReplaceIfEnded(i, lock);
    }
    stopping_.wait_for(lock, std::chrono::milliseconds(settings_.keepStartedMs), [this] { return stopped_; });
  }
}

// Hosts are waited for in turn, so three hosts that ignore the stop request can block the
// destructor for about 3 × 30 s, plus the kill waits.
HostPool::~HostPool() { Stop(30000); }

void HostPool::Start(std::shared_ptr<HostProcess>& process, std::shared_ptr<HostConnection>& connection) const {
  process = std::make_shared<HostProcess>(settings_.hostPath, settings_.hostArgs, settings_.memoryLimitBytes,
                                          settings_.outputFd);
  connection = std::make_shared<HostConnection>(*process, settings_.engine, settings_.readyTimeoutMs);
}

void HostPool::ReplaceIfEnded(std::size_t index, std::unique_lock<std::mutex>& lock) {
  Slot& slot = slots_[index];
  // A slot that is left out, being started by another thread, or still within its retry delay is
  // not touched.
  if (!slot.usable || slot.starting || stopped_ || std::chrono::steady_clock::now() < slot.retryAt) {
    return;
  }
  if (slot.process && slot.process->Running() && HostConnection::IsReady(slot.process->Pid())) {
    return;
  }
  // Requests still waiting on the old host keep its process.
  slot.connection.reset();
  slot.process.reset();
  // This is marked before unlocking, so that Submit neither picks this slot nor starts it a second
  // time; it waits for it instead.
  slot.starting = true;
  lock.unlock();
  std::shared_ptr<HostProcess> process;
  std::shared_ptr<HostConnection> connection;
  std::string failure;
  try {
    Start(process, connection);
  } catch (const std::exception& error) {
    failure = error.what();
    connection.reset();
    process.reset();
  }
  if (!failure.empty() && settings_.onReplaceFailed) {
    settings_.onReplaceFailed(failure);
  }
  lock.lock();
  Slot& again = slots_[index];
  again.starting = false;
  // The new host starts with no requests counted. The old host's requests are not carried over to
  // it.
  again.inFlight = 0;
  if (stopped_) {
    again.usable = false;  // a host started after Stop is killed with `process`
  } else if (!failure.empty()) {
    // For example, a failed start with keepStartedMs at 60000 leaves the slot skipped for 2000 ms;
    // after that, the keeper or a Submit tries again.
    if (settings_.keepStartedMs > 0) {
      again.retryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMs);
    } else {
      again.usable = false;
    }
  } else {
    again.process = std::move(process);
    again.connection = std::move(connection);
    ++restarts_;
  }
  started_.notify_all();
}

HostPool::Submitted HostPool::Submit(const std::string& url, const RequestOptions& options) {
  std::unique_lock<std::mutex> lock(mutex_);
  Slot* best = nullptr;
  for (;;) {
    bool starting = false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      ReplaceIfEnded(i, lock);
    }
    best = nullptr;
    for (Slot& slot : slots_) {
      starting = starting || slot.starting;
      // The strict < keeps the earliest slot on a tie: in-flight counts {2, 1, 1} pick slot 1.
      if (slot.usable && !slot.starting && slot.connection && (best == nullptr || slot.inFlight < best->inFlight)) {
        best = &slot;
      }
    }
    // With no candidate and nothing starting, every slot is left out or stopped, so waiting would
    // never end.
    if (best != nullptr || !starting) {
      break;
    }
    started_.wait(lock);
  }
  if (best == nullptr) {
    throw NoHostError("no host could be started");
  }
  Submitted submitted;
  submitted.host = static_cast<std::size_t>(best - slots_.data());
  submitted.process = best->process;
  const std::shared_ptr<HostConnection> connection = best->connection;
  ++best->inFlight;
  lock.unlock();
  try {
    // The request is sent outside the mutex through a local copy of the connection. That copy
    // stays valid even if the slot is replaced meanwhile.
    submitted.request = connection->Submit(url, options);
  } catch (...) {
    Release(submitted.host);
    throw;
  }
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
    if (slot.usable && !slot.starting && slot.process && slot.process->Running() &&
        HostConnection::IsReady(slot.process->Pid())) {
      return true;
    }
  }
  return false;
}

std::size_t HostPool::Alive() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t alive = 0;
  for (Slot& slot : slots_) {
    if (slot.process && slot.process->Running()) ++alive;
  }
  return alive;
}

std::size_t HostPool::Restarts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return restarts_;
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
// do not end in time, or that `killNow` is for, are killed. A host being
// started meanwhile is not taken into the pool.
void HostPool::Stop(int timeoutMs, const std::function<bool()>& killNow) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_ = true;
  stopping_.notify_all();
  lock.unlock();
  // A host the keeper is starting is not taken into the pool.
  if (keeper_.joinable()) keeper_.join();
  RequestStop();
  lock.lock();
  for (Slot& slot : slots_) {
    // Waiters may share the process, so it is killed here rather than left
    // to its destructor.
    for (int waited = 0; slot.process && !slot.process->WaitForExit(0); waited += kStopPollMs) {
      // killNow is asked once per poll, so it can cut a host's wait short at any 100 ms step.
      if (waited >= timeoutMs || (killNow && killNow())) {
        slot.process->Kill(SIGKILL);
        slot.process->WaitForExit(kKillWaitMs);
        break;
      }
      slot.process->WaitForExit(kStopPollMs);
    }
    slot.connection.reset();
    slot.process.reset();
    slot.usable = false;
  }
  // A Submit waiting for a start is told there is no host.
  started_.notify_all();
}

}  // namespace Client
}  // namespace Kuvo
