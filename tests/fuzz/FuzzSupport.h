// Support for the fuzz targets: a check that stops the run with a message
// (libFuzzer then saves the input as a crash), and the names of per-process
// objects that a crashed fuzzer leaves behind.
#ifndef KUVO_TESTS_FUZZ_FUZZSUPPORT_H
#define KUVO_TESTS_FUZZ_FUZZSUPPORT_H

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

// Aborts with the failed condition; unlike assert it stays on in every build.
#define FUZZ_CHECK(condition)                                                           \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace Kuvo {
namespace Fuzz {

// Prefix of the names of this process's objects: "Kuvo_Fuzz_<pid>_".
inline std::string OwnPrefix() { return "Kuvo_Fuzz_" + std::to_string(::getpid()) + "_"; }

// The folder for temporary files: $TMPDIR, else /tmp.
inline std::string TempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Removes the entries "Kuvo_Fuzz_<pid>_…" of `directory` whose process has
// ended: a fuzzer that crashed ends through _exit and cleans up nothing.
inline void RemoveDeadFolders(const std::string& directory) {
  const std::string prefix = "Kuvo_Fuzz_";
  boost::system::error_code error;
  for (boost::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* rest = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &rest, 10);
    if (pid <= 0 || *rest != '_' || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    boost::system::error_code ignored;
    boost::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace Fuzz
}  // namespace Kuvo

#endif
