// The test program doubles as the fake host: started with "--fake-host" it
// serves requests instead of running the tests (see FakeHost.h).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeHost.h"

#if defined(__SANITIZE_THREAD__)
// glibc keeps the named semaphores a process has open in a tree guarded by
// a lock of its own, which ThreadSanitizer cannot see; opening and closing
// named mutexes on several threads then looks like a race inside that tree.
extern "C" const char* __tsan_default_suppressions() { return "race:tsearch.c\n"; }
#endif

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == Kuvo::Testing::kFakeHostFlag) {
    return Kuvo::Testing::RunFakeHost(std::vector<std::string>(argv + 2, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
