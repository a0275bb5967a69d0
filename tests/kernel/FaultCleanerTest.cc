// The fault cleaner changes the process's terminate handler for good, so
// every case runs in a child process: the test binary executed afresh (a
// plain fork would copy the threads' state of this process), which runs one
// scenario before any test and reports through a pipe and its exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FaultCleaner.h"

namespace Kuvo {
namespace Browser {
namespace {

const char kScenarioVariable[] = "KUVO_TEST_FAULT_SCENARIO";
const char kPipeVariable[] = "KUVO_TEST_FAULT_PIPE";

int out = -1;  // write end of the pipe, in the child

void Put(const std::string& text) {
  if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::_exit(90);
  }
}

// Terminate handlers put in place before the cleaner: they write "0".
void PreviousAborts() {
  Put("0");
  std::abort();
}
void PreviousReturns() { Put("0"); }

void RegisterWriters(int count) {
  for (int n = 1; n <= count; ++n) {
    FaultCleaner::Register([n] { Put(std::to_string(n)); });
  }
}

[[noreturn]] void Fault() { throw std::runtime_error("fault"); }

// Each scenario is the whole life of a child; its result is the exit code.
const std::map<std::string, std::function<int()>>& Scenarios() {
  static const std::map<std::string, std::function<int()>> scenarios = {
      {"none registered",
       []() -> int {
         std::set_terminate(PreviousAborts);
         Fault();
       }},
      {"two registered",
       []() -> int {
         std::set_terminate(PreviousAborts);
         RegisterWriters(2);
         Fault();
       }},
      {"previous handler returns",
       []() -> int {
         std::set_terminate(PreviousReturns);
         RegisterWriters(2);
         Fault();
       }},
      {"exception on another thread",
       []() -> int {
         std::set_terminate(PreviousAborts);
         RegisterWriters(2);
         std::thread(Fault).join();
         return 0;
       }},
      {"throwing clean-up",
       []() -> int {
         std::set_terminate(PreviousAborts);
         RegisterWriters(1);
         FaultCleaner::Register([] { throw std::runtime_error("clean-up fails"); });
         Fault();
       }},
      {"full registry",
       []() -> int {
         std::set_terminate(PreviousAborts);
         for (int n = 1; n <= 31; ++n) {
           try {
             FaultCleaner::Register([n] { Put(std::to_string(n) + ","); });
           } catch (...) {
             return 10;
           }
         }
         try {
           FaultCleaner::Register([] { Put("32,"); });
           return 11;
         } catch (const std::runtime_error& e) {
           if (std::string(e.what()) != "Unable to register more handler.") return 12;
         }
         Fault();
       }},
      {"concurrent registrations",
       []() -> int {
         std::set_terminate(PreviousAborts);
         std::vector<std::thread> threads;
         for (int t = 0; t < 4; ++t) {
           threads.emplace_back([] {
             for (int n = 0; n < 7; ++n) FaultCleaner::Register([] { Put("x"); });
           });
         }
         for (std::thread& thread : threads) thread.join();
         Fault();
       }},
  };
  return scenarios;
}

// An exception that leaves the scenario meets this noexcept and takes the
// terminate path, as an uncaught one does, instead of reaching gtest.
[[noreturn]] void RunScenario(const std::function<int()>& scenario) noexcept { ::_exit(scenario()); }

// In a child started by RunChild, runs its scenario before any test.
class ScenarioEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* scenario = std::getenv(kScenarioVariable);
    const char* pipe = std::getenv(kPipeVariable);
    if (scenario && pipe) {
      out = std::atoi(pipe);
      const auto found = Scenarios().find(scenario);
      if (found == Scenarios().end()) ::_exit(91);
      RunScenario(found->second);
    }
  }
};

::testing::Environment* const kScenarioEnvironment = ::testing::AddGlobalTestEnvironment(new ScenarioEnvironment);

struct Outcome {
  std::string output;
  int status;
};

Outcome RunChild(const std::string& scenario) {
  Outcome outcome{"", 0};
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return outcome;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::setenv(kScenarioVariable, scenario.c_str(), 1);
    ::setenv(kPipeVariable, std::to_string(fds[1]).c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);  // the child's gtest banner
    ::execl("/proc/self/exe", "config_tests", "--gtest_filter=FaultCleanerTest.*", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    outcome.output.append(buffer, n);
  }
  ::close(fds[0]);
  EXPECT_EQ(::waitpid(child, &outcome.status, 0), child);
  return outcome;
}

bool Aborted(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }

TEST(FaultCleanerTest, UncaughtExceptionRunsCleanUpsNewestFirstThenThePreviousHandler) {
  struct Case {
    const char* scenario;
    std::string output;
  } const cases[] = {
      {"none registered", "0"},
      {"two registered", "210"},
      {"previous handler returns", "210"},  // Clean aborts itself
      {"exception on another thread", "210"},
      {"throwing clean-up", ""},  // ends the process at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const Outcome outcome = RunChild(c.scenario);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_TRUE(Aborted(outcome.status)) << outcome.status;
  }
}

TEST(FaultCleanerTest, ThirtyOneSlotsThenRuntimeErrorAndTheRegistryStays) {
  const Outcome outcome = RunChild("full registry");
  std::string expected;
  for (int n = 31; n >= 1; --n) expected += std::to_string(n) + ",";
  EXPECT_EQ(outcome.output, expected + "0");
  EXPECT_TRUE(Aborted(outcome.status)) << outcome.status;
}

TEST(FaultCleanerTest, ConcurrentRegistrationsAreAllKept) {
  const Outcome outcome = RunChild("concurrent registrations");
  EXPECT_EQ(outcome.output.substr(0, 100), std::string(28, 'x') + "0");
  EXPECT_TRUE(Aborted(outcome.status)) << outcome.status;
}

}  // namespace
}  // namespace Browser
}  // namespace Kuvo
