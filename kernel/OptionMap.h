// Kuvo::Interprocess::OptionMap<Segment, String>: one request's options as
// text, key to value, living as a named object in the request segment under
// the name "<result name>OptionMap". The client creates and fills it before
// it puts the request; the serve thread reads and destroys it after taking
// the request, so the channel's mutex orders the writes before the reads.
#ifndef KUVO_KERNEL_OPTIONMAP_H
#define KUVO_KERNEL_OPTIONMAP_H

#include <functional>
#include <string>
#include <utility>

#include <boost/functional/hash.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/unordered_map.hpp>

#include "ObjectName.h"

namespace Kuvo {
namespace Interprocess {

template <class Segment, class String>
class OptionMap
    : public boost::unordered_map<
          String, String, boost::hash<String>, std::equal_to<String>,
          boost::interprocess::allocator<std::pair<const String, String>, typename Segment::segment_manager>> {
 public:
  typedef boost::unordered_map<
      String, String, boost::hash<String>, std::equal_to<String>,
      boost::interprocess::allocator<std::pair<const String, String>, typename Segment::segment_manager>>
      Base;

  explicit OptionMap(const Segment& segment)
      : Base(0, boost::hash<String>(), std::equal_to<String>(),
             typename Base::allocator_type(segment.get_segment_manager())) {}

  // The map's object name for a request with result name `resultName`.
  // Creators check the result name first (CheckObjectName); finding and
  // destroying work for any name, so a request whose name is too long can
  // still be cleared away.
  static std::string Name(const std::string& resultName) { return resultName + "OptionMap"; }
};

}  // namespace Interprocess
}  // namespace Kuvo

#endif
