// DevToolsWriter: the queue of outgoing messages and the write that cannot
// raise SIGPIPE.
#include "DevToolsWriter.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace Kuvo {
namespace Platform {

namespace {

// write(2) that cannot kill the host with SIGPIPE when Chromium has closed
// its end: the signal is blocked for the call and a SIGPIPE it raised is
// taken back; one that was pending before is left alone.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly, old, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = ::write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !wasPending) {
    const timespec zero = {0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return written;
}

}  // namespace

void DevToolsWriter::Push(std::string message) {
  message.push_back('\0');
  outbox_.push_back(std::move(message));
}

DevToolsWriter::Result DevToolsWriter::WriteTo(int fd) {
  while (!outbox_.empty()) {
    const std::string& front = outbox_.front();
    const ssize_t written = WriteWithoutSigpipe(fd, front.data() + written_, front.size() - written_);
    if (written >= 0) {
      written_ += static_cast<std::size_t>(written);
      if (written_ == front.size()) {
        outbox_.pop_front();
        written_ = 0;
      }
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Result::kBlocked;
    } else if (errno != EINTR) {
      return Result::kFailed;
    }
  }
  return Result::kDone;
}

void DevToolsWriter::Clear() {
  outbox_.clear();
  written_ = 0;
}

}  // namespace Platform
}  // namespace Kuvo
