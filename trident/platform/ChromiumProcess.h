// Kuvo::Platform::ChromiumProcess: one headless Chromium for this host
// process, driven over the DevTools protocol on a pair of pipes.
//
// The constructor starts the program named by $KUVO_CHROMIUM (default
// /usr/bin/chromium) headless at about:blank, with a private profile folder
// made by mkdtemp under $TMPDIR (when that is an absolute, writable folder,
// else /tmp); ChromiumLaunch decides the command line, the environment and
// the output. In the child, descriptor 3 is the read end of the command pipe
// and descriptor 4 the write end of the event pipe; standard input is
// /dev/null, standard output and error go to $KUVO_CHROMIUM_LOG (appended)
// or /dev/null; no other descriptor of ours is passed on. The parent ends
// are close-on-exec. Chromium's own TMPDIR is the profile folder (when its
// path is short enough), so that its temporary files go with it.
//
// Chromium dies with its host: it gets SIGKILL when the thread that built
// this object ends (PR_SET_PDEATHSIG), so build it on the main thread. It
// leads its own process group, and the destructor ends that whole group
// (SIGTERM, up to kTerminateTimeoutMs, then SIGKILL), reaps Chromium and
// removes the profile folder with everything in it. A host that is killed
// outright cannot remove the folder; it stays under $TMPDIR.
//
// A host that ends without running the destructor (std::exit from another
// thread, _exit, the terminate path) calls KillAndRemoveProfile first.
//
// The constructor blocks until the child has called exec (milliseconds);
// the destructor blocks for at most kTerminateTimeoutMs + kKillTimeoutMs,
// KillAndRemoveProfile for about kKillTimeoutMs. Nothing else blocks. Not
// thread-safe (use it from one thread), except KillAndRemoveProfile.
#ifndef KUVO_PLATFORM_CHROMIUMPROCESS_H
#define KUVO_PLATFORM_CHROMIUMPROCESS_H

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "ChromiumLaunch.h"

namespace Kuvo {
namespace Platform {

class ChromiumProcess {
 public:
  static constexpr const char* kDefaultProgram = ChromiumLaunch::kDefaultProgram;
  static constexpr int kTerminateTimeoutMs = 2000;
  static constexpr int kKillTimeoutMs = 5000;

  // How Chromium ended: `code` when it exited, else the `signal` that ended
  // it. `known` is false when the status could not be read (someone else
  // reaped it, for instance with SIGCHLD ignored).
  struct ExitStatus {
    bool known = true;
    bool exited = false;
    int code = -1;
    int signal = 0;
  };

  // Starts Chromium; `extraArguments` go before the start URL. Throws
  // std::runtime_error when the profile folder, the pipes, the log file or
  // the process cannot be made, or the program cannot be executed.
  explicit ChromiumProcess(const std::vector<std::string>& extraArguments = std::vector<std::string>());
  ~ChromiumProcess();

  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  // Chromium's process id; it is also its process group id.
  pid_t Pid() const { return pid_; }
  const std::string& ProfileFolder() const { return profile_; }

  // The parent ends: commands are written to CommandFd, events and replies
  // are read from EventFd. Release* hands an end over (the caller closes it
  // from then on) and leaves -1 behind.
  int CommandFd() const { return commandFd_; }
  int EventFd() const { return eventFd_; }
  int ReleaseCommandFd();
  int ReleaseEventFd();

  // Whether Chromium's main process still runs. Does not block. An ended
  // Chromium stays unreaped (a zombie) until the destructor, so that its
  // process group id cannot be reused while this object may still signal it.
  bool Running();

  // How Chromium ended; empty while it runs.
  std::optional<ExitStatus> Status();

  // For a process about to end on a path that skips the destructor: ends
  // Chromium's whole group with SIGKILL, waits up to kKillTimeoutMs for the
  // browser process to end (it stays unreaped, so the group id cannot be
  // reused while the owner may still signal it), then removes the profile
  // folder. Only the first call acts. Safe on any thread while the owning
  // thread goes on using the object, since it reads only what the
  // constructor fixed (the process id and the profile path); not while the
  // destructor runs.
  void KillAndRemoveProfile();

 private:
  // Waits up to `timeoutMs` for Chromium to end, without reaping it.
  bool WaitForEnd(int timeoutMs);
  void Terminate();
  void RemoveProfile();

  pid_t pid_ = -1;
  int commandFd_ = -1;
  int eventFd_ = -1;
  std::string profile_;
  std::optional<ExitStatus> status_;
  bool reaped_ = false;
  std::atomic<bool> killedForExit_{false};
};

}  // namespace Platform
}  // namespace Kuvo

#endif
