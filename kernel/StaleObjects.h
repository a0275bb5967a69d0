// Kuvo::Interprocess::StaleObjects: removes the named shared-memory objects
// that processes killed without a chance to clean up (SIGKILL, a crash)
// left behind. Their names carry the owner's process id, "<prefix><pid>_…",
// and no later process reuses them unless it gets the same id, so they
// would pile up in /dev/shm.
//
// Only objects whose owner no longer exists are touched; the objects of
// this process and of every running process stay.
#ifndef KUVO_KERNEL_STALEOBJECTS_H
#define KUVO_KERNEL_STALEOBJECTS_H

#include <string>
#include <vector>

namespace Kuvo {
namespace Interprocess {

class StaleObjects {
 public:
  // Removes every segment, condition and named mutex (semaphore) named
  // "<prefix><pid>_…" whose process `pid` has ended; answers their names.
  static std::vector<std::string> RemoveDead(const std::string& prefix);
};

}  // namespace Interprocess
}  // namespace Kuvo

#endif
