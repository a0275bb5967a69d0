// Kuvo::Interprocess::ScopedSegment: a managed shared-memory segment that
// this process creates (owner-only) and removes by name when the object
// goes, on every exit path.
#ifndef KUVO_KERNEL_SCOPEDSEGMENT_H
#define KUVO_KERNEL_SCOPEDSEGMENT_H

#include <cstddef>
#include <string>

#include "SharedMemory.h"

namespace Kuvo {
namespace Interprocess {

class ScopedSegment {
 public:
  // Creates the segment; an existing segment of that name makes the library
  // throw (it belongs to someone else).
  ScopedSegment(const std::string& name, std::size_t size);
  ~ScopedSegment();

  ScopedSegment(const ScopedSegment&) = delete;
  ScopedSegment& operator=(const ScopedSegment&) = delete;

  Segment& Get() { return segment_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  Segment segment_;
};

}  // namespace Interprocess
}  // namespace Kuvo

#endif
