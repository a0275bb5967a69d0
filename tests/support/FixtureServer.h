// Test support: runs the loopback fixture HTTP server (tests/fixtures/server.py)
// for the life of one object.
//
// The server is started with fork/exec. Its standard output is a pipe from
// which the constructor reads the line "PORT <n>"; its standard input is a
// pipe whose write end this object holds, so that closing it (Stop, the
// destructor, or the end of this process) ends the server. Both parent ends
// are close-on-exec, so other programs that a test starts do not keep the
// server alive. The child is always reaped.
//
// The interpreter is KUVO_PYTHON3 when defined, else "python3" looked up in
// PATH; the script is the constructor's argument, or KUVO_FIXTURE_SERVER when
// the argument is empty.
#ifndef KUVO_TESTS_FIXTURESERVER_H
#define KUVO_TESTS_FIXTURESERVER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Kuvo {
namespace Testing {

class FixtureServer {
 public:
  static constexpr int kStartTimeoutMs = 10000;
  static constexpr int kStopTimeoutMs = 5000;

  // `script`: path of server.py, empty for KUVO_FIXTURE_SERVER. `arguments`
  // are passed on to the server (for example "--root", folder).
  explicit FixtureServer(const std::string& script = std::string(),
                         const std::vector<std::string>& arguments = std::vector<std::string>()) {
    std::vector<std::string> argv;
    argv.push_back(Interpreter());
    argv.push_back(script.empty() ? DefaultScript() : script);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Start(argv);
  }

  ~FixtureServer() { Stop(); }

  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // "http://127.0.0.1:<port><path>"; `path` starts with "/".
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Ends the server: closes its standard input, waits up to kStopTimeoutMs for
  // it to exit, then kills it. Answers the wait status (as from waitpid); the
  // server ended by itself when WIFEXITED holds with code 0. Later calls
  // answer the same status.
  int Stop() {
    CloseFd(stdinFd_);
    if (pid_ > 0) {
      status_ = Reap(pid_, kStopTimeoutMs);
      pid_ = -1;
    }
    return status_;
  }

 private:
  static std::string Interpreter() {
#ifdef KUVO_PYTHON3
    return KUVO_PYTHON3;
#else
    return "python3";
#endif
  }

  static std::string DefaultScript() {
#ifdef KUVO_FIXTURE_SERVER
    return KUVO_FIXTURE_SERVER;
#else
    throw std::runtime_error("FixtureServer: no server script given and KUVO_FIXTURE_SERVER is not defined");
#endif
  }

  // A name without a slash is looked up in PATH here, before fork, so that the
  // child only has to call execv.
  static std::string Resolve(const std::string& program) {
    if (program.find('/') != std::string::npos) {
      return program;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= folders.size()) {
      std::size_t end = folders.find(':', begin);
      if (end == std::string::npos) {
        end = folders.size();
      }
      const std::string folder = end > begin ? folders.substr(begin, end - begin) : ".";
      const std::string candidate = folder + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      begin = end + 1;
    }
    throw std::runtime_error("FixtureServer: " + program + " is not in PATH");
  }

  static void CloseFd(int& fd) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  // Waits up to `timeoutMs` for `pid` to exit, then kills it; always reaps.
  static int Reap(pid_t pid, int timeoutMs) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        return status;
      }
      if (done < 0 && errno != EINTR) {
        return -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        return -1;
      }
    }
    return status;
  }

  // In the child: puts `fd` on `target` without close-on-exec.
  static bool MoveTo(int fd, int target) {
    if (fd == target) {
      return ::fcntl(fd, F_SETFD, 0) == 0;
    }
    return ::dup2(fd, target) == target;
  }

  void Start(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    const std::string program = Resolve(args[0]);
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    // [0] read end, [1] write end. `failure` carries the child's errno when
    // exec fails; a successful exec closes it unwritten.
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int failure[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(failure, O_CLOEXEC) != 0) {
      const int error = errno;
      for (int fd : {input[0], input[1], output[0], output[1], failure[0], failure[1]}) {
        if (fd >= 0) {
          ::close(fd);
        }
      }
      throw std::runtime_error(std::string("FixtureServer: pipe failed: ") + std::strerror(error));
    }

    const pid_t child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls from here to exec.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGPIPE, SIG_DFL);
      // The ends that must become 0 and 1 are moved out of the way first, in
      // case the pipes were given those numbers.
      int in = input[0];
      int out = output[1];
      if (out == 0) {
        out = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
      }
      if (MoveTo(in, 0) && out >= 0 && MoveTo(out, 1)) {
        ::execv(program.c_str(), argv.data());
      }
      const int error = errno;
      ssize_t ignored = ::write(failure[1], &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    }
    const int forkError = errno;
    ::close(input[0]);
    ::close(output[1]);
    ::close(failure[1]);
    if (child < 0) {
      ::close(input[1]);
      ::close(output[0]);
      ::close(failure[0]);
      throw std::runtime_error(std::string("FixtureServer: fork failed: ") + std::strerror(forkError));
    }
    pid_ = child;
    stdinFd_ = input[1];

    int execError = 0;
    ssize_t got;
    do {
      got = ::read(failure[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(failure[0]);
    if (got == static_cast<ssize_t>(sizeof execError)) {
      ::close(output[0]);
      Stop();
      throw std::runtime_error("FixtureServer: cannot run " + program + ": " + std::strerror(execError));
    }

    std::string line;
    const std::string problem = ReadPortLine(output[0], line);
    ::close(output[0]);
    if (problem.empty()) {
      port_ = ParsePort(line);
    }
    if (port_ <= 0) {
      Stop();
      throw std::runtime_error("FixtureServer: " + args[1] + " did not report its port (" +
                               (problem.empty() ? "got \"" + line + "\"" : problem) + ")");
    }
  }

  // Reads one line from `fd` within kStartTimeoutMs; answers empty on success,
  // else what went wrong.
  static std::string ReadPortLine(int fd, std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        return "no line within " + std::to_string(kStartTimeoutMs) + " ms";
      }
      pollfd ready = {fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left));
      if (polled < 0 && errno != EINTR) {
        return std::string("poll failed: ") + std::strerror(errno);
      }
      if (polled <= 0) {
        continue;
      }
      char buffer[256];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::string("read failed: ") + std::strerror(errno);
      }
      if (got == 0) {
        return "it exited before a full line, got \"" + line + "\"";
      }
      line.append(buffer, static_cast<std::size_t>(got));
      const std::size_t end = line.find('\n');
      if (end != std::string::npos) {
        line.resize(end);
        return std::string();
      }
      if (line.size() > 1024) {
        return "line too long";
      }
    }
  }

  // "PORT <n>" with 0 < n < 65536; answers -1 otherwise.
  static int ParsePort(const std::string& line) {
    const std::string prefix = "PORT ";
    if (line.compare(0, prefix.size(), prefix) != 0 || line.size() == prefix.size() || line.size() > prefix.size() + 5) {
      return -1;
    }
    int port = 0;
    for (std::size_t i = prefix.size(); i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9') {
        return -1;
      }
      port = port * 10 + (line[i] - '0');
    }
    return port > 0 && port < 65536 ? port : -1;
  }

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = -1;
  int status_ = -1;
};

}  // namespace Testing
}  // namespace Kuvo

#endif
