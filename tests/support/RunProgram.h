// Test support: runs a program to its end with its standard output and
// standard error captured, for testing command-line tools.
#ifndef KUVO_TESTS_RUNPROGRAM_H
#define KUVO_TESTS_RUNPROGRAM_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "PrivateTemp.h"
#include "ReadAll.h"

extern char** environ;

namespace Kuvo {
namespace Testing {

struct ProgramRun {
  pid_t pid = -1;
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `args` (args[0] is the program) with standard input from /dev/null.
inline ProgramRun RunProgram(const std::vector<std::string>& args) {
  const PrivateTemp folder("run");
  ProgramRun run;
  const std::string outPath = folder.Path() + "/out";
  const std::string errPath = folder.Path() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  if (::posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadAll(outPath);
  run.err = ReadAll(errPath);
  return run;
}

}  // namespace Testing
}  // namespace Kuvo

#endif
