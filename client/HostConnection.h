// Kuvo::Client::HostConnection: this process's line to one running host.
//
// A host with pid P accepts requests while it runs and its ready marker, the
// named mutex "Kuvo_Browser_P_Ready", exists (a killed host leaves it). The
// connection waits for the marker, then opens the host's request segment
// "Kuvo_Browser_P_Request" and the request channel of the same name in it.
// Each Submit makes a PendingRequest (the result segment and channel),
// builds the request with its option map in the host's segment and puts it
// into the request channel; the answer is read from the PendingRequest.
//
// The engine decides which options travel: `auth` reaches mshtml hosts only.
//
// Thread safety: Submit and RequestStop may be called from several threads
// at once, with several requests in flight. This process touches the
// host's segment under one mutex per connection: the channel's lock
// serialises the puts anyway, and the host frees and reuses the memory of
// requests between our threads' accesses. Every PendingRequest keeps a
// copy of the liveness check, so whatever that check refers to (a
// HostProcess) must outlive the connection and its pending requests.
#ifndef KUVO_CLIENT_HOSTCONNECTION_H
#define KUVO_CLIENT_HOSTCONNECTION_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Channel.h"
#include "PendingRequest.h"
#include "Request.h"
#include "RequestOptions.h"
#include "SharedMemory.h"

namespace Kuvo {
namespace Client {

class HostProcess;

enum class Engine { WebKit, MsHtml };

// An engine's name on command lines, in queries and in reports: "webkit"
// or "mshtml".
const char* EngineName(Engine engine);
// The engine of that name, if there is one.
std::optional<Engine> EngineNamed(const std::string& name);

class HostConnection {
 public:
  typedef Interprocess::Channel<Interprocess::Segment, Browser::Request> RequestChannel;

  // How often the ready marker is looked for.
  static constexpr int kReadyPollMs = 20;
  // How long a request may wait for the request channel's lock.
  static constexpr int kSubmitTimeoutMs = 5000;

  // Waits up to `readyTimeoutMs` for host `pid` to become ready and opens
  // its request channel. `alive` tells whether the host still runs (default:
  // whether a process `pid` exists; a child that has ended but is not yet
  // reaped still counts as existing, so pass HostProcess::AliveCheck for
  // children). Throws ClientError "host <pid> exited before it was ready"
  // or "host <pid> not ready after <N> ms".
  HostConnection(pid_t pid, Engine engine, int readyTimeoutMs, std::function<bool()> alive = nullptr);
  // The same for a host this process started.
  HostConnection(HostProcess& host, Engine engine, int readyTimeoutMs);

  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // Sends one request and returns where its answer will arrive. Throws
  // ClientError for an option value no host may be given
  // (RequestOptions::Check), when the host no longer accepts requests, when
  // its request segment is full or its request channel stays locked for
  // kSubmitTimeoutMs; std::invalid_argument from the request record for an
  // option it refuses. Nothing is left in either segment when it throws.
  std::unique_ptr<PendingRequest> Submit(const std::string& url, const RequestOptions& options);
  // The same with an option table as it stands, unchecked: for options the
  // RequestOptions fields do not cover. The host refuses a bad value with
  // an error answer.
  std::unique_ptr<PendingRequest> SubmitTable(const std::string& url, const Browser::Request::OptionTable& table);

  // Asks the host to stop serving once it has taken the requests queued
  // before this one. A host that has already stopped or ended is no error.
  void RequestStop();

  pid_t Pid() const { return pid_; }
  Engine GetEngine() const { return engine_; }

  static std::string RequestName(pid_t pid);
  static std::string ReadyName(pid_t pid);
  // Whether host `pid` runs and currently shows its ready marker.
  static bool IsReady(pid_t pid);

 private:
  // Both need segmentMutex_ held.
  RequestChannel::Ptr BuildRequest(const std::string& url, const std::string& resultName,
                                   const Browser::Request::OptionTable& table);

  // Puts `request` into the request channel; on any failure its option map
  // goes again and the error is thrown.
  void PutRequest(RequestChannel::Ptr& request);

  pid_t pid_;
  Engine engine_;
  std::function<bool()> alive_;
  std::string name_;
  std::mutex segmentMutex_;  // guards this process's use of segment_
  Interprocess::Segment segment_;
  boost::shared_ptr<RequestChannel> channel_;
};

}  // namespace Client
}  // namespace Kuvo

#endif
