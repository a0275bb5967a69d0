/*
 * Tests a message loop on which posted tasks run in order until a quit code ends Run. Run returns
 * the first code posted, even when more codes are posted later. RunUntil pumps the same queue,
 * including when nested inside a running task. It stops when its predicate holds, when its
 * time-out passes, or after a quit. While a SynchronousCall object is alive, a task given to
 * DeferUntilCallsEnd is held back, and it runs only after the call ends. Only one loop may exist
 * at once, and MessageLoop::Current returns it.
 */
#include "MessageLoop.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Kuvo {
namespace Platform {
namespace {

TEST(MessageLoopTest, RunEndsWithTheFirstQuitCodeAfterTheQueuedTasks) {
  MessageLoop loop;
  std::vector<int> ran;
  loop.Post([&] { ran.push_back(1); });
  loop.Post([&] {
    ran.push_back(2);
    loop.PostQuitMessage(7);
    loop.PostQuitMessage(9);  // the first code counts
  });
  // Both queued tasks ran before Run returned 7, the first code posted.
  EXPECT_EQ(loop.Run(), 7);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(&MessageLoop::Current(), &loop);
  // Building a second loop while this one exists throws std::logic_error.
  EXPECT_THROW(MessageLoop second, std::logic_error);
}

TEST(MessageLoopTest, RunUntilPumpsNestedAndEndsByItsTimeOut) {
  MessageLoop loop;
  std::string trace;
  loop.Post([&] {
    bool inner = false;
    loop.Post([&] {
      trace += "inner ";
      // A synchronous call made from a handler that runs inside RunUntil.
      bool deepest = false;
      loop.Post([&] { deepest = true; });
      // This RunUntil is nested two deep inside Run. It returns true once the task posted just
      // above has set `deepest`.
      trace += loop.RunUntil([&] { return deepest; }, 1000) ? "nested-done " : "nested-timeout ";
      inner = true;
    });
    trace += loop.RunUntil([&] { return inner; }, 1000) ? "done " : "timeout ";
    // The predicate never holds, so RunUntil returns false after its 20 ms time-out.
    trace += loop.RunUntil([] { return false; }, 20) ? "never " : "timeout ";
    loop.PostQuitMessage(0);
    // A quit is pending, so this RunUntil returns false. Run then ends with code 0.
    trace += loop.RunUntil([] { return false; }, 1000) ? "never" : "quit";
  });
  EXPECT_EQ(loop.Run(), 0);
  EXPECT_EQ(trace, "inner nested-done done timeout quit");
}

// The task is posted before the call begins; the call pumps the loop.
TEST(MessageLoopTest, ADeferredTaskRunsOutsideEveryCall) {
  MessageLoop loop;
  std::string trace;
  loop.Post([&] {
    loop.DeferUntilCallsEnd([&] { trace += loop.InSynchronousCall() ? "inside " : "outside "; });
    {
      // The call is open only for this block. Pumping inside it must not run the deferred task.
      MessageLoop::SynchronousCall call(&loop);
      loop.RunUntil([] { return false; }, 20);
      trace += "call-ended ";
    }
    loop.Post([&] { loop.PostQuitMessage(0); });
  });
  EXPECT_EQ(loop.Run(), 0);
  // The trace shows the deferred task ran after the call ended, and outside any call, before the
  // quit.
  EXPECT_EQ(trace, "call-ended outside ");
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
