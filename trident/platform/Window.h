// Kuvo::Platform::Window: a window of the stand-in platform. It is never
// shown; what the engine logic uses of it is its life (create, destroy),
// its size, an owner, and its timers, each delivered as a message to a
// virtual handler on the thread of the MessageLoop:
//   OnCreate      while Create runs, once the window exists;
//   OnSize        after Create (the initial size) and on every SetSize;
//   OnTimer(id)   every interval of a running timer, until it is killed;
//   OnDestroy     while DestroyWindow runs, before its timers are gone.
//
// Timers are repeating, one per id and window: SetTimer with an id that
// runs restarts it with the new interval. A timer message is never
// delivered after KillTimer, DestroyWindow or the window object's end, even
// when its expiry was already queued. A timer that fires while the handler
// of its id is still busy (a nested RunUntil) is skipped, as the platform
// merges pending timer messages; so is one restarted from inside that
// handler: a handler is never re-entered for its own id. A timer that falls
// due inside a synchronous call into the browser is delivered after it
// (MessageLoop::SynchronousCall).
//
// Not thread-safe: the MessageLoop's thread only.
#ifndef KUVO_PLATFORM_WINDOW_H
#define KUVO_PLATFORM_WINDOW_H

#include <map>
#include <memory>
#include <set>
#include <string>

namespace Kuvo {
namespace Platform {

class Window {
 public:
  Window() = default;
  virtual ~Window();

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Creates the window with `owner` (null for a top-level window), size and
  // title; runs OnCreate, then OnSize. False when it exists already.
  bool Create(Window* owner, int width, int height, const std::string& title);

  // Runs OnDestroy, then kills every timer. True when the window is gone
  // (also when it never existed).
  bool DestroyWindow();

  bool IsWindow() const { return created_; }
  Window* Owner() const { return owner_; }
  const std::string& Title() const { return title_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Resizes the window and runs OnSize.
  void SetSize(int width, int height);

  // Starts (or restarts) timer `id` with `intervalMs` (at least 1). False
  // when the window does not exist.
  bool SetTimer(unsigned id, unsigned intervalMs);

  // Stops timer `id`; false when it is not running.
  bool KillTimer(unsigned id);

  bool HasTimer(unsigned id) const { return timers_.count(id) != 0; }

 protected:
  virtual void OnCreate() {}
  virtual void OnDestroy() {}
  virtual void OnTimer(unsigned id) { (void)id; }
  virtual void OnSize(int width, int height) {
    (void)width;
    (void)height;
  }

 private:
  class Timer;

  void Arm(const std::shared_ptr<Timer>& timer);
  bool IsRunning(const std::shared_ptr<Timer>& timer) const;
  void Fire(const std::shared_ptr<Timer>& timer);
  void Deliver(const std::shared_ptr<Timer>& timer);

  bool created_ = false;
  Window* owner_ = nullptr;
  std::string title_;
  int width_ = 0;
  int height_ = 0;
  std::map<unsigned, std::shared_ptr<Timer>> timers_;
  // Ids whose OnTimer is on the stack.
  std::set<unsigned> inHandler_;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
