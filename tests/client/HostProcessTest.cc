#include "HostProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientError.h"
#include "HostObjects.h"

namespace Kuvo {
namespace Client {
namespace {

TEST(HostProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"kill -TERM $$", -1, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    HostProcess process("/bin/sh", {"-c", c.script});
    const std::optional<HostProcess::ExitStatus> status = process.WaitForExit(5000);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
    EXPECT_FALSE(process.Running());
    // The status stays known after reaping, and the pid is not signalled.
    const std::optional<HostProcess::ExitStatus> again = process.WaitForExit(0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, c.code);
    EXPECT_EQ(again->signal, c.signal);
    EXPECT_FALSE(process.Kill(SIGKILL));
  }
}

TEST(HostProcessTest, KillEndsARunningChild) {
  HostProcess process("/bin/sleep", {"10"});
  EXPECT_TRUE(process.Running());
  EXPECT_FALSE(process.WaitForExit(20));
  EXPECT_TRUE(process.Kill(SIGTERM));
  const std::optional<HostProcess::ExitStatus> status = process.WaitForExit(5000);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Signaled());
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(HostProcessTest, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    HostProcess process("/bin/sleep", {"10"});
    pid = process.Pid();
    ASSERT_TRUE(process.Running());
  }
  // Reaped: no zombie is left for the pid.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(HostProcessTest, PassesArgumentsUnchanged) {
  HostProcess process("/bin/sh", {"-c", "test \"$1\" = 'a b' && test \"$2\" = ''", "sh", "a b", ""});
  const std::optional<HostProcess::ExitStatus> status = process.WaitForExit(5000);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// The limit is in place for the program's own allocations: the child
// reports its data limit (ulimit -d, in KiB) through its exit code.
TEST(HostProcessTest, AMemoryLimitCapsTheChildsData) {
  HostProcess limited("/bin/sh", {"-c", "sleep 0.2; exit $(( $(ulimit -d) / 1024 ))"}, 64u << 20);
  const std::optional<HostProcess::ExitStatus> status = limited.WaitForExit(5000);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 64);
}

// The child gets descriptors 0 to 2 only, and a process group of its own
// (a terminal's Ctrl-C is the client's to handle).
TEST(HostProcessTest, TheChildHoldsNoOtherDescriptorAndLeadsItsGroup) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);  // inheritable: no close-on-exec
  HostProcess process("/bin/sh", {"-c", "test ! -e /proc/self/fd/" + std::to_string(pipeFds[1]) +
                                            " && set -- $(cat /proc/$$/stat) && test \"$5\" = $$"});
  const std::optional<HostProcess::ExitStatus> status = process.WaitForExit(5000);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// A killed host cannot remove its segment and ready marker: they go once
// the client has reaped it, not when some later host starts.
TEST(HostProcessTest, AKilledHostsObjectsGoWhenItIsReaped) {
  HostProcess process("/bin/sh", {"-c", "touch /dev/shm/Kuvo_Browser_$$_Request /dev/shm/sem.Kuvo_Browser_$$_Ready"
                                        " && kill -KILL $$"});
  const std::optional<HostProcess::ExitStatus> status = process.WaitForExit(5000);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(Testing::HostObjects(process.Pid()), std::vector<std::string>());
}

TEST(HostProcessTest, MissingProgramIsAClientError) {
  try {
    HostProcess process("/nonexistent/render_host", {});
    FAIL() << "started a missing program";
  } catch (const ClientError& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent/render_host"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace Client
}  // namespace Kuvo
