// Kuvo::Client::PendingRequest: one submitted request and the place its
// answer arrives in.
//
// It owns a result segment and the result channel inside it, both named
// "Kuvo_Client_<pid>_<n>" (n counts up per process). HostConnection::Submit
// creates it, then builds the request in the host's segment and puts it;
// the host writes its answer into this segment and puts it into this
// channel. The destructor takes both down on every path: the channel is
// destroyed (files named by an answer that arrived but was never taken are
// deleted) and the segment is removed. An answer the host is writing at
// that very moment is lost with the segment, and any file it names stays.
//
// Thread safety: one thread at a time per object; different objects may be
// used from different threads.
#ifndef KUVO_CLIENT_PENDINGREQUEST_H
#define KUVO_CLIENT_PENDINGREQUEST_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Channel.h"
#include "PageResult.h"
#include "ScopedSegment.h"
#include "ServerResult.h"

namespace Kuvo {
namespace Client {

class PendingRequest {
 public:
  typedef Interprocess::Channel<Interprocess::Segment, Browser::ServerResult> ResultChannel;

  // Room for a record whose fields sum to the record limit, plus the
  // record's, the queue's and the segment's own overhead.
  static constexpr std::size_t kResultSegmentSize = 8u << 20;
  // Every result object begins with this, then the client's pid.
  static constexpr const char* kObjectPrefix = "Kuvo_Client_";
  // Length of one wait for the answer; `alive` is asked between them.
  static constexpr int kWaitSliceMs = 200;
  // How long the destructor waits for the channel's lock.
  static constexpr int kDestroyLockTimeoutMs = 1000;

  // Creates the result segment and channel under a fresh name, replacing
  // objects of that name left behind by an earlier process with our pid.
  // `alive` tells whether host `hostPid` is still running (none: it is
  // taken to run until the time-out).
  PendingRequest(pid_t hostPid, std::function<bool()> alive);
  ~PendingRequest();

  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // Deletes the files named by answers still queued in the result segment
  // `name` that a killed client process left behind. Never throws.
  static void DiscardLeftOverAnswers(const std::string& name);

  // The name of the result segment and channel, as the request carries it.
  const std::string& ResultName() const { return name_; }

  // The result segment, in which a host (or a test) builds the answer.
  Interprocess::Segment& ResultSegment() { return segment_.Get(); }

  // Waits up to `timeoutMs` (at least 1) for the answer and reads it.
  // `beforeReading` (may be empty) runs once the answer is there, before
  // its snapshot is unpacked: a caller can hold back the unpacking of many
  // answers at once there. Throws HostExitedError when the host ends without
  // answering, ResultTimeOutError when the time runs out, ClientError when
  // the answer cannot be read or was already taken by an earlier Wait.
  PageResult Wait(int timeoutMs, const std::function<void()>& beforeReading = nullptr);

 private:
  // Takes the answer within `timeoutMs`; false when none came.
  bool TakeWithin(ResultChannel::Ptr& record, int timeoutMs);

  pid_t hostPid_;
  std::function<bool()> alive_;
  std::string name_;
  Interprocess::ScopedSegment segment_;
  boost::shared_ptr<ResultChannel> channel_;
  bool answered_;
};

}  // namespace Client
}  // namespace Kuvo

#endif
