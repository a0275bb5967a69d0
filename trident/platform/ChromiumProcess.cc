// ChromiumProcess: the fork and exec of Chromium with exactly its
// descriptors, and its supervision: status, termination of its group, the
// profile's removal. What it runs is decided by ChromiumLaunch.
#include "ChromiumProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

// Linux 5.11 and later; older kernels refuse it and the child closes its
// descriptors one by one.
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace Kuvo {
namespace Platform {

namespace {

// The descriptors the child gets: these five become 0..4, in this order.
constexpr int kChildFds = 5;

std::runtime_error SystemError(const std::string& what, int error) {
  return std::runtime_error("ChromiumProcess: " + what + ": " + std::strerror(error));
}

// Owns one descriptor during construction; the constructor releases the
// ones it keeps.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw SystemError("pipe2", errno);
  }
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
}

// Highest descriptor number + 1 to close when close_range is missing; read
// before fork because sysconf and getrlimit are not async-signal-safe.
int DescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1 << 20)) {
    return 1 << 16;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Everything the child needs, prepared before fork.
struct ChildSetup {
  pid_t parent;
  int fds[kChildFds];  // become 0 (stdin), 1, 2, 3 (commands), 4 (events)
  int failureFd;       // receives errno when exec fails
  int fdLimit;
  const char* path;
  char* const* argv;
  char* const* envp;
};

[[noreturn]] void ReportAndExit(int failureFd) {
  const int error = errno;
  ssize_t ignored = ::write(failureFd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only, then exec.
[[noreturn]] void ExecChild(const ChildSetup& setup) {
  // Own group, so that the destructor can end Chromium with its children.
  ::setpgid(0, 0);
  // Killed with its host. The parent may have died before prctl took
  // effect; then the child was re-parented and must not start at all.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != setup.parent) {
    ::_exit(127);
  }

  // Signals the host ignores or blocks would stay so across exec.
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    ::sigaction(signal, &fallback, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Copy everything above the target range first, so that no dup2 below
  // overwrites a descriptor still to be moved.
  const int failureFd = ::fcntl(setup.failureFd, F_DUPFD_CLOEXEC, kChildFds);
  if (failureFd < 0) {
    ::_exit(127);
  }
  int moved[kChildFds];
  for (int i = 0; i < kChildFds; ++i) {
    moved[i] = ::fcntl(setup.fds[i], F_DUPFD_CLOEXEC, kChildFds);
    if (moved[i] < 0) {
      ReportAndExit(failureFd);
    }
  }
  // dup2 clears close-on-exec on the target, so exactly 0..4 pass on.
  for (int i = 0; i < kChildFds; ++i) {
    if (::dup2(moved[i], i) != i) {
      ReportAndExit(failureFd);
    }
  }
  // Nothing else of ours may reach Chromium; the failure pipe must survive
  // until exec, so mark the rest close-on-exec rather than closing it.
  bool marked = false;
#ifdef SYS_close_range
  marked = ::syscall(SYS_close_range, kChildFds, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#endif
  if (!marked) {
    for (int fd = kChildFds; fd < setup.fdLimit; ++fd) {
      if (fd != failureFd) {
        ::close(fd);
      }
    }
  }

  ::execve(setup.path, setup.argv, setup.envp);
  ReportAndExit(failureFd);
}

}  // namespace

// fork+exec rather than posix_spawn: posix_spawn cannot set the parent-death
// signal, which is what ends Chromium when its host is killed outright.
ChromiumProcess::ChromiumProcess(const std::vector<std::string>& extraArguments)
    : profile_(ChromiumLaunch::MakeProfileFolder()) {
  try {
    UniqueFd commandRead, commandWrite, eventRead, eventWrite, failureRead, failureWrite;
    MakePipe(commandRead, commandWrite);
    MakePipe(eventRead, eventWrite);
    MakePipe(failureRead, failureWrite);
    // A bigger event pipe takes a multi-megabyte screenshot in fewer
    // wake-ups; the default size still works when the system refuses.
    ::fcntl(eventRead.Get(), F_SETPIPE_SZ, 1 << 20);
    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (input.Get() < 0) {
      throw SystemError("open /dev/null", errno);
    }
    UniqueFd output(ChromiumLaunch::OpenOutput());
    ChromiumLaunch launch(profile_, extraArguments);

    const ChildSetup setup = {::getpid(),
                              {input.Get(), output.Get(), output.Get(), commandRead.Get(), eventWrite.Get()},
                              failureWrite.Get(),
                              DescriptorLimit(),
                              launch.Program().c_str(),
                              launch.Argv(),
                              launch.Envp()};
    const pid_t child = ::fork();
    if (child < 0) {
      throw SystemError("fork", errno);
    }
    if (child == 0) {
      ExecChild(setup);
    }
    pid_ = child;
    // Also set here, so that the group exists whatever the child's progress.
    ::setpgid(child, child);
    failureWrite.Reset();

    // Closed unwritten by a successful exec.
    int execError = 0;
    ssize_t got;
    do {
      got = ::read(failureRead.Get(), &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    if (got != 0) {
      Terminate();
      if (got == static_cast<ssize_t>(sizeof execError)) {
        throw SystemError("cannot run " + launch.Program(), execError);
      }
      throw std::runtime_error("ChromiumProcess: child failed before exec");
    }
    commandFd_ = commandWrite.Release();
    eventFd_ = eventRead.Release();
  } catch (...) {
    RemoveProfile();
    throw;
  }
}

ChromiumProcess::~ChromiumProcess() {
  for (int* fd : {&commandFd_, &eventFd_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
  Terminate();
  RemoveProfile();
}

int ChromiumProcess::ReleaseCommandFd() {
  const int fd = commandFd_;
  commandFd_ = -1;
  return fd;
}

int ChromiumProcess::ReleaseEventFd() {
  const int fd = eventFd_;
  eventFd_ = -1;
  return fd;
}

bool ChromiumProcess::Running() { return !Status().has_value(); }

std::optional<ChromiumProcess::ExitStatus> ChromiumProcess::Status() {
  if (status_ || pid_ <= 0) {
    return status_;
  }
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // WNOWAIT: read the status but keep the zombie, see Running.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      // Reaped by someone else (SIGCHLD ignored): ended, status unknown.
      status_ = ExitStatus();
      status_->known = false;
      reaped_ = true;
      return status_;
    }
  }
  if (info.si_pid == 0) {
    return std::nullopt;
  }
  ExitStatus status;
  status.exited = info.si_code == CLD_EXITED;
  status.code = status.exited ? info.si_status : -1;
  status.signal = status.exited ? 0 : info.si_status;
  status_ = status;
  return status_;
}

bool ChromiumProcess::WaitForEnd(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Status()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ChromiumProcess::Terminate() {
  if (pid_ <= 0 || reaped_) {
    return;
  }
  if (!Status()) {
    ::kill(-pid_, SIGTERM);
    WaitForEnd(kTerminateTimeoutMs);
  }
  // Renderers and helpers may outlive the browser process; Chromium's zombie
  // keeps the group id reserved until this signal has gone out.
  if (status_ && !status_->known) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  if (WaitForEnd(kKillTimeoutMs)) {
    int ignored;
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

void ChromiumProcess::KillAndRemoveProfile() {
  if (killedForExit_.exchange(true)) {
    return;
  }
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    // Polled without Status, whose members belong to the owning thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKillTimeoutMs);
    for (;;) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      const int result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if ((result == 0 && info.si_pid != 0) || (result != 0 && errno != EINTR) ||
          std::chrono::steady_clock::now() >= deadline) {
        break;  // ended, reaped already, or out of time
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // A helper killed in the middle of writing a file may still create one
  // after the first sweep; the folder goes once nothing writes any more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKillTimeoutMs);
  for (;;) {
    RemoveProfile();
    std::error_code ignored;
    if (!std::filesystem::exists(profile_, ignored) || std::chrono::steady_clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ChromiumProcess::RemoveProfile() {
  if (!profile_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }
}

}  // namespace Platform
}  // namespace Kuvo
