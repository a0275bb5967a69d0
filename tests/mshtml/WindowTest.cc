#include "Window.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "MessageLoop.h"

namespace Kuvo {
namespace Platform {
namespace {

// Records its messages; a test hook runs on each timer message.
class Recorder : public Window {
 public:
  std::vector<std::string> messages;
  std::map<unsigned, int> fired;
  std::function<void(unsigned)> onTimer;

 protected:
  void OnCreate() override { messages.push_back("create"); }
  void OnDestroy() override {
    messages.push_back("destroy");
    SetTimer(9, 1);  // too late: the window goes
  }
  void OnSize(int width, int height) override {
    messages.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
  }
  void OnTimer(unsigned id) override {
    ++fired[id];
    if (onTimer) onTimer(id);
  }
};

TEST(WindowTest, LifeMessagesInOrder) {
  MessageLoop loop;
  Recorder window;
  Recorder owned;
  EXPECT_FALSE(window.SetTimer(1, 10)) << "no window yet";
  ASSERT_TRUE(window.Create(nullptr, 1024, 768, "render_host_mshtml"));
  EXPECT_FALSE(window.Create(nullptr, 1, 1, "again"));
  ASSERT_TRUE(owned.Create(&window, 800, 600, "child"));
  EXPECT_EQ(owned.Owner(), &window);
  window.SetSize(1024, 3000);
  EXPECT_TRUE(window.DestroyWindow());
  EXPECT_FALSE(window.IsWindow());
  EXPECT_TRUE(window.DestroyWindow()) << "gone already";
  EXPECT_EQ(window.messages, (std::vector<std::string>{"create", "size 1024x768", "size 1024x3000", "destroy"}));
  EXPECT_FALSE(window.HasTimer(9));
}

// Timers repeat by id and interval until killed; a restart replaces the
// interval; a killed timer fires no more, even from inside its own handler.
TEST(WindowTest, TimersByIdAndInterval) {
  MessageLoop loop;
  Recorder window;
  window.Create(nullptr, 100, 100, "timers");
  window.SetTimer(0x2001, 10);
  window.SetTimer(0x2002, 1000);
  window.SetTimer(0x2002, 40);  // restarted with a shorter interval
  window.SetTimer(0x2003, 5);
  window.onTimer = [&](unsigned id) {
    if (id == 0x2003) window.KillTimer(0x2003);  // fires once
    if (id == 0x2002 && window.fired[0x2002] == 3) {
      window.KillTimer(0x2001);
      window.KillTimer(0x2002);
      loop.PostQuitMessage(5);
    }
  };
  EXPECT_EQ(loop.Run(), 5);
  EXPECT_EQ(window.fired[0x2003], 1);
  EXPECT_EQ(window.fired[0x2002], 3);
  EXPECT_GT(window.fired[0x2001], window.fired[0x2002]);
  EXPECT_FALSE(window.KillTimer(0x2001));
  // Nothing fires after the kill.
  const std::map<unsigned, int> before = window.fired;
  loop.RunUntil([] { return false; }, 60);
  EXPECT_EQ(window.fired, before);
}

// A window destroyed or deleted with running timers gets no timer message
// afterwards, also when an expiry is already queued.
TEST(WindowTest, NoTimerMessageAfterTheWindowEnds) {
  MessageLoop loop;
  Recorder destroyed;
  destroyed.Create(nullptr, 10, 10, "destroyed");
  destroyed.SetTimer(1, 1);
  auto deleted = std::make_unique<Recorder>();
  deleted->Create(nullptr, 10, 10, "deleted");
  deleted->SetTimer(1, 1);
  int deletedFired = 0;
  deleted->onTimer = [&](unsigned) { ++deletedFired; };

  Recorder clock;
  clock.Create(nullptr, 10, 10, "clock");
  clock.SetTimer(7, 20);
  clock.onTimer = [&](unsigned) {
    destroyed.DestroyWindow();
    deleted.reset();
    clock.KillTimer(7);
  };
  loop.RunUntil([&] { return clock.fired[7] == 1; }, 2000);
  const int destroyedFired = destroyed.fired[1];
  loop.RunUntil([] { return false; }, 50);
  EXPECT_EQ(destroyed.fired[1], destroyedFired);
  EXPECT_GT(deletedFired, 0);
}

// A handler that pumps the loop (a synchronous call) is not entered again
// for its own id, also when it restarts that timer while it runs; other
// ids still fire inside it.
TEST(WindowTest, AHandlerIsNeverReenteredForItsOwnId) {
  MessageLoop loop;
  Recorder window;
  window.Create(nullptr, 10, 10, "nesting");
  int depth = 0;
  int deepest = 0;
  window.onTimer = [&](unsigned id) {
    if (id != 1) return;
    ++depth;
    deepest = std::max(deepest, depth);
    window.SetTimer(1, 1);  // restarted from inside its handler
    loop.RunUntil([] { return false; }, 30);
    --depth;
  };
  window.SetTimer(1, 1);
  window.SetTimer(2, 1);
  loop.RunUntil([&] { return window.fired[1] >= 3; }, 2000);
  EXPECT_EQ(deepest, 1);
  EXPECT_GE(window.fired[1], 3);
  EXPECT_GT(window.fired[2], window.fired[1]) << "other timers fire inside the handler";
}


// A synchronous call into the browser pumps the loop for its own replies:
// timers that fall due meanwhile come once it has ended, merged into one
// message each.
TEST(WindowTest, TimersDueInsideASynchronousCallComeAfterIt) {
  MessageLoop loop;
  // As Run does: the loop does not stop while the timer waits for the call.
  auto work = boost::asio::make_work_guard(loop.Context());
  Recorder window;
  ASSERT_TRUE(window.Create(nullptr, 10, 10, "w"));
  ASSERT_TRUE(window.SetTimer(1, 5));
  {
    MessageLoop::SynchronousCall call(&loop);
    loop.RunUntil([] { return false; }, 100);
    EXPECT_EQ(window.fired[1], 0) << "a timer ran inside the call";
  }
  int firstBurst = -1;
  window.onTimer = [&](unsigned) {
    if (firstBurst < 0) firstBurst = window.fired[1];
  };
  EXPECT_TRUE(loop.RunUntil([&window] { return window.fired[1] > 0; }, 1000));
  EXPECT_EQ(firstBurst, 1);
  window.DestroyWindow();
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
