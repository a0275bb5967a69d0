/*
 * Tests Channel, a queue of records kept in a shared memory segment under a name, with a named
 * mutex and condition beside it. The tests cover put and take order, time-outs, blocking takes,
 * the two take-deadline rules, creating over stale names, the name length limit, destroy, and
 * records crossing fork. ChannelTest gives each test its own segment and queue name, and TearDown
 * destroys the queue unless the test already did. Records travel as Ptr: Put empties the caller's
 * pointer and Take fills it.
 */
#include "Channel.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/sync/named_condition.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <gtest/gtest.h>

#include "ProgramKind.h"
#include "ScopedSegment.h"
#include "SharedMemory.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Interprocess {
namespace {

// The record type. CreateValuePtr builds it in the segment from an int.
struct Item {
  explicit Item(int value) : value(value) {}
  int value;
};

typedef Channel<Segment, Item> ItemChannel;

class ChannelTest : public Testing::ShmTest {
 protected:
  ChannelTest() : segment_(Name("Segment"), 65536), name_(Name("Queue")) {}

  void TearDown() override {
    try {
      // Runs after every test, so names left by a failing test do not reach the next one.
      ItemChannel::Destroy(segment_.Get(), name_.c_str(), {}, 1000);
    } catch (const std::exception&) {
      // Already destroyed by the test.
    }
  }

  // Allocates the record inside the test's segment, where the queue can hold it.
  ItemChannel::Ptr MakeItem(int value) { return ItemChannel::CreateValuePtr(segment_.Get(), value); }

  // Wakes the channel's takers without giving them a record.
  void WakeTakers() {
    // Opens the condition under the name ConditionName derives, which is the one the channel's
    // takers wait on.
    boost::interprocess::named_condition condition(boost::interprocess::open_only,
                                                   ItemChannel::ConditionName(name_.c_str()).c_str());
    condition.notify_all();
  }

  ScopedSegment segment_;
  std::string name_;
};

TEST_F(ChannelTest, TakesRecordsInTheOrderTheyWerePut) {
  auto channel = ItemChannel::Create(segment_.Get(), name_.c_str());
  for (int i = 1; i <= 3; ++i) {
    auto item = MakeItem(i);
    // Put takes ownership, so the caller's pointer is left empty.
    channel->Put(item, 100);
    EXPECT_FALSE(item) << "the queue owns a record once it is put";
  }
  EXPECT_EQ(channel->Length(), 3u);

  // A second handle found by name sees the same queue and its three records.
  auto other = ItemChannel::Get(segment_.Get(), name_.c_str());
  for (int i = 1; i <= 3; ++i) {
    auto item = ItemChannel::NullPtr(segment_.Get());
    other->Take(item, 100);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value, i);
  }
  EXPECT_EQ(channel->Length(), 0u);
}

TEST_F(ChannelTest, TimeOutsLeaveTheCallersRecordAlone) {
  auto channel = ItemChannel::Create(segment_.Get(), name_.c_str());

  ItemChannel::Ptr taken = MakeItem(7);
  // Take times out on an empty queue and leaves record 7 in the caller's pointer.
  EXPECT_THROW(channel->Take(taken, 50), TimeOutException);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value, 7);

  // A holder of the mutex (here: a crashed process) blocks Put and Take.
  boost::interprocess::named_mutex mutex(boost::interprocess::open_only,
                                         ItemChannel::MutexName(name_.c_str()).c_str());
  // The test thread holds the mutex, so the channel's own timed lock cannot succeed within 50 ms.
  mutex.lock();
  auto item = MakeItem(1);
  EXPECT_THROW(channel->Put(item, 50), TimeOutException);
  // A failed Put leaves the record with the caller.
  EXPECT_TRUE(item);
  EXPECT_THROW(channel->Take(taken, 50), TimeOutException);
  // Released so that TearDown's Destroy can take the mutex.
  mutex.unlock();
}

TEST_F(ChannelTest, TakeWithoutTimeOutWaitsForARecord) {
  auto channel = ItemChannel::Create(segment_.Get(), name_.c_str());
  // The putter sleeps 100 ms so that Take is already waiting. A time-out of 0 means Take waits
  // without limit.
  std::thread putter([this] {
    auto handle = ItemChannel::Get(segment_.Get(), name_.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto item = MakeItem(5);
    handle->Put(item, 0);
  });
  auto item = ItemChannel::NullPtr(segment_.Get());
  channel->Take(item, 0);
  putter.join();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value, 5);
}

// A wake-up without a record at 300 ms and a record at 1150 ms: one deadline
// per call (1000 ms) has run out by then, a fresh deadline per wait (300 +
// 1000 ms) has not.
bool TakesLateRecordAfterEmptyWakeUp(Segment& segment, const std::string& name,
                                     const std::function<void()>& wake, TakeDeadline rule) {
  typedef ItemChannel C;
  auto channel = C::Get(segment, name.c_str());
  // The helper wakes the takers at 300 ms and puts at about 1150 ms. That put has its own 1000 ms
  // time-out, so it succeeds even after Take has given up.
  std::thread helper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(850));
    auto item = C::CreateValuePtr(segment, 9);
    C::Get(segment, name.c_str())->Put(item, 1000);
  });
  bool taken = false;
  try {
    auto item = C::NullPtr(segment);
    channel->Take(item, 1000, rule);
    // Becomes true only if a record arrived under the given rule; a time-out leaves it false.
    taken = static_cast<bool>(item);
  } catch (const TimeOutException&) {
  }
  // Joined before returning because the helper captures segment, name and wake by reference.
  helper.join();
  return taken;
}

// Each program's serve thread takes with its own rule (Server::GetRequest).
TEST_F(ChannelTest, TakeDeadlineRulesOfTheTwoPrograms) {
  // The returned handle is dropped; the helper and later lines reopen the queue with Get.
  ItemChannel::Create(segment_.Get(), name_.c_str());
  auto wake = [this] { WakeTakers(); };
  // The WebKit rule keeps one deadline for the whole call, so the record at 1150 ms comes too
  // late.
  EXPECT_FALSE(TakesLateRecordAfterEmptyWakeUp(segment_.Get(), name_, wake,
                                               Browser::TakeDeadlineOf(Browser::ProgramKind::WebKit)));
  // The late record still reaches the queue.
  EXPECT_EQ(ItemChannel::Get(segment_.Get(), name_.c_str())->Length(), 1u);  // not lost
  auto drained = ItemChannel::NullPtr(segment_.Get());
  // Drained so the second run starts empty; otherwise the MsHtml take would get this leftover at
  // once and prove nothing.
  ItemChannel::Get(segment_.Get(), name_.c_str())->Take(drained, 100);

  EXPECT_TRUE(TakesLateRecordAfterEmptyWakeUp(segment_.Get(), name_, wake,
                                              Browser::TakeDeadlineOf(Browser::ProgramKind::MsHtml)));
}

TEST_F(ChannelTest, CreateSucceedsOverNamesLeftByACrashedRun) {
  // A crashed owner left its mutex locked and its condition behind.
  boost::interprocess::named_mutex staleMutex(boost::interprocess::create_only,
                                              ItemChannel::MutexName(name_.c_str()).c_str());
  boost::interprocess::named_condition staleCondition(boost::interprocess::create_only,
                                                      ItemChannel::ConditionName(name_.c_str()).c_str());
  // staleMutex stays locked by this thread until the test ends, as if a crashed owner held it.
  // Create must still give a queue that works.
  staleMutex.lock();

  auto channel = ItemChannel::Create(segment_.Get(), name_.c_str());
  auto item = MakeItem(3);
  channel->Put(item, 100);
  // Reuses item, which Put has just emptied, to receive the record back.
  channel->Take(item, 100);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value, 3);
}

TEST_F(ChannelTest, GetOnAMissingQueue) {
  try {
    ItemChannel::Get(segment_.Get(), name_.c_str());
    FAIL() << "Get found a queue that does not exist";
  } catch (const std::runtime_error& error) {
    // Get reports a missing queue with exactly this message.
    EXPECT_EQ(std::string(error.what()), "Unable to find " + name_);
  }
}

TEST_F(ChannelTest, NamesOverTheLimitAreRefusedBeforeAnythingIsCreated) {
  // 492 characters, one more than the 491 that the error message must name.
  const std::string longName = name_ + std::string(492 - name_.size(), 'x');
  // Counted so the test can show a refused name creates nothing in the segment.
  const auto namedBefore = segment_.Get().get_num_named_objects();
  // Unary + turns each captureless lambda into a plain function pointer, so the initializer list
  // has a single element type.
  for (auto operation : {+[](Segment& s, const char* n) { ItemChannel::Create(s, n); },
                         +[](Segment& s, const char* n) { ItemChannel::Get(s, n); },
                         +[](Segment& s, const char* n) { ItemChannel::Destroy(s, n, {}, 10); }}) {
    try {
      operation(segment_.Get(), longName.c_str());
      ADD_FAILURE() << "a 492-character name was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("491"), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(segment_.Get().get_num_named_objects(), namedBefore);
}

TEST_F(ChannelTest, DestroyHandsRemainingRecordsOverAndRemovesTheNames) {
  auto channel = ItemChannel::Create(segment_.Get(), name_.c_str());
  for (int i = 1; i <= 2; ++i) {
    auto item = MakeItem(i);
    channel->Put(item, 100);
  }
  std::vector<int> remaining;
  // The handler gets the remaining records in queue order. Its exception is thrown to show that
  // Destroy does not pass it on.
  ItemChannel::Destroy(
      segment_.Get(), name_.c_str(),
      [&remaining](ItemChannel::List& queue) {
        for (const auto& item : queue) {
          remaining.push_back(item->value);
        }
        throw std::runtime_error("swallowed by Destroy");
      },
      100);
  EXPECT_EQ(remaining, (std::vector<int>{1, 2}));

  // The names are gone; a handle opened before keeps the orphaned queue.
  EXPECT_THROW(ItemChannel::Get(segment_.Get(), name_.c_str()), std::exception);
  // The earlier handle still reaches the orphaned queue, which keeps both records.
  EXPECT_EQ(channel->Length(), 2u);
  // No entry in /dev/shm contains the queue's name followed by "_Channel".
  EXPECT_EQ(Kuvo::Testing::EntriesContaining("/dev/shm", name_ + "_Channel"), std::vector<std::string>());
}

TEST_F(ChannelTest, RecordsCrossProcesses) {
  auto channel = ItemChannel::Create(segment_.Get(), name_.c_str());
  const int count = 200;
  // The child opens the segment by name and finds the queue with Get. It exits through _exit, so
  // the test framework's exit handlers do not run in it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    try {
      Segment segment(boost::interprocess::open_only, segment_.Name().c_str());
      auto handle = ItemChannel::Get(segment, name_.c_str());
      for (int i = 0; i < count; ++i) {
        auto item = ItemChannel::CreateValuePtr(segment, i);
        handle->Put(item, 5000);
      }
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  for (int i = 0; i < count; ++i) {
    auto item = ItemChannel::NullPtr(segment_.Get());
    // The 10 s time-out covers the child's start-up. Checking every value shows the order holds
    // across processes.
    channel->Take(item, 10000);
    ASSERT_TRUE(item);
    ASSERT_EQ(item->value, i);
  }
  int status = -1;
  // Reaps the child and checks that all its Puts succeeded.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace Interprocess
}  // namespace Kuvo
