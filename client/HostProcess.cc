#include "HostProcess.h"

#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ClientError.h"
#include "Server.h"
#include "StaleObjects.h"

extern char** environ;

namespace Kuvo {
namespace Client {

namespace {

constexpr int kExitPollMs = 5;

HostProcess::ExitStatus StatusOf(int raw) {
  HostProcess::ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

HostProcess::HostProcess(const std::string& path, const std::vector<std::string>& args,
                         std::size_t memoryLimitBytes, int outputFd)
    : pid_(-1) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(&word[0]);
  }
  argv.push_back(nullptr);

  // The host gets only descriptors 0 to 2: the client's other files,
  // sockets and pipes are not its to hold open. Its log lines go to the
  // given descriptor or to the client's standard error, so that the
  // client's standard output stays its own (render_client can write its
  // results there). It runs in a
  // process group of its own, so that a terminal's Ctrl-C reaches the
  // client, which then stops its hosts in order.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  if (outputFd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  const int error = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw ClientError("cannot start " + path + ": " + std::strerror(error));
  }
  // Set from here, as posix_spawn cannot: the host needs far less than any
  // sensible limit while it starts, so nothing runs unlimited that matters.
  if (memoryLimitBytes != 0) {
    const rlimit limit{memoryLimitBytes, memoryLimitBytes};
    if (::prlimit(pid_, RLIMIT_DATA, &limit, nullptr) != 0) {
      const int limitError = errno;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      throw ClientError("cannot limit the memory of " + path + ": " + std::strerror(limitError));
    }
  }
}

HostProcess::~HostProcess() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ReapLocked(false)) {
    ::kill(pid_, SIGKILL);
    ReapLocked(true);
  }
}

bool HostProcess::ReapLocked(bool block) {
  if (status_) {
    return true;
  }
  int raw = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid_) {
    status_ = StatusOf(raw);
  } else if (reaped < 0) {
    // Someone else reaped our child (a SIGCHLD handler set to SIG_IGN, or a
    // waitpid(-1) elsewhere); its status is unknown, but it has ended.
    status_ = ExitStatus();
  } else {
    return false;
  }
  // A host killed or crashed cannot remove its request segment and markers;
  // otherwise they would stay in /dev/shm until the next host starts.
  Interprocess::StaleObjects::RemoveDead(Browser::Server::kObjectPrefix);
  return true;
}

bool HostProcess::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !ReapLocked(false);
}

std::optional<HostProcess::ExitStatus> HostProcess::WaitForExit(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ReapLocked(false)) {
        return status_;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kExitPollMs));
  }
}

bool HostProcess::Kill(int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ReapLocked(false)) {
    return false;
  }
  return ::kill(pid_, signal) == 0;
}

std::string HostProcess::DefaultProgram(const char* name, const std::string& built) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length > 0) {
    self[length] = '\0';
    const std::filesystem::path sibling = std::filesystem::path(self).parent_path() / name;
    if (::access(sibling.c_str(), X_OK) == 0) {
      return sibling.string();
    }
  }
  return built;
}

}  // namespace Client
}  // namespace Kuvo
