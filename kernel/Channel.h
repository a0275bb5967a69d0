// Kuvo::Interprocess::Channel<Segment, T>: a first-in-first-out queue of
// records shared by several processes.
//
// The queue is a named object inside a managed segment (named N); a
// system-wide named mutex "N_Channel_Mutex" guards it and takers wait on the
// named condition "N_Channel_Condition". Records are unnamed objects in the
// same segment, owned by unique pointers whose deleter is the segment's
// manager, so any process that maps the segment can destroy them. Ownership
// moves with the pointer: `Put` gives the record to the queue, `Take` gives it
// to the taker.
//
// The channel neither creates nor removes segments. A handle (the object
// returned by Create or Get) closes only this process's handles to the mutex
// and the condition when it goes; it never removes names or touches the queue.
//
// Thread safety: every queue access happens under the named mutex; handles
// may be used from any thread and any process. No operation holds two channel
// mutexes.
#ifndef KUVO_KERNEL_CHANNEL_H
#define KUVO_KERNEL_CHANNEL_H

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/container/list.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/creation_tags.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/smart_ptr/deleter.hpp>
#include <boost/interprocess/smart_ptr/unique_ptr.hpp>
#include <boost/interprocess/sync/named_condition.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/shared_ptr.hpp>

#include "ObjectName.h"
#include "TakeDeadline.h"
#include "TimeOutException.h"

namespace Kuvo {
namespace Interprocess {

// now + `timeout` ms on a microsecond UTC clock; 0 counts as INT_MAX.
inline boost::posix_time::ptime Deadline(int timeout) {
  return boost::posix_time::microsec_clock::universal_time() +
         boost::posix_time::milliseconds(timeout == 0 ? INT_MAX : timeout);
}

// Named objects are owner-only: requests and results carry private data.
inline boost::interprocess::permissions OwnerOnly() {
  return boost::interprocess::permissions(0600);
}

template <class Segment, class T>
class Channel {
 public:
  typedef typename Segment::segment_manager SegmentManager;
  typedef boost::interprocess::deleter<T, SegmentManager> Deleter;
  typedef boost::interprocess::unique_ptr<T, Deleter> Ptr;
  typedef boost::container::list<Ptr, boost::interprocess::allocator<Ptr, SegmentManager>> List;

  static std::string MutexName(const char* name) { return DerivedName(name, "_Channel_Mutex"); }
  static std::string ConditionName(const char* name) { return DerivedName(name, "_Channel_Condition"); }

  // Creates the queue, the mutex and the condition of channel `name`.
  // Mutex and condition names left by a crashed run are removed first; an
  // existing queue of that name makes the library throw.
  static boost::shared_ptr<Channel> Create(Segment& segment, const char* name) {
    const std::string mutexName = MutexName(name);
    const std::string conditionName = ConditionName(name);
    boost::interprocess::named_mutex::remove(mutexName.c_str());
    boost::interprocess::named_condition::remove(conditionName.c_str());

    List* queue = segment.template construct<List>(name)(segment.get_segment_manager());
    try {
      return boost::shared_ptr<Channel>(
          new Channel(queue, boost::interprocess::create_only, mutexName, conditionName));
    } catch (...) {
      // Without its mutex the queue is unusable; leave no half-made channel.
      segment.template destroy<List>(name);
      boost::interprocess::named_mutex::remove(mutexName.c_str());
      throw;
    }
  }

  // Opens an existing channel. A missing queue throws std::runtime_error
  // "Unable to find <name>"; a missing mutex or condition the library's error.
  static boost::shared_ptr<Channel> Get(Segment& segment, const char* name) {
    CheckObjectName(name);
    List* queue = segment.template find<List>(name).first;
    if (queue == nullptr) {
      throw std::runtime_error(std::string("Unable to find ") + name);
    }
    return boost::shared_ptr<Channel>(
        new Channel(queue, boost::interprocess::open_only, MutexName(name), ConditionName(name)));
  }

  // Appends `record` and wakes one taker. A `timeout` of 0 locks without
  // limit. On a time-out or any failure `record` keeps its record.
  void Put(Ptr& record, int timeout) {
    Lock lock(mutex_, boost::interprocess::defer_lock);
    if (timeout != 0) {
      if (!lock.timed_lock(Deadline(timeout))) {
        throw TimeOutException();
      }
    } else {
      lock.lock();
    }
    if (queue_ == nullptr) {
      return;
    }
    queue_->push_back(std::move(record));
    lock.unlock();
    condition_.notify_one();
  }

  // Moves the oldest record into `record`, waiting for one if the queue is
  // empty. A `timeout` of 0 counts as INT_MAX ms; `rule` says whether it
  // bounds the whole call or each wait. Leaves `record` unchanged when the
  // channel has been destroyed through this handle.
  void Take(Ptr& record, int timeout, TakeDeadline rule = TakeDeadline::PerCall) {
    const boost::posix_time::ptime deadline = Deadline(timeout);
    Lock lock(mutex_, boost::interprocess::defer_lock);
    if (!lock.timed_lock(deadline)) {
      throw TimeOutException();
    }
    for (;;) {
      if (queue_ == nullptr) {
        return;
      }
      if (!queue_->empty()) {
        record = std::move(queue_->front());
        queue_->pop_front();
        ++taken_;
        return;
      }
      if (!condition_.timed_wait(lock, rule == TakeDeadline::PerCall ? deadline : Deadline(timeout))) {
        throw TimeOutException();
      }
    }
  }

  // How many records Take has moved out through this handle. Counted
  // under the channel's lock, so a record that has left the queue (Length)
  // is already counted here.
  std::uint64_t Taken() const { return taken_.load(); }

  // The number of queued records. A `timeout` of 0 locks without limit;
  // otherwise a lock not had in time throws TimeOutException.
  std::size_t Length(int timeout = 0) {
    Lock lock(mutex_, boost::interprocess::defer_lock);
    if (timeout == 0) {
      lock.lock();
    } else if (!lock.timed_lock(Deadline(timeout))) {
      throw TimeOutException();
    }
    return queue_ == nullptr ? 0 : queue_->size();
  }

  // Hands the records still queued to `onRemaining` (they stay in the
  // queue), wakes every waiter and removes the names of the mutex and the
  // condition. If the lock cannot be had within `timeout` (0: INT_MAX ms),
  // `onRemaining` is skipped and the rest goes on. The queue object stays in
  // the segment; its owner removes the segment afterwards.
  static void Destroy(Segment& segment, const char* name, boost::function<void(List&)> onRemaining,
                      int timeout) {
    const std::string mutexName = MutexName(name);
    const std::string conditionName = ConditionName(name);
    {
      boost::interprocess::named_mutex mutex(boost::interprocess::open_only, mutexName.c_str());
      boost::shared_ptr<Channel> channel = Get(segment, name);
      Lock lock(mutex, boost::interprocess::defer_lock);
      lock.timed_lock(Deadline(timeout));
      if (lock.owns() && onRemaining && !channel->queue_->empty()) {
        try {
          onRemaining(*channel->queue_);
        } catch (...) {
          // The records stay queued; a failing handler must not stop the
          // removal of the names.
        }
      }
      channel->queue_ = nullptr;
      boost::interprocess::named_condition condition(boost::interprocess::open_only,
                                                     conditionName.c_str());
      condition.notify_all();
    }
    boost::interprocess::named_condition::remove(conditionName.c_str());
    boost::interprocess::named_mutex::remove(mutexName.c_str());
  }

  // An empty record pointer for `segment`, to take a record into.
  static Ptr NullPtr(Segment& segment) { return Ptr(nullptr, Deleter(segment.get_segment_manager())); }

  // Constructs an unnamed T from `args` inside `segment`, owned by a pointer
  // whose deleter is the segment's manager. Throws
  // boost::interprocess::bad_alloc when the segment has no room.
  template <class... Args>
  static Ptr CreateValuePtr(Segment& segment, Args&&... args) {
    T* value =
        segment.template construct<T>(boost::interprocess::anonymous_instance)(std::forward<Args>(args)...);
    return Ptr(value, Deleter(segment.get_segment_manager()));
  }

 private:
  typedef boost::interprocess::scoped_lock<boost::interprocess::named_mutex> Lock;

  Channel(List* queue, boost::interprocess::create_only_t, const std::string& mutexName,
          const std::string& conditionName)
      : queue_(queue),
        mutex_(boost::interprocess::create_only, mutexName.c_str(), OwnerOnly()),
        condition_(boost::interprocess::create_only, conditionName.c_str(), OwnerOnly()) {}

  Channel(List* queue, boost::interprocess::open_only_t, const std::string& mutexName,
          const std::string& conditionName)
      : queue_(queue),
        mutex_(boost::interprocess::open_only, mutexName.c_str()),
        condition_(boost::interprocess::open_only, conditionName.c_str()) {}

  // The queue in this process's mapping; null once Destroy has run on it.
  List* queue_;
  boost::interprocess::named_mutex mutex_;
  boost::interprocess::named_condition condition_;
  std::atomic<std::uint64_t> taken_{0};
};

}  // namespace Interprocess
}  // namespace Kuvo

#endif
