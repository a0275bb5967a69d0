// Test support: a private folder under /tmp, removed with everything in it
// when the object goes. Hosts get it as TMPDIR and XDG_RUNTIME_DIR, so the
// files they leave behind can be checked and never pile up.
#ifndef KUVO_TESTS_PRIVATETEMP_H
#define KUVO_TESTS_PRIVATETEMP_H

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace Kuvo {
namespace Testing {

class PrivateTemp {
 public:
  explicit PrivateTemp(const std::string& tag = "host") {
    std::string pattern = "/tmp/KuvoTest_" + tag + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~PrivateTemp() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateTemp(const PrivateTemp&) = delete;
  PrivateTemp& operator=(const PrivateTemp&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace Testing
}  // namespace Kuvo

#endif
