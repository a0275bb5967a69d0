/*
 * Provides the fake host loop that the test binary runs when started with kFakeHostFlag, and the
 * HostTest fixture that starts such hosts and checks what they leave behind. RunFakeHost creates
 * the request segment and channel for its pid and publishes a ready marker. It then takes requests
 * until an empty request, an idle timeout or an "exit:" URL arrives. Each request is copied out
 * and destroyed before it is answered, and the answer is written into the requester's own named
 * result segment. HostTest::TearDown waits for every host it started, kills any that remain, and
 * fails the test if shared-memory objects or answer files are left.
 */
#include "FakeHost.h"

#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/gil/image_view_factory.hpp>
#include <boost/gil/typedefs.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "Channel.h"
#include "Constants.h"
#include "HostConnection.h"
#include "HostObjects.h"
#include "PendingRequest.h"
#include "ScopedSegment.h"

namespace Kuvo {
namespace Testing {

const char kFakeHostFlag[] = "--fake-host";
const char kLastModified[] = "01/02/2024 03:04:05";
const unsigned char kSnapshotPixels[kSnapshotWidth * kSnapshotHeight * 3] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9,  // top row
    10, 11, 12, 13, 14, 15, 16, 17, 18,
};

namespace {

using Client::HostConnection;
using Client::PendingRequest;
using Interprocess::Segment;
using Interprocess::ToStdString;

typedef HostConnection::RequestChannel RequestChannel;
typedef PendingRequest::ResultChannel ResultChannel;

// rfind with position 0 can only match at the start, so this is a prefix test that never scans the
// rest of the text.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Wraps the constant pixel bytes as a read-only BGR view, with a row stride of three bytes per
// pixel.
boost::gil::bgr8c_view_t SnapshotView() {
  return boost::gil::interleaved_view(kSnapshotWidth, kSnapshotHeight,
                                      reinterpret_cast<const boost::gil::bgr8_pixel_t*>(kSnapshotPixels),
                                      kSnapshotWidth * 3);
}

// Writes one answer into the requester's result channel, as a host does;
// an answer that cannot be delivered is dropped.
void Send(const std::string& resultName, const std::string& url, const std::string& lastModified,
          const std::string& content, const boost::gil::bgr8c_view_t& view) {
  // The requester's segment is opened, never created. If the requester has already gone, the open
  // throws and the answer is dropped with a note on stderr rather than ending the host.
  try {
    Segment segment(boost::interprocess::open_only, resultName.c_str());
    boost::shared_ptr<ResultChannel> channel = ResultChannel::Get(segment, resultName.c_str());
    ResultChannel::Ptr record = ResultChannel::CreateValuePtr(segment, segment, url.c_str(), lastModified.c_str(),
                                                              content.c_str(), view);
    channel->Put(record, 5000);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fake host: answer for %s dropped: %s\n", url.c_str(), error.what());
  }
}

void Answer(std::string url, const std::string& resultName, const std::map<std::string, std::string>& options) {
  // A default-constructed view is empty and stands for "no snapshot" in every branch below.
  const boost::gil::bgr8c_view_t none;
  // No answer is sent at all, so the requester sees only its own timeout.
  if (StartsWith(url, "hang:")) {
    return;
  }
  // atoi stops at the next ':', so "sleep:200:x" waits 200 ms. It then falls through to the
  // ordinary page branch, since none of the other prefixes match.
  if (StartsWith(url, "sleep:")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(url.c_str() + 6)));
  }
  if (StartsWith(url, "dead:")) {
    Send(resultName, url, "DEAD", "DEAD", none);
  } else if (StartsWith(url, "error:")) {
    Send(resultName, url, url.substr(6), "", none);
  } else if (StartsWith(url, "fill:")) {
    // The content length is chosen so that url, last-modified and content add up to n. For
    // "fill:100" (8 bytes) and a last-modified of L bytes, it gets 92 - L 'x's.
    const std::size_t total = std::strtoul(url.c_str() + 5, nullptr, 10);
    Send(resultName, url, kLastModified, std::string(total - url.size() - std::strlen(kLastModified), 'x'), none);
  } else {
    const auto snapshot = options.find("snapshot");
    // Snapshots are on unless the request's options say snapshot=0.
    const bool withSnapshot = snapshot == options.end() || snapshot->second != "0";
    Send(resultName, url, kLastModified, PageContent(url, options), withSnapshot ? SnapshotView() : none);
  }
}

}  // namespace

// std::map iterates in key order, so the lines come out sorted. Url "a" with {x: 1} gives "page
// a\nx=1\n".
std::string PageContent(const std::string& url, const std::map<std::string, std::string>& options) {
  std::string content = "page " + url + "\n";
  for (const auto& option : options) {
    content += option.first + "=" + option.second + "\n";
  }
  return content;
}

int RunFakeHost(const std::vector<std::string>& args) {
  // --no-ready returns before anything is created, so the host never becomes ready. --idle-ms
  // replaces the 10000 idle limit passed to Take.
  int idleMs = 10000;
  for (const std::string& arg : args) {
    if (arg == "--no-ready") {
      return 3;
    }
    if (StartsWith(arg, "--idle-ms=")) {
      idleMs = std::atoi(arg.c_str() + 10);
    }
  }
  const pid_t pid = ::getpid();
  const std::string name = HostConnection::RequestName(pid);
  const std::string readyName = HostConnection::ReadyName(pid);
  int code = 0;
  {
    // The segment lives only in this block, so it is removed before the exit code is returned.
    Interprocess::ScopedSegment segment(name, Browser::kRequestSegmentSize);
    boost::shared_ptr<RequestChannel> channel = RequestChannel::Create(segment.Get(), name.c_str());
    // A marker left by an earlier process with the same pid would make create_only throw, so any
    // old one is removed first.
    boost::interprocess::named_mutex::remove(readyName.c_str());
    {
      // The mutex handle is closed at once, but the named object stays until removed; its
      // existence is the ready signal.
      boost::interprocess::named_mutex marker(boost::interprocess::create_only, readyName.c_str(),
                                              Interprocess::OwnerOnly());
    }
    for (;;) {
      RequestChannel::Ptr request = RequestChannel::NullPtr(segment.Get());
      try {
        // A Take with no request within idleMs throws, which ends the loop and still runs the
        // cleanup below.
        channel->Take(request, idleMs);
      } catch (const Interprocess::TimeOutException&) {
        break;
      }
      if (!request) {
        continue;
      }
      // An empty request is the stop signal; it is freed in the segment before leaving.
      if (request->IsEmpty()) {
        request->Destroy(segment.Get());
        break;
      }
      // The record lives in the shared segment and is destroyed below, so url, result name and
      // options are copied into std::strings first.
      request->AttachOptions(segment.Get());
      const std::string url = ToStdString(request->url);
      const std::string resultName = ToStdString(request->resultName);
      std::map<std::string, std::string> options;
      if (request->options != nullptr) {
        for (const auto& entry : *request->options) {
          options[ToStdString(entry.first)] = ToStdString(entry.second);
        }
      }
      request->Destroy(segment.Get());
      request.reset();
      // The loop ends without an answer, and the marker and channel are still cleaned up before
      // the code is returned.
      if (StartsWith(url, "exit:")) {
        code = std::atoi(url.c_str() + 5);
        break;
      }
      Answer(url, resultName, options);
    }
    boost::interprocess::named_mutex::remove(readyName.c_str());
    RequestChannel::Destroy(segment.Get(), name.c_str(), {}, 1000);
  }
  return code;
}

namespace {

std::string SelfPath() {
  char path[4096];
  // readlink writes no terminating null, so only `length` bytes are used; a failure yields an
  // empty path.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

void RemoveClientObjects() {
  for (const std::string& entry : ClientObjects(::getpid())) {
    // Names listed with a "sem." prefix lose it before removal. Each name is then removed both as
    // a named mutex and as a shared memory object, whichever it is.
    const std::string name = entry.rfind("sem.", 0) == 0 ? entry.substr(4) : entry;
    boost::interprocess::named_mutex::remove(name.c_str());
    boost::interprocess::shared_memory_object::remove(name.c_str());
  }
}

}  // namespace

void HostTest::TearDown() {
  for (const std::unique_ptr<Client::HostProcess>& host : hosts_) {
    // A host gets a wait of 2000 to end by itself. Otherwise the failure is recorded and SIGKILL
    // is sent, so that its objects can still be checked and removed.
    if (!host->WaitForExit(2000)) {
      ADD_FAILURE() << "host " << host->Pid() << " still running";
      host->Kill(SIGKILL);
      host->WaitForExit(5000);
    }
    EXPECT_EQ(HostObjects(host->Pid()), std::vector<std::string>()) << "host objects left behind";
    // Objects are removed even after a failed check, so they cannot spill into the next test.
    RemoveHostObjects(host->Pid());
  }
  hosts_.clear();
  EXPECT_EQ(ClientObjects(::getpid()), std::vector<std::string>()) << "result objects left behind";
  RemoveClientObjects();
  EXPECT_EQ(SpillFiles(), std::vector<std::string>()) << "answer files left behind";
}

Client::HostProcess& HostTest::StartHost(const std::vector<std::string>& args) {
  // kFakeHostFlag comes first, ahead of the caller's args, so the started copy of this program
  // runs RunFakeHost.
  std::vector<std::string> words{kFakeHostFlag};
  words.insert(words.end(), args.begin(), args.end());
  // Each HostProcess lives behind a unique_ptr, so the returned reference stays valid while hosts_
  // grows.
  hosts_.push_back(std::make_unique<Client::HostProcess>(SelfPath(), words));
  return *hosts_.back();
}

std::vector<std::string> HostTest::SpillFiles() const { return EntriesContaining(Folder(), "_BWIMPL_"); }

}  // namespace Testing
}  // namespace Kuvo
