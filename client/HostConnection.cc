#include "HostConnection.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "ClientError.h"
#include "StaleObjects.h"
#include "HostProcess.h"
#include "Option.h"
#include "Server.h"

namespace Kuvo {
namespace Client {

namespace {

// A segment string keeps a terminating zero after its characters.
constexpr std::size_t kProbeSlack = 1;

std::string HostText(pid_t pid) { return "host " + std::to_string(pid); }

}  // namespace

const char* EngineName(Engine engine) { return engine == Engine::WebKit ? "webkit" : "mshtml"; }

std::optional<Engine> EngineNamed(const std::string& name) {
  for (const Engine engine : {Engine::WebKit, Engine::MsHtml}) {
    if (name == EngineName(engine)) return engine;
  }
  return std::nullopt;
}

std::string HostConnection::RequestName(pid_t pid) { return Browser::Server::SegmentName(pid); }

std::string HostConnection::ReadyName(pid_t pid) { return Browser::Server::ReadyName(pid); }

bool HostConnection::IsReady(pid_t pid) {
  // A killed host leaves its marker behind.
  if (!Interprocess::ProcessExists(pid)) {
    return false;
  }
  try {
    boost::interprocess::named_mutex marker(boost::interprocess::open_only, ReadyName(pid).c_str());
    return true;
  } catch (const boost::interprocess::interprocess_exception&) {
    return false;
  }
}

HostConnection::HostConnection(HostProcess& host, Engine engine, int readyTimeoutMs)
    : HostConnection(host.Pid(), engine, readyTimeoutMs, host.AliveCheck()) {}

HostConnection::HostConnection(pid_t pid, Engine engine, int readyTimeoutMs, std::function<bool()> alive)
    : pid_(pid), engine_(engine), alive_(alive ? std::move(alive) : [pid] { return Interprocess::ProcessExists(pid); }), name_(RequestName(pid)) {
  if (pid <= 0) {
    throw std::invalid_argument("HostConnection: invalid host pid " + std::to_string(pid));
  }
  // Result segments and channels of clients killed before they could
  // remove them, with the files their unread answers name.
  Interprocess::StaleObjects::RemoveDead(PendingRequest::kObjectPrefix, &PendingRequest::DiscardLeftOverAnswers);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(readyTimeoutMs);
  while (!IsReady(pid_)) {
    if (!alive_()) {
      throw ClientError(HostText(pid_) + " exited before it was ready");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw ClientError(HostText(pid_) + " not ready after " + std::to_string(readyTimeoutMs) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kReadyPollMs));
  }
  try {
    segment_ = Interprocess::Segment(boost::interprocess::open_only, name_.c_str());
    channel_ = RequestChannel::Get(segment_, name_.c_str());
  } catch (const std::exception& error) {
    // The host stopped between showing its marker and our opening.
    throw ClientError("cannot open the request channel of " + HostText(pid_) + ": " + error.what());
  }
}

HostConnection::RequestChannel::Ptr HostConnection::BuildRequest(const std::string& url,
                                                                const std::string& resultName,
                                                                const Browser::Request::OptionTable& table) {
  // A text too large for the segment would otherwise fail half-way, while
  // the option map is filled, and be reported as a refused option. Probing
  // with the largest single text never refuses a request that would fit.
  std::size_t largest = std::max(url.size(), resultName.size());
  for (const auto& entry : table) {
    if (const std::string* text = boost::any_cast<std::string>(&entry.second)) {
      largest = std::max(largest, text->size());
    }
  }
  const std::string full = "request segment of " + HostText(pid_) + " is full";
  void* probe = segment_.allocate(largest + kProbeSlack, std::nothrow);
  if (probe == nullptr) {
    throw ClientError(full);
  }
  segment_.deallocate(probe);
  try {
    if (engine_ == Engine::MsHtml) {
      return RequestChannel::CreateValuePtr(segment_, segment_, url, resultName, table,
                                            Browser::Option::TridentOptions());
    }
    return RequestChannel::CreateValuePtr(segment_, segment_, url, resultName, table,
                                          Browser::Option::WebKitOptions());
  } catch (const boost::interprocess::bad_alloc&) {
    throw ClientError(full);
  } catch (const std::bad_alloc&) {
    throw ClientError(full);
  }
}

void HostConnection::PutRequest(RequestChannel::Ptr& request) {
  try {
    channel_->Put(request, kSubmitTimeoutMs);
  } catch (const Interprocess::TimeOutException&) {
    request->Destroy(segment_);
    throw ClientError("request channel of " + HostText(pid_) + " stayed locked for " +
                      std::to_string(kSubmitTimeoutMs) + " ms");
  } catch (...) {
    request->Destroy(segment_);
    throw;
  }
  if (request) {
    // The channel refused the record without an error: it has been closed.
    request->Destroy(segment_);
    throw ClientError(HostText(pid_) + " does not accept requests any more");
  }
}

std::unique_ptr<PendingRequest> HostConnection::Submit(const std::string& url, const RequestOptions& options) {
  options.Check();
  return SubmitTable(url, options.ToTable());
}

std::unique_ptr<PendingRequest> HostConnection::SubmitTable(const std::string& url,
                                                            const Browser::Request::OptionTable& table) {
  if (!alive_() || !IsReady(pid_)) {
    throw ClientError(HostText(pid_) + " does not accept requests any more");
  }
  std::unique_ptr<PendingRequest> pending;
  try {
    pending.reset(new PendingRequest(pid_, alive_));
  } catch (const boost::interprocess::interprocess_exception& error) {
    throw ClientError(std::string("cannot create a result segment: ") + error.what());
  }
  std::lock_guard<std::mutex> lock(segmentMutex_);
  RequestChannel::Ptr request = BuildRequest(url, pending->ResultName(), table);
  PutRequest(request);
  return pending;
}

void HostConnection::RequestStop() {
  if (!IsReady(pid_) || !alive_()) {
    return;
  }
  std::lock_guard<std::mutex> lock(segmentMutex_);
  // An empty request without an option map: nothing of it stays in the
  // host's segment, and several stop requests do not clash.
  RequestChannel::Ptr request = RequestChannel::NullPtr(segment_);
  try {
    request = RequestChannel::CreateValuePtr(segment_, segment_);
  } catch (const boost::interprocess::bad_alloc&) {
    throw ClientError("request segment of " + HostText(pid_) + " is full");
  }
  try {
    PutRequest(request);
  } catch (const ClientError&) {
    if (alive_()) {
      throw;
    }
  }
}

}  // namespace Client
}  // namespace Kuvo
