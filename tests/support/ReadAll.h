// Test support: the whole content of a file, byte for byte.
#ifndef KUVO_TESTS_READALL_H
#define KUVO_TESTS_READALL_H

#include <fstream>
#include <sstream>
#include <string>

namespace Kuvo {
namespace Testing {

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace Testing
}  // namespace Kuvo

#endif
