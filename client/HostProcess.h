// Kuvo::Client::HostProcess: a host program started by this process.
//
// The child is started with the given path and arguments and inherits this
// process's environment. The object reaps it: `Running`, `WaitForExit` and
// the destructor collect its exit status, so no zombie is left. Once the
// child has been reaped its pid is never signalled again (it may belong to
// another process by then), and the shared-memory objects of every host
// that has ended are removed (a killed host cannot remove its own).
//
// The destructor is the last resort: a child still running is killed with
// SIGKILL and reaped. Callers stop their hosts gracefully first.
//
// Thread safety: all members may be called from several threads at once;
// reaping happens under one mutex.
#ifndef KUVO_CLIENT_HOSTPROCESS_H
#define KUVO_CLIENT_HOSTPROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Kuvo {
namespace Client {

class HostProcess {
 public:
  // Whether hosts built alongside this program can run under a memory
  // limit: in the address build they reserve terabytes of address space for
  // the sanitizer's shadow memory, which a data limit refuses.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kHostsCanBeLimited = false;
#else
  static constexpr bool kHostsCanBeLimited = true;
#endif

  // The host program `name` beside the running program when they are
  // installed together, else `built` (the one of this build).
  static std::string DefaultProgram(const char* name, const std::string& built);

  // How the child ended: its exit code, or the signal that ended it.
  struct ExitStatus {
    int code = -1;   // exit code; -1 when ended by a signal
    int signal = 0;  // signal number; 0 when it exited
    bool Signaled() const { return signal != 0; }
  };

  // Starts `path` with `args` (not including the program name). A non-zero
  // `memoryLimitBytes` caps the child's private writable memory (its data
  // limit): a page that allocates without end then ends its host instead
  // of the machine's memory. Throws ClientError when the program cannot be
  // started or limited. The child holds descriptors 0 to 2 only and leads a
  // process group of its own. Its standard output and error go to
  // `outputFd` when that is given (not below 0), else both to the client's
  // standard error.
  HostProcess(const std::string& path, const std::vector<std::string>& args, std::size_t memoryLimitBytes = 0,
              int outputFd = -1);
  ~HostProcess();

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Whether the child has not ended yet; reaps it (and remembers its status)
  // when it has.
  bool Running();

  // Waits up to `timeoutMs` (0: just look) for the child to end. Returns its
  // status once it has ended, otherwise nothing.
  std::optional<ExitStatus> WaitForExit(int timeoutMs);

  // Sends `signal` to the child. Returns false when it has already been
  // reaped (nothing is sent then).
  bool Kill(int signal);

  // A liveness check for HostConnection; this object must outlive every
  // user of the function.
  std::function<bool()> AliveCheck() {
    return [this] { return Running(); };
  }

 private:
  // Collects the child's status if it has ended; `mutex_` must be held.
  bool ReapLocked(bool block);

  pid_t pid_;
  std::mutex mutex_;
  std::optional<ExitStatus> status_;
};

}  // namespace Client
}  // namespace Kuvo

#endif
