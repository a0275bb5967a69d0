// Test support: unique object names and a fixture that checks that a test
// leaves no shared-memory object of its own behind in /dev/shm.
#ifndef KUVO_TESTS_SHMTEST_H
#define KUVO_TESTS_SHMTEST_H

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Kuvo {
namespace Testing {

// A name no other test process or call uses, so that tests can run in
// parallel.
inline std::string UniqueName(const std::string& tag) {
  static std::atomic<int> counter(0);
  return "KuvoTest_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + tag;
}

// Entries of `directory` whose names contain `part`.
inline std::vector<std::string> EntriesContaining(const std::string& directory, const std::string& part) {
  std::vector<std::string> found;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.find(part) != std::string::npos) {
        found.push_back(name);
      }
    }
    ::closedir(dir);
  }
  return found;
}

// Base fixture: `Name(tag)` gives names under a per-test prefix; once the
// test and its fixture's members are gone, no /dev/shm entry (segments,
// mutexes, conditions) may carry it.
class ShmTest : public ::testing::Test {
 protected:
  ShmTest() : prefix_(UniqueName("")) {}

  std::string Name(const std::string& tag) const { return prefix_ + tag; }

  ~ShmTest() override {
    EXPECT_EQ(EntriesContaining("/dev/shm", prefix_), std::vector<std::string>())
        << "shared-memory objects left behind";
  }

 private:
  std::string prefix_;
};

}  // namespace Testing
}  // namespace Kuvo

#endif
