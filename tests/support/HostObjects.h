// Test support: the named objects of a host (its request segment, the
// request channel's mutex and condition, its ready marker) and the result
// objects of a client process, found in /dev/shm by the process id that
// their names carry.
#ifndef KUVO_TESTS_HOSTOBJECTS_H
#define KUVO_TESTS_HOSTOBJECTS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_condition.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "Server.h"
#include "ShmTest.h"

namespace Kuvo {
namespace Testing {

// The beginning of every object name of host `pid`.
inline std::string HostObjectPrefix(pid_t pid) {
  return Browser::Server::kObjectPrefix + std::to_string(pid) + "_";
}

// The beginning of every result object name of client process `pid`.
inline std::string ClientObjectPrefix(pid_t pid) { return "Kuvo_Client_" + std::to_string(pid) + "_"; }

// The /dev/shm entries of host `pid`.
inline std::vector<std::string> HostObjects(pid_t pid) {
  return EntriesContaining("/dev/shm", HostObjectPrefix(pid));
}

// The /dev/shm entries of client process `pid`.
inline std::vector<std::string> ClientObjects(pid_t pid) {
  return EntriesContaining("/dev/shm", ClientObjectPrefix(pid));
}

// Removes the named objects of host `pid`, for hosts that could not.
inline void RemoveHostObjects(pid_t pid) {
  typedef Browser::Server::RequestChannel RequestChannel;
  const std::string segment = Browser::Server::SegmentName(pid);
  boost::interprocess::named_mutex::remove(Browser::Server::ReadyName(pid).c_str());
  boost::interprocess::named_mutex::remove(RequestChannel::MutexName(segment.c_str()).c_str());
  boost::interprocess::named_condition::remove(RequestChannel::ConditionName(segment.c_str()).c_str());
  boost::interprocess::shared_memory_object::remove(segment.c_str());
}

}  // namespace Testing
}  // namespace Kuvo

#endif
