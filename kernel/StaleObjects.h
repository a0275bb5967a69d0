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

#include <functional>
#include <string>
#include <vector>

namespace Kuvo {
namespace Interprocess {

// Whether process `pid` exists (also when it is not ours to signal).
bool ProcessExists(long pid);

class StaleObjects {
 public:
  // Removes every segment, condition and named mutex (semaphore) named
  // "<prefix><pid>_…" whose process `pid` has ended; answers their names.
  // `beforeRemovingSegment`, when given, is called with the name of each
  // such shared-memory object other than semaphores (segments, and the
  // files behind conditions) before anything is removed, so that the
  // owner's kind can release what a segment's records refer to; it must
  // not throw and must itself recognise which names are its segments.
  static std::vector<std::string> RemoveDead(
      const std::string& prefix, const std::function<void(const std::string&)>& beforeRemovingSegment = nullptr);
};

}  // namespace Interprocess
}  // namespace Kuvo

#endif
