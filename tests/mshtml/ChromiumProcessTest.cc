// ChromiumProcess: what the child gets, that it answers, and that neither
// Chromium nor its files outlive the object or the host.
#include "ChromiumProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "BrowserHost.h"
#include "ChildProcess.h"
#include "DevToolsPipe.h"
#include "MessageLoop.h"
#include "PrivateTemp.h"
#include "ScopedEnv.h"
#include "ServerMediator.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Platform {
namespace {

constexpr int kTimeoutMs = 15000;

// "pipe:[inode]" and the like: what a descriptor refers to.
std::string Target(const std::string& link) {
  char buffer[256];
  const ssize_t size = ::readlink(link.c_str(), buffer, sizeof buffer);
  return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

std::string ProcTarget(pid_t pid, int fd) {
  return Target("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

// Processes of group `group` that have not ended (zombies count as ended:
// orphans wait for init to reap them).
std::vector<pid_t> LiveGroupMembers(pid_t group) {
  std::vector<pid_t> members;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') {
      members.push_back(std::stoi(name));
    }
  }
  return members;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string Version(ChromiumProcess& chromium, boost::asio::io_context& io) {
  DevToolsPipe pipe(io, chromium.ReleaseCommandFd(), chromium.ReleaseEventFd());
  std::string error;
  const std::optional<nlohmann::json> version = pipe.Call("Browser.getVersion", nullptr, "", kTimeoutMs, &error);
  return version ? version->value("product", "") : "failed: " + error;
}

// TMPDIR is a private folder that must be empty again at the end.
class ChromiumProcessTest : public ::testing::Test {
 protected:
  ChromiumProcessTest()
      : temp_("chromium"), tmpdir_("TMPDIR", temp_.Path()), shmBefore_(Testing::EntriesContaining("/dev/shm", "hromium")) {}

  ~ChromiumProcessTest() override {
    for (const std::string& entry : Testing::EntriesContaining("/dev/shm", "hromium")) {
      EXPECT_NE(std::find(shmBefore_.begin(), shmBefore_.end(), entry), shmBefore_.end())
          << "left in /dev/shm: " << entry;
    }
  }

  bool TempIsEmpty() const { return std::filesystem::is_empty(temp_.Path()); }

  Testing::PrivateTemp temp_;
  Testing::ScopedEnv tmpdir_;
  std::vector<std::string> shmBefore_;
  boost::asio::io_context io_;
};

TEST_F(ChromiumProcessTest, ChildGetsItsArgumentsAndOnlyThePipeEnds) {
  // Descriptors without close-on-exec, which the child must not inherit:
  // above 4, so that the child's own set-up does not cover them anyway, and
  // below 10, where the shell keeps its own.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  int free = 5;
  for (int& fd : leaky) {
    while (free < 10 && ::fcntl(free, F_GETFD) != -1) {
      ++free;
    }
    ASSERT_LT(free, 10);
    ASSERT_EQ(::dup2(fd, free), free);
    ::close(fd);
    fd = free;
  }
  // A stand-in program that reports its arguments and descriptors on
  // standard error (the log), then becomes Chromium; Chromium itself closes
  // stray descriptors, so only the stand-in can tell.
  const std::string script = temp_.Path() + "/chromium.sh";
  const std::string log = temp_.Path() + "/chromium.log";
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo \"arguments: $*\" >&2\n"
                           "echo \"xdg: $XDG_CONFIG_HOME $XDG_CACHE_HOME\" >&2\n"
                           "ls -l /proc/$$/fd >&2\n"
                           "exec "
                        << ChromiumProcess::kDefaultProgram << " \"$@\"\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  {
    Testing::ScopedEnv program("KUVO_CHROMIUM", script);
    Testing::ScopedEnv logged("KUVO_CHROMIUM_LOG", log);
    ChromiumProcess chromium;
    EXPECT_TRUE(chromium.Running());
    EXPECT_FALSE(chromium.Status().has_value());
    EXPECT_EQ(std::filesystem::path(chromium.ProfileFolder()).parent_path(), temp_.Path());
    const std::string commandPipe = Target("/proc/self/fd/" + std::to_string(chromium.CommandFd()));
    const std::string eventPipe = Target("/proc/self/fd/" + std::to_string(chromium.EventFd()));
    EXPECT_NE(Version(chromium, io_).find("Chrome/"), std::string::npos);
    // Chromium itself still has them where it needs them.
    EXPECT_EQ(ProcTarget(chromium.Pid(), 3), commandPipe);
    EXPECT_EQ(ProcTarget(chromium.Pid(), 4), eventPipe);

    std::ifstream file(log);
    std::vector<std::string> arguments;
    std::map<std::string, std::string> descriptors;
    std::string xdg;
    for (std::string line; std::getline(file, line);) {
      if (line.rfind("xdg: ", 0) == 0) xdg = line.substr(5);
      std::istringstream words(line);
      if (line.rfind("arguments: ", 0) == 0) {
        std::string word;
        for (words >> word; words >> word;) {
          arguments.push_back(word);
        }
      }
      // ls -l: "... <fd> -> <target>"
      const std::size_t arrow = line.find(" -> ");
      const std::size_t number = line.rfind(' ', arrow - 1);
      if (arrow != std::string::npos && number != std::string::npos) {
        descriptors[line.substr(number + 1, arrow - number - 1)] = line.substr(arrow + 4);
      }
    }
    // What Chromium writes for itself (crash database, disk cache) stays in
    // the profile, which goes with the host.
    EXPECT_EQ(xdg, chromium.ProfileFolder() + " " + chromium.ProfileFolder());
    EXPECT_EQ(descriptors["0"], "/dev/null");
    EXPECT_EQ(descriptors["1"], log);
    EXPECT_EQ(descriptors["2"], log);
    EXPECT_EQ(descriptors["3"], commandPipe);
    EXPECT_EQ(descriptors["4"], eventPipe);
    for (const auto& descriptor : descriptors) {
      // Beside 0..4 the shell has only its script and a copy of its output.
      const bool passed = descriptor.first.size() == 1 && descriptor.first[0] <= '4';
      EXPECT_TRUE(passed || descriptor.second == script || descriptor.second == log)
          << "fd " << descriptor.first << " -> " << descriptor.second;
    }

    auto has = [&arguments](const std::string& argument) {
      return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
    };
    for (const char* flag : {"--headless", "--remote-debugging-pipe", "--no-first-run", "--disable-extensions",
                             "--disable-gpu", "--hide-scrollbars", "--password-store=basic", "--mute-audio"}) {
      EXPECT_TRUE(has(flag)) << flag << " missing";
    }
    EXPECT_TRUE(has("--user-data-dir=" + chromium.ProfileFolder()));
    EXPECT_EQ(has("--no-sandbox"), ::geteuid() == 0);
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(arguments.back(), "--no-startup-window");
  }
  ::close(leaky[0]);
  ::close(leaky[1]);
  std::filesystem::remove(script);
  std::filesystem::remove(log);
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(ChromiumProcessTest, ProgramThatCannotRunThrowsAndLeavesNothing) {
  const std::string plainFile = temp_.Path() + "/not-executable";
  std::ofstream(plainFile) << "#!/bin/sh\n";
  for (const std::string& program : {temp_.Path() + "/missing", plainFile}) {
    Testing::ScopedEnv override("KUVO_CHROMIUM", program);
    EXPECT_THROW(ChromiumProcess(), std::runtime_error) << program;
  }
  std::filesystem::remove(plainFile);
  EXPECT_TRUE(TempIsEmpty());
}

// A host killed with SIGKILL leaves its profile folder; the next host of the
// same TMPDIR removes it, and never a folder of a host that still runs.
TEST_F(ChromiumProcessTest, ProfilesOfDeadHostsAreRemoved) {
  const pid_t dead = ::fork();
  if (dead == 0) {
    ::_exit(0);
  }
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string stale = temp_.Path() + "/KuvoChromium_" + std::to_string(dead) + "_abcdef";
  const std::string live = temp_.Path() + "/KuvoChromium_" + std::to_string(::getpid()) + "_abcdef";
  for (const std::string& folder : {stale, live}) {
    std::filesystem::create_directories(folder + "/Default");
    std::ofstream(folder + "/Default/Cookies") << "x";
  }
  {
    Testing::ScopedEnv program("KUVO_CHROMIUM", "/bin/true");
    ChromiumProcess chromium;
  }
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live + "/Default/Cookies"));
  std::filesystem::remove_all(live);
  EXPECT_TRUE(TempIsEmpty());
}

// Both ends take the whole group and the profile folder: the destructor,
// and the clean-up that a host ending without destructors runs on another
// thread (checked before the destructor runs; it only reaps afterwards).
TEST_F(ChromiumProcessTest, DestructionOrExitCleanupEndsTheWholeGroupAndRemovesTheProfile) {
  // A stand-in that leaves a long-lived process in the group, as a helper
  // that outlives the browser would.
  const std::string script = temp_.Path() + "/chromium.sh";
  std::ofstream(script) << "#!/bin/sh\nsleep 60 &\nexec " << ChromiumProcess::kDefaultProgram << " \"$@\"\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  Testing::ScopedEnv program("KUVO_CHROMIUM", script);
  for (const bool exitCleanup : {false, true}) {
    SCOPED_TRACE(exitCleanup ? "KillAndRemoveProfile" : "destructor");
    pid_t group;
    std::string profile;
    {
      ChromiumProcess chromium;
      group = chromium.Pid();
      profile = chromium.ProfileFolder();
      // Once it answers, its helpers (zygotes, GPU and network processes) run.
      EXPECT_NE(Version(chromium, io_).find("Chrome/"), std::string::npos);
      EXPECT_GT(LiveGroupMembers(group).size(), 2u);
      if (exitCleanup) {
        std::thread([&chromium] {
          chromium.KillAndRemoveProfile();
          chromium.KillAndRemoveProfile();
        }).join();
        EXPECT_FALSE(std::filesystem::exists(profile));
        EXPECT_FALSE(chromium.Running());
        EXPECT_TRUE(WaitFor([group] { return LiveGroupMembers(group).empty(); }, 5000))
            << LiveGroupMembers(group).size() << " processes of the group still run";
      }
    }
    EXPECT_FALSE(std::filesystem::exists(profile));
    EXPECT_TRUE(WaitFor([group] { return LiveGroupMembers(group).empty(); }, 5000))
        << LiveGroupMembers(group).size() << " processes of the group still run";
  }
  std::filesystem::remove(script);
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(ChromiumProcessTest, KilledHostTakesChromiumWithIt) {
  if (Testing::kThreadSanitizer) {
    GTEST_SKIP() << "forks a threaded process";
  }
  // Watcher -> host -> Chromium. The watcher adopts every orphan below it
  // (child subreaper), so it can reap Chromium and its helpers once the host
  // is killed. A keeper forked by the host holds the pipe ends open, so that
  // Chromium cannot end merely because its command pipe closed.
  const Testing::ChildEnd end = Testing::RunInChild([] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      return 10;
    }
    int report[2];
    if (::pipe(report) != 0) {
      return 11;
    }
    const pid_t host = ::fork();
    if (host == 0) {
      ::close(report[0]);
      boost::asio::io_context io;
      ChromiumProcess chromium;
      DevToolsPipe pipe(io, chromium.ReleaseCommandFd(), chromium.ReleaseEventFd());
      const bool up = pipe.Call("Browser.getVersion", nullptr, "", kTimeoutMs).has_value();
      pid_t pids[2] = {up ? chromium.Pid() : -1, ::fork()};
      if (pids[1] == 0) {
        ::pause();
        ::_exit(0);
      }
      if (::write(report[1], pids, sizeof pids) != sizeof pids) {
        ::_exit(1);
      }
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t pids[2] = {-1, -1};
    if (host < 0 || ::read(report[0], pids, sizeof pids) != sizeof pids || pids[0] <= 0 || pids[1] <= 0) {
      return 12;
    }
    const pid_t chromium = pids[0];
    const pid_t keeper = pids[1];
    ::kill(host, SIGKILL);
    // Reaps until `done` holds or nothing is left below; false on time-out.
    auto reap = [](const std::function<bool(pid_t)>& done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (;;) {
        const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
        if (reaped < 0 || (reaped > 0 && done(reaped))) {
          return true;
        }
        if (reaped == 0) {
          if (std::chrono::steady_clock::now() >= deadline) {
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    };
    bool chromiumReaped = false;
    const bool chromiumEnded = reap([&](pid_t reaped) { return chromiumReaped = reaped == chromium; });
    ::kill(keeper, SIGKILL);
    const bool allEnded = reap([](pid_t) { return false; });
    return !chromiumEnded || !chromiumReaped ? 13 : !allEnded ? 14 : 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << "10-12: set-up failed, 13: Chromium outlived its host, 14: a helper outlived it";
  // The killed host could not remove its profile folder; the private TMPDIR
  // takes it away.
}

// Processes whose command line names `part` (Chromium's names its profile).
std::vector<pid_t> ProcessesNaming(const std::string& part) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) {
      continue;
    }
    std::ifstream file(entry.path() / "cmdline");
    const std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (commandLine.find(part) != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// A host whose serve loop ends and whose main thread goes on (a request it
// never answers) is ended by the kernel's grace exit on the serve thread,
// which destroys nothing of the main thread's: the clean-up the host set
// ends Chromium and removes its profile first. The host runs in a fresh
// copy of this program, so that its exit handlers find the threads they
// expect; its TMPDIR is a folder named after this process.
TEST(ChromiumProcessExit, AHostEndedByTheGraceExitLeavesNoProfile) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::string folder = "/tmp/KuvoTest_graceexit_" + std::to_string(::getpid());
  EXPECT_EXIT(
      {
        const std::string tmpdir = "/tmp/KuvoTest_graceexit_" + std::to_string(::getppid());
        std::filesystem::create_directory(tmpdir);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        const int pid = ::getpid();
        std::ofstream(tmpdir + "/host.pid") << pid;
        MessageLoop loop;
        BrowserHost host;
        boost::shared_ptr<Browser::Server> server(
            new Browser::Server(pid, Browser::Server::SegmentName(pid).c_str(), Browser::ProgramKind::MsHtml));
        const auto mediator = boost::make_shared<Browser::ServerMediator>(server);
        server->SetGracePeriod(boost::chrono::milliseconds(100));
        mediator->StartServer();
        std::string error;
        if (!host.Init(&error)) {
          std::fprintf(stderr, "no browser: %s\n", error.c_str());
          std::exit(2);
        }
        mediator->SetExitCleanup([&host] { host.KillBrowserForExit(); });
        server->Stop(false, false);  // the serve loop ends; its grace period runs out
        for (;;) {
          loop.RunUntil([] { return false; }, 1000);
        }
      },
      ::testing::ExitedWithCode(0), "");
  int hostPid = 0;
  std::ifstream(folder + "/host.pid") >> hostPid;
  std::filesystem::remove(folder + "/host.pid");
  EXPECT_NE(hostPid, 0);
  std::vector<std::string> left;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>()) << "the host left files in its TMPDIR";
  EXPECT_TRUE(WaitFor([&folder] { return ProcessesNaming(folder).empty(); }, 5000)) << "Chromium outlived its host";
  const std::vector<std::string> objects =
      Testing::EntriesContaining("/dev/shm", "Kuvo_Browser_" + std::to_string(hostPid) + "_");
  EXPECT_EQ(objects, std::vector<std::string>());
  for (const std::string& object : objects) {
    std::filesystem::remove("/dev/shm/" + object, ignored);
  }
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace Platform
}  // namespace Kuvo
