// Test support: the client side of one exchange, built from the kernel's own
// records: a result segment with its result channel, and putting requests
// into a server's request channel.
#ifndef KUVO_TESTS_RESULTBOX_H
#define KUVO_TESTS_RESULTBOX_H

#include <string>

#include "Channel.h"
#include "Request.h"
#include "ScopedSegment.h"
#include "ServerResult.h"

namespace Kuvo {
namespace Testing {

typedef Interprocess::Channel<Interprocess::Segment, Browser::ServerResult> ResultChannel;
typedef Interprocess::Channel<Interprocess::Segment, Browser::Request> RequestChannel;

class ResultBox {
 public:
  explicit ResultBox(const std::string& name)
      : segment_(name, 8 << 20), channel_(ResultChannel::Create(segment_.Get(), name.c_str())) {}

  ~ResultBox() {
    try {
      ResultChannel::Destroy(segment_.Get(), segment_.Name().c_str(), {}, 1000);
    } catch (...) {
    }
  }

  const std::string& Name() const { return segment_.Name(); }

  // The next answer, or null after `timeoutMs`.
  ResultChannel::Ptr Take(int timeoutMs) {
    ResultChannel::Ptr record = ResultChannel::NullPtr(segment_.Get());
    try {
      channel_->Take(record, timeoutMs);
    } catch (const Interprocess::TimeOutException&) {
    }
    return record;
  }

  std::size_t Queued() { return channel_->Length(); }

 private:
  Interprocess::ScopedSegment segment_;
  boost::shared_ptr<ResultChannel> channel_;
};

// Puts a request for `url` answered into `resultName` into the request
// channel `channelName` of `segment`, with the option list of `kind`.
inline void PutRequest(Interprocess::Segment& segment, const std::string& channelName, const std::string& url,
                       const std::string& resultName, const Browser::Request::OptionTable& options = {},
                       Browser::ProgramKind kind = Browser::ProgramKind::WebKit) {
  RequestChannel::Ptr request = RequestChannel::CreateValuePtr(segment, segment, url, resultName, options, kind);
  RequestChannel::Get(segment, channelName.c_str())->Put(request, 1000);
}

}  // namespace Testing
}  // namespace Kuvo

#endif
