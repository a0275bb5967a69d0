#include "StaleObjects.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

namespace Kuvo {
namespace Interprocess {

namespace {

// Named semaphores appear in /dev/shm with this prefix.
const std::string kSemaphorePrefix = "sem.";

bool ProcessExists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// The owner's id of an object named "<prefix><pid>_…", or 0.
long OwnerOf(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) {
    return 0;
  }
  char* end = nullptr;
  const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
  return end != nullptr && *end == '_' && pid > 0 ? pid : 0;
}

}  // namespace

std::vector<std::string> StaleObjects::RemoveDead(const std::string& prefix) {
  std::vector<std::string> entries;
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (const dirent* entry = ::readdir(dir)) {
      entries.push_back(entry->d_name);
    }
    ::closedir(dir);
  }
  std::vector<std::string> removed;
  const long self = ::getpid();
  for (const std::string& entry : entries) {
    const bool semaphore = entry.compare(0, kSemaphorePrefix.size(), kSemaphorePrefix) == 0;
    const std::string name = semaphore ? entry.substr(kSemaphorePrefix.size()) : entry;
    const long owner = OwnerOf(name, prefix);
    if (owner == 0 || owner == self || ProcessExists(owner)) {
      continue;
    }
    const bool gone = semaphore ? boost::interprocess::named_mutex::remove(name.c_str())
                                : boost::interprocess::shared_memory_object::remove(name.c_str());
    if (gone) {
      removed.push_back(name);
    }
  }
  return removed;
}

}  // namespace Interprocess
}  // namespace Kuvo
