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

bool ProcessExists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

std::vector<std::string> StaleObjects::RemoveDead(
    const std::string& prefix, const std::function<void(const std::string&)>& beforeRemovingSegment) {
  struct Stale {
    std::string name;
    bool semaphore;
  };
  std::vector<Stale> stale;
  const long self = ::getpid();
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string file = entry->d_name;
      const bool semaphore = file.compare(0, kSemaphorePrefix.size(), kSemaphorePrefix) == 0;
      const std::string name = semaphore ? file.substr(kSemaphorePrefix.size()) : file;
      const long owner = OwnerOf(name, prefix);
      if (owner != 0 && owner != self && !ProcessExists(owner)) {
        stale.push_back({name, semaphore});
      }
    }
    ::closedir(dir);
  }
  // Every hook runs while all of the dead owner's objects still exist: a
  // segment's records may need its mutex to be read.
  if (beforeRemovingSegment) {
    for (const Stale& object : stale) {
      if (!object.semaphore) {
        beforeRemovingSegment(object.name);
      }
    }
  }
  std::vector<std::string> removed;
  for (const Stale& object : stale) {
    const bool gone = object.semaphore ? boost::interprocess::named_mutex::remove(object.name.c_str())
                                       : boost::interprocess::shared_memory_object::remove(object.name.c_str());
    if (gone) {
      removed.push_back(object.name);
    }
  }
  return removed;
}

}  // namespace Interprocess
}  // namespace Kuvo
