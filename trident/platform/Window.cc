#include "Window.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "MessageLoop.h"

namespace Kuvo {
namespace Platform {

// One running timer. Its expiry handler holds only a weak pointer, so a
// timer that was killed (or whose window went) fires nothing.
class Window::Timer {
 public:
  Timer(unsigned id, unsigned intervalMs)
      : id(id), interval(intervalMs), clock(MessageLoop::Current().Context()) {}

  const unsigned id;
  const std::chrono::milliseconds interval;
  boost::asio::steady_timer clock;
};

Window::~Window() {
  // The owner of a window that still exists destroys it without its
  // OnDestroy: a derived object is already gone.
  for (auto& entry : timers_) {
    entry.second->clock.cancel();
  }
}

bool Window::Create(Window* owner, int width, int height, const std::string& title) {
  if (created_) {
    return false;
  }
  created_ = true;
  owner_ = owner;
  title_ = title;
  width_ = width;
  height_ = height;
  OnCreate();
  if (created_) {
    OnSize(width_, height_);
  }
  return true;
}

bool Window::DestroyWindow() {
  if (!created_) {
    return true;
  }
  OnDestroy();
  created_ = false;
  for (auto& entry : timers_) {
    entry.second->clock.cancel();
  }
  timers_.clear();
  return true;
}

void Window::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  OnSize(width, height);
}

bool Window::SetTimer(unsigned id, unsigned intervalMs) {
  if (!created_) {
    return false;
  }
  KillTimer(id);
  const auto timer = std::make_shared<Timer>(id, std::max(1u, intervalMs));
  timers_[id] = timer;
  Arm(timer);
  return true;
}

bool Window::KillTimer(unsigned id) {
  const auto found = timers_.find(id);
  if (found == timers_.end()) {
    return false;
  }
  found->second->clock.cancel();
  timers_.erase(found);
  return true;
}

void Window::Arm(const std::shared_ptr<Timer>& timer) {
  timer->clock.expires_after(timer->interval);
  const std::weak_ptr<Timer> weak = timer;
  timer->clock.async_wait([this, weak](const boost::system::error_code& error) {
    const std::shared_ptr<Timer> alive = weak.lock();
    // A killed timer's window may be gone: only a live Timer is asked.
    if (!error && alive && IsRunning(alive)) Fire(alive);
  });
}

// A killed timer is out of timers_; a restarted id has a new Timer.
bool Window::IsRunning(const std::shared_ptr<Timer>& timer) const {
  if (!created_) return false;
  const auto found = timers_.find(timer->id);
  return found != timers_.end() && found->second == timer;
}

// A timer due inside a synchronous call waits for its end (not re-armed
// meanwhile, so that due expiries merge into one message).
void Window::Fire(const std::shared_ptr<Timer>& timer) {
  MessageLoop* loop = MessageLoop::CurrentOrNull();
  if (loop != nullptr && loop->InSynchronousCall()) {
    const std::weak_ptr<Timer> weak = timer;
    loop->DeferUntilCallsEnd([this, weak] {
      const std::shared_ptr<Timer> alive = weak.lock();
      if (alive && IsRunning(alive)) Deliver(alive);  // the deferral runs it outside every call
    });
    return;
  }
  Deliver(timer);
}

void Window::Deliver(const std::shared_ptr<Timer>& timer) {
  Arm(timer);  // repeating; the next expiry counts from now
  const unsigned id = timer->id;
  if (!inHandler_.insert(id).second) {
    return;
  }
  // The handler may destroy the window's timers, never the window object.
  struct Leave {
    std::set<unsigned>& ids;
    unsigned id;
    ~Leave() { ids.erase(id); }
  } leave{inHandler_, id};
  OnTimer(id);
}

}  // namespace Platform
}  // namespace Kuvo
