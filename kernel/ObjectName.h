// Names of system-wide shared-memory objects.
#ifndef KUVO_KERNEL_OBJECTNAME_H
#define KUVO_KERNEL_OBJECTNAME_H

#include <string>

namespace Kuvo {
namespace Interprocess {

// Throws std::invalid_argument when `name` is longer than
// kMaxObjectNameLength: the names derived from it would be cut, and two
// channels could then share one mutex.
void CheckObjectName(const std::string& name);

// `name` followed by `suffix`, after CheckObjectName(name).
std::string DerivedName(const std::string& name, const char* suffix);

}  // namespace Interprocess
}  // namespace Kuvo

#endif
