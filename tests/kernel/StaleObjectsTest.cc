#include "StaleObjects.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Channel.h"
#include "Request.h"
#include "SharedMemory.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Interprocess {
namespace {

typedef Channel<Segment, Browser::Request> RequestChannel;

// The id of a process that has ended and been reaped.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  return child;
}

// A segment with a channel and a marker, as a host with id `pid` makes them.
void LeaveObjects(const std::string& prefix, pid_t pid) {
  const std::string name = prefix + std::to_string(pid) + "_Request";
  Segment segment(boost::interprocess::create_only, name.c_str(), 65536);
  RequestChannel::Create(segment, name.c_str());
  boost::interprocess::named_mutex marker(boost::interprocess::create_only,
                                          (prefix + std::to_string(pid) + "_Ready").c_str());
}

TEST(StaleObjectsTest, RemovesOnlyTheObjectsOfEndedProcesses) {
  const std::string prefix = Testing::UniqueName("Stale") + "_";
  const pid_t dead = DeadPid();
  const pid_t self = ::getpid();
  LeaveObjects(prefix, dead);
  LeaveObjects(prefix, self);

  const std::vector<std::string> removed = StaleObjects::RemoveDead(prefix);
  EXPECT_EQ(removed.size(), 4u);  // segment, condition, channel mutex, marker
  EXPECT_EQ(Testing::EntriesContaining("/dev/shm", prefix + std::to_string(dead) + "_"), std::vector<std::string>());
  EXPECT_EQ(Testing::EntriesContaining("/dev/shm", prefix + std::to_string(self) + "_").size(), 4u);

  // This process's own objects go the ordinary way.
  const std::string own = prefix + std::to_string(self) + "_Request";
  RequestChannel::Destroy(*std::make_unique<Segment>(boost::interprocess::open_only, own.c_str()), own.c_str(), {},
                          100);
  boost::interprocess::shared_memory_object::remove(own.c_str());
  boost::interprocess::named_mutex::remove((prefix + std::to_string(self) + "_Ready").c_str());
  EXPECT_EQ(Testing::EntriesContaining("/dev/shm", prefix), std::vector<std::string>());
}

}  // namespace
}  // namespace Interprocess
}  // namespace Kuvo
