// Test support: runs a function in a forked child and reports how it ended,
// for behaviour that ends or marks the whole process (exit codes, the
// terminate path, process-wide singletons).
#ifndef KUVO_TESTS_CHILDPROCESS_H
#define KUVO_TESTS_CHILDPROCESS_H

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace Kuvo {
namespace Testing {

// ThreadSanitizer loses track of threads started in the forked child of a
// threaded process now and then ("dup thread with used id"); tests that need
// that skip themselves under it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

struct ChildEnd {
  bool exited = false;
  int code = -1;    // exit code when `exited`
  int signal = 0;   // terminating signal otherwise
};

// `body` returns the child's exit code; it may also end the process itself.
inline ChildEnd RunInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 100;
    try {
      code = body();
    } catch (...) {
      code = 101;
    }
    ::_exit(code);
  }
  ChildEnd end;
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child) {
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return end;
}

}  // namespace Testing
}  // namespace Kuvo

#endif
