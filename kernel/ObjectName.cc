/*
 * Guards object names by length: DerivedName appends a suffix only after CheckObjectName has
 * rejected names whose derived forms would overflow the fixed-size name buffers.
 */
#include "ObjectName.h"

#include <stdexcept>

#include "Constants.h"

namespace Kuvo {
namespace Interprocess {

void CheckObjectName(const std::string& name) {
  if (name.size() > kMaxObjectNameLength) {
    throw std::invalid_argument("Object name longer than " + std::to_string(kMaxObjectNameLength) +
                                " characters: " + name.substr(0, 32) + "...");
  }
}

std::string DerivedName(const std::string& name, const char* suffix) {
  CheckObjectName(name);
  return name + suffix;
}

}  // namespace Interprocess
}  // namespace Kuvo
