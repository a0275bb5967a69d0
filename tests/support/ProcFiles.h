// Test support: readings of other processes through /proc.
#ifndef KUVO_TESTS_PROCFILES_H
#define KUVO_TESTS_PROCFILES_H

#include <sys/types.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ReadAll.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Testing {

// Processes whose command line names `part` (for instance the browser
// profile folder of a host, "KuvoChromium_<pid>_"), each as "<pid>: " and
// the start of its command line.
inline std::vector<std::string> ProcessesNaming(const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& entry : EntriesContaining("/proc", "")) {
    if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = ReadAll("/proc/" + entry + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(part) != std::string::npos) found.push_back(entry + ": " + line.substr(0, 120));
  }
  return found;
}

// The number of field `name` of /proc/<pid>/status ("VmStk", "VmHWM", ...,
// given there in kB); -1 when the process or the field is not there.
inline long ProcStatusKb(pid_t pid, const std::string& name) {
  std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  const std::string label = name + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(label, 0) == 0) return std::stol(line.substr(label.size()));
  }
  return -1;
}

}  // namespace Testing
}  // namespace Kuvo

#endif
