// Fixed sizes and time-outs of the shared-memory protocol and the servers.
// Every fixed wait of the system is named here, so that tests and tools that
// must wait for one of them refer to the same value.
#ifndef KUVO_KERNEL_CONSTANTS_H
#define KUVO_KERNEL_CONSTANTS_H

#include <cstddef>

namespace Kuvo {
namespace Browser {

// Size of a server's request segment "Kuvo_Browser_<pid>_Request".
constexpr std::size_t kRequestSegmentSize = 435200;

// Largest sum of the four field lengths that a result record carries in
// shared memory; beyond it the snapshot, then the document, go to files.
constexpr std::size_t kResultRecordLimit = 4194303;

// How long the serve thread waits for the next request before it stops.
constexpr int kRequestTakeTimeoutMs = 180000;

// How long a response waits for the client's result channel lock.
constexpr int kResponsePutTimeoutMs = 180000;

// Grace period of a stopped serve thread before it ends the process.
constexpr int kServeGraceSeconds = 300;

// How long a stop waits for a thread or step to finish: the serve loop
// (Server::Stop), the mediator's serve and watchdog threads, and a running
// exit clean-up (Server::SetExitCleanup).
constexpr int kStopWaitSeconds = 15;

// How long an engine waits for a page before it gives up (five minutes).
constexpr int kNavigationTimeoutMs = 300000;

// How long a page's renderer may leave a probe unanswered (a script that
// never yields) before the engine stops its script and answers the page.
constexpr int kPageHangTimeoutMs = 60000;

// How long the engine's main thread may go without polling before the
// watchdog declares it blocked and ends the process.
constexpr int kWatchdogTimeoutMs = 60000;

// Exit code of a process ended by the watchdog.
constexpr int kWatchdogExitCode = 3;
// An error answer whose status field begins with this carries, after it,
// the host's reason instead of a status: an option value the host refused,
// a snapshot area that is not there, a page the request's rules block.
constexpr const char* kReasonPrefix = "error: ";

}  // namespace Browser

namespace Interprocess {

// Derived object names are formatted into 512-byte buffers with the
// 20-character suffix "_Channel_Condition"; longer names would be cut.
constexpr std::size_t kMaxObjectNameLength = 491;

}  // namespace Interprocess
}  // namespace Kuvo

#endif
