/*
 * Ties a managed segment to an object's lifetime: the constructor creates it create-only and
 * owner-only, and the destructor removes its stored name.
 */
#include "ScopedSegment.h"

#include <boost/interprocess/shared_memory_object.hpp>

#include "Channel.h"

namespace Kuvo {
namespace Interprocess {

ScopedSegment::ScopedSegment(const std::string& name, std::size_t size)
    : name_(name), segment_(boost::interprocess::create_only, name.c_str(), size, nullptr, OwnerOnly()) {}

ScopedSegment::~ScopedSegment() { boost::interprocess::shared_memory_object::remove(name_.c_str()); }

}  // namespace Interprocess
}  // namespace Kuvo
