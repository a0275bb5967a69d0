// Kuvo::Platform::DevToolsWriter: the writing half of the DevTools pipe's
// framing: the queue of outgoing messages, each followed by its NUL byte,
// written in the order they were queued over a non-blocking descriptor.
// A message is written whole before the next one starts, across as many
// writes as the pipe needs.
//
// A write never raises SIGPIPE, which would kill the host when Chromium has
// closed its end: the signal is blocked for the call and one the call
// raised is taken back (one pending before is left alone); the write then
// fails with EPIPE like any other.
//
// Not thread-safe; it does not own the descriptor.
#ifndef KUVO_PLATFORM_DEVTOOLSWRITER_H
#define KUVO_PLATFORM_DEVTOOLSWRITER_H

#include <cstddef>
#include <deque>
#include <string>

namespace Kuvo {
namespace Platform {

class DevToolsWriter {
 public:
  enum class Result {
    kDone,     // the queue is empty
    kBlocked,  // the pipe is full: write again once it is writable
    kFailed,   // the descriptor refused the bytes (the reader closed its end)
  };

  // Queues `message`; its NUL is added here.
  void Push(std::string message);
  // Writes as much of the queue to `fd` as it takes.
  Result WriteTo(int fd);
  // Drops the queue, a message partly written included.
  void Clear();
  bool Empty() const { return outbox_.empty(); }

 private:
  // Each with its NUL; the front is written from `written_` on.
  std::deque<std::string> outbox_;
  std::size_t written_ = 0;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
