// Test support: sets an environment variable for the programs a test
// starts, and puts the old value back afterwards.
#ifndef KUVO_TESTS_SCOPEDENV_H
#define KUVO_TESTS_SCOPEDENV_H

#include <cstdlib>
#include <string>

namespace Kuvo {
namespace Testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    old_ = had_ ? old : "";
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

}  // namespace Testing
}  // namespace Kuvo

#endif
