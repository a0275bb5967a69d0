// Types of the managed shared-memory segments that carry requests and results.
// Both programs use the same segment kind, so one client serves both.
#ifndef KUVO_KERNEL_SHAREDMEMORY_H
#define KUVO_KERNEL_SHAREDMEMORY_H

#include <string>

#include <boost/container/string.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

namespace Kuvo {
namespace Interprocess {

typedef boost::interprocess::managed_shared_memory Segment;
typedef Segment::segment_manager SegmentManager;
typedef boost::interprocess::allocator<char, SegmentManager> CharAllocator;

// The string type of every text inside a segment. It keeps an explicit
// length, so it may hold any bytes.
typedef boost::container::basic_string<char, std::char_traits<char>, CharAllocator> String;

// A copy of `text` in this process's memory, every byte kept.
inline std::string ToStdString(const String& text) { return std::string(text.data(), text.size()); }

}  // namespace Interprocess
}  // namespace Kuvo

#endif
